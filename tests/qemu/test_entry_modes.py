"""Entry at offset 0 in every privileged mode, with hostile values in every other register.

A shim of our own (mode_shim.S) plays the boot loader: it fills every banked register of the
other modes (r8-r14 of FIQ mode, r13, r14 and the SPSR of the rest) and every register of the
entry mode but r1 and r2 with markers, then enters the semihosting test image in the row's
mode with r1 = machine type and r2 = the machine's own tree. The image lies low enough that
the kernel would overwrite it, so every row also moves the image and resumes in the copy. The
demo kernel must come up in supervisor mode (in HYP mode after a HYP entry) with r0 = 0, the
machine type, the tree, and none of the markers."""
import subprocess
import unittest

import harness as h

GROUP = "entry-modes"
IMG = "semihost"
SHIM_SOURCE = h.HERE / "mode_shim.S"
LOAD_ADDR = 0x40100000  # below the kernel's end: the image moves above it
MACHINE_TYPE = 0x8e0
MARKER = "0xbad0"  # what every marker begins with, in the kernel's hex fields

# name, mode number, QEMU machine, mode the kernel is entered in
MODES = [
    ("svc", 0x13, "virt", "svc"),
    ("fiq", 0x11, "virt", "svc"),
    ("irq", 0x12, "virt", "svc"),
    ("abt", 0x17, "virt", "svc"),
    ("und", 0x1b, "virt", "svc"),
    ("sys", 0x1f, "virt", "svc"),
    ("hyp", 0x1a, "virt,virtualization=on", "hyp"),
]


class EntryModes(unittest.TestCase):
    def boot(self, name, mode, machine):
        d = h.out_dir(GROUP)
        tree = h.machine_tree(GROUP, machine)
        obj, shim = d / f"{name}.shim.o", d / f"{name}.shim.bin"
        subprocess.run([h.AS, "-march=armv7-a", "-o", str(obj), f"--defsym=IMAGE={LOAD_ADDR}",
                        f"--defsym=BOOT_DATA={h.BOOT_DATA_ADDR}",
                        f"--defsym=MACHINE_TYPE={MACHINE_TYPE}", f"--defsym=MODE={mode}",
                        str(SHIM_SOURCE)], check=True, timeout=30)
        subprocess.run([h.OBJCOPY, "-O", "binary", str(obj), str(shim)], check=True, timeout=30)
        args = h.virt("cortex-a15", machine) + [
            "-device", f"loader,file={h.image(IMG)},addr={LOAD_ADDR:#x},force-raw=on",
            "-device", f"loader,file={tree},addr={h.BOOT_DATA_ADDR:#x},force-raw=on",
            "-device", f"loader,file={shim},addr={h.SHIM_ADDR:#x},force-raw=on",
            "-device", f"loader,addr={h.SHIM_ADDR:#x},cpu-num=0"]
        return h.run_qemu(GROUP, name, args, timeout=60)

    def test_modes(self):
        payload = h.payload_size(IMG, h.symbols(IMG))
        kernel_dest = h.RAM_START + h.KERNEL_OFFSET
        self.assertLess(LOAD_ADDR, kernel_dest + payload, "the rows must move the image")
        for name, mode, machine, kernel_mode in MODES:
            with self.subTest(name):
                run = self.boot(name, mode, machine)
                rep = h.assert_kernel_entry(self, run, entry=kernel_dest, r1=MACHINE_TYPE,
                                            r2=h.BOOT_DATA_ADDR, mode=kernel_mode)
                self.assertEqual(run.console.split(h.PREFIX, 1)[0], h.BOOT_MESSAGES,
                                 run.describe())
                leaked = [k for k, v in rep.fields.items() if v.lower().startswith(MARKER)]
                self.assertEqual(leaked, [], run.describe())


if __name__ == "__main__":
    unittest.main()

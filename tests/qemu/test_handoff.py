"""Boots through the UEFI hand-off entry, with a shim in the place of the UEFI boot stub.

QEMU's loader device puts the semihosting test image where firmware could have loaded it (a
4 KiB-aligned address; fresh RAM above it is zero, as the firmware's zero fill would leave its
BSS, stack and heap), the test's own tree beside it, and the shim, which sets up the processor
state of each row and calls the hand-off entry with a kernel destination that is not the
machine's RAM start + 0x8000, so a kernel found there can only have come from r0."""
import struct
import subprocess
import unittest

import harness as h

GROUP = "handoff"
IMG = "semihost"
SHIM_SOURCE = h.HERE / "handoff_shim.S"
FDTPUT = "/usr/bin/fdtput"
TREE_ADDR = h.BOOT_DATA_ADDR
SHIM_TABLE = h.SHIM_ADDR + 0x4000  # 16 KiB-aligned, well away from image, kernel and tree
BOOTARGS = "console=ttyAMA0 orvek.handoff=1 root=/dev/vda"
MODES = {"svc": 0, "svc-mmu": 1, "svc-irq": 2, "hyp": 3, "hyp-mmu": 4, "hyp-mmu-te": 5}


def handoff_boot(name, load_addr, kernel_dest, tree, mode, entry_offset):
    """QEMU options that load the image at load_addr and the tree at TREE_ADDR and start the
    shim in `mode` (a key of MODES)."""
    size = struct.unpack(">I", tree.read_bytes()[4:8])[0]
    d = h.out_dir(GROUP)
    obj, shim = d / f"{name}.shim.o", d / f"{name}.shim.bin"
    subprocess.run([h.AS, "-march=armv7-a", "-o", str(obj),
                    f"--defsym=ENTRY={load_addr + entry_offset}",
                    f"--defsym=KERNEL_DEST={kernel_dest}", f"--defsym=TREE={TREE_ADDR}",
                    f"--defsym=TREE_SIZE={size}", f"--defsym=TABLE={SHIM_TABLE}",
                    f"--defsym=MODE={MODES[mode]}", str(SHIM_SOURCE)], check=True, timeout=30)
    subprocess.run([h.OBJCOPY, "-O", "binary", str(obj), str(shim)], check=True, timeout=30)
    return ["-device", f"loader,file={h.image(IMG)},addr={load_addr:#x},force-raw=on",
            "-device", f"loader,file={tree},addr={TREE_ADDR:#x},force-raw=on",
            "-device", f"loader,file={shim},addr={h.SHIM_ADDR:#x},force-raw=on",
            "-device", f"loader,addr={h.SHIM_ADDR:#x},cpu-num=0"], size


# Which of the boot core's routines each shim state must lead through: (enable_caches runs,
# prepare_hyp_mode runs, the kernel-entry vector taken: None, 0x08 = HVC in HYP mode through
# jump_to_kernel_hyp, 0x14 = HYP trap from supervisor mode).
PATHS = {
    "svc": (True, False, None),
    "svc-irq": (True, False, None),
    "svc-mmu": (False, False, None),  # the firmware's caches stay on: never turned on again
    "hyp": (True, True, 0x14),
    "hyp-mmu": (False, False, 0x08),
    "hyp-mmu-te": (False, False, 0x08),
}
CPSR_T = 0x20
HSCTLR_TE = 0x40000000


class Handoff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sym = h.symbols(IMG)
        cls.entry_offset = cls.sym["uefi_handoff_entry"]
        # What the stub would hand over: the machine's own tree with our command line.
        cls.trees = {}
        for machine in ("virt", "virt,virtualization=on"):
            blob = h.machine_tree(GROUP, machine)
            subprocess.run([FDTPUT, "-t", "s", str(blob), "/chosen", "bootargs", BOOTARGS],
                           check=True, timeout=30)
            cls.trees[machine] = blob

    def boot(self, name, mode, load_addr, kernel_dest, log=False):
        machine = "virt,virtualization=on" if mode.startswith("hyp") else "virt"
        args, size = handoff_boot(name, load_addr, kernel_dest, self.trees[machine], mode,
                                  self.entry_offset)
        log_path = h.out_dir(GROUP) / f"{name}.in_asm"
        if log:
            args += ["-d", "in_asm", "-D", log_path]
        run = h.run_qemu(GROUP, name, h.virt("cortex-a15", machine) + args, timeout=30)
        run.files["log"] = log_path
        return run, size

    def observed_path(self, log_path, load_addr):
        """The routines that ran, read from the translation log as in test_placement: a
        routine ran when its first instruction was translated at its run-time address."""
        log = h.translation_log(log_path)
        s = self.sym

        def ran(sym, extra=0):
            return h.first_run(log, load_addr + s[sym] + extra,
                               h.image_word(IMG, s[sym] + extra)) is not None

        # The hand-off never probes memory, and always turns the caches off at the end.
        self.assertFalse(ran("probe_memory_start"), "the hand-off probed memory")
        self.assertTrue(ran("disable_caches"), "disable_caches never ran")
        vector = [v for v in (0x08, 0x14) if ran("kernel_entry_vectors", v)]
        self.assertLessEqual(len(vector), 1, "kernel entered through two vectors")
        if vector == [0x08]:
            self.assertTrue(ran("jump_to_kernel_hyp"), "vector 0x08 without jump_to_kernel_hyp")
        return ran("enable_caches"), ran("prepare_hyp_mode"), (vector or [None])[0]

    def test_states(self):
        # name, shim state, image load address, kernel_dest, kernel's mode, irq, async mask
        cases = [
            ("svc-caches-off", "svc", 0x44000000, 0x40208000, "svc", "masked", "masked"),
            # the kernel above the image, the image at an address that is only 4 KiB-aligned
            ("svc-caches-off-above", "svc", 0x41001000, 0x44008000, "svc", "masked", "masked"),
            ("svc-mmu-on", "svc-mmu", 0x44000000, 0x40208000, "svc", "masked", "masked"),
            ("svc-mmu-on-above", "svc-mmu", 0x41001000, 0x44008000, "svc", "masked", "masked"),
            # the firmware's masks are kept in supervisor mode
            ("svc-irq-unmasked", "svc-irq", 0x44000000, 0x40208000, "svc", "unmasked",
             "unmasked"),
            ("hyp-mmu-off", "hyp", 0x44000000, 0x40208000, "hyp", "masked", None),
            ("hyp-mmu-off-above", "hyp", 0x41001000, 0x44008000, "hyp", "masked", None),
            ("hyp-mmu-on", "hyp-mmu", 0x44000000, 0x40208000, "hyp", "masked", None),
            ("hyp-mmu-on-above", "hyp-mmu", 0x41001000, 0x44008000, "hyp", "masked", None),
            # exceptions to HYP mode set to Thumb state: the final HVC must still land on the
            # A32 kernel-entry vectors and the kernel start in A32
            ("hyp-mmu-on-te", "hyp-mmu-te", 0x44000000, 0x40208000, "hyp", "masked", None),
        ]
        for name, state, load_addr, kernel_dest, mode, irq, async_mask in cases:
            with self.subTest(name):
                self.assertEqual((load_addr % 4096, (kernel_dest - h.KERNEL_OFFSET) % (2 << 20)),
                                 (0, 0))
                self.assertNotEqual(kernel_dest, h.RAM_START + h.KERNEL_OFFSET)
                run, size = self.boot(name, state, load_addr, kernel_dest, log=True)
                rep = h.assert_kernel_entry(self, run, entry=kernel_dest, r1=0xffffffff,
                                            r2=TREE_ADDR, mode=mode, irq=irq,
                                            async_mask=async_mask)
                self.assertEqual(int(rep.by_line["dtb"]["totalsize"], 16), size, run.describe())
                self.assertEqual(rep.fields.get("bootargs"), BOOTARGS, run.describe())
                self.assertEqual(int(rep.fields["cpsr"], 16) & CPSR_T, 0, run.describe())
                if mode == "hyp":
                    self.assertEqual(int(rep.by_line["hsctlr"]["hsctlr"], 16) & HSCTLR_TE, 0,
                                     run.describe())
                self.assertEqual(run.console.split(h.PREFIX, 1)[0], h.BOOT_MESSAGES,
                                 run.describe())
                self.assertEqual(self.observed_path(run.files["log"], load_addr), PATHS[state],
                                 run.describe())


if __name__ == "__main__":
    unittest.main()

"""The image as an EFI application under real firmware: EDK2 (its boot manager and its shell) and
U-Boot's bootefi start it, get its return status and keep control.

The stub runs its entry checks, reads its command line, reserves the kernel's memory, checks
the processor and stops at the first step that is not built yet (the device-tree update), which
fails cleanly: the kernel's memory is released and EFI_UNSUPPORTED goes back to the firmware.
Two controls show that what the firmware reports is what the entry code returned, and how a
file the firmware refuses to load looks instead: a copy whose entry returns EFI_NOT_FOUND, and
a copy with a PE machine type that is not 32-bit ARM.
"""
import re
import unittest

import harness as h
import uefi as u

GROUP = u.GROUP
CMDLINE = "console=ttyAMA0 foo=bar"
DEBUG_CMDLINE = CMDLINE + " efi=debug"  # log level 10: the stub's debug lines print too
REFUSED_MACHINE = 0x014c  # a PE machine type that 32-bit ARM firmware does not load

BOOTING = "EFI stub: Booting Orvek Kernel..."
NOT_BUILT = "EFI stub: ERROR: build_tree_and_hand_off() is not built yet"
RESERVED = re.compile(r"EFI stub: DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)")


def entering(mode):
    return f"EFI stub: Entering in {mode} mode with MMU enabled"


def check_reservation(test, lines, msg):
    """The debug line of the kernel placement: kernel_dest is a 2 MiB-aligned base + 0x8000
    and the kept range starts 0x3000 above that base."""
    found = [RESERVED.fullmatch(line) for line in lines]
    found = [m for m in found if m]
    test.assertEqual(len(found), 1, msg)
    kernel_dest, reserve = (int(g, 16) for g in found[0].groups())
    test.assertEqual(kernel_dest % 0x200000, 0x8000, msg)
    test.assertEqual(reserve, kernel_dest - 0x8000 + 0x3000, msg)


def controls():
    d = h.out_dir(GROUP)
    returning = u.returning_copy(h.image("orvek"), u.EFI_NOT_FOUND, d / "returns-not-found.efi")
    data = bytearray(h.image("orvek").read_bytes())
    pe = int.from_bytes(data[0x3c:0x40], "little")
    data[pe + 4:pe + 6] = REFUSED_MACHINE.to_bytes(2, "little")
    refused = d / "foreign-machine.efi"
    refused.write_bytes(bytes(data))
    return returning, refused


class Image(unittest.TestCase):
    def test_pefile_accepts_the_header(self):
        # Debian's pefile reads the file as a PE32 image without a warning, and the loaded
        # image covers everything the boot core uses above the file: BSS, stack and heap.
        import pefile
        data = h.image("orvek").read_bytes()
        pe = pefile.PE(data=data)
        self.assertEqual(pe.get_warnings(), [])
        self.assertEqual(pe.OPTIONAL_HEADER.Magic, 0x10b)
        self.assertEqual([s.Name.rstrip(b"\0") for s in pe.sections], [b".text", b".data"])
        text, data_section = pe.sections
        self.assertEqual(text.PointerToRawData, text.VirtualAddress)
        self.assertEqual(data_section.PointerToRawData, data_section.VirtualAddress)
        self.assertEqual(data_section.PointerToRawData + data_section.SizeOfRawData, len(data))
        sym = h.symbols("orvek")
        self.assertGreaterEqual(pe.OPTIONAL_HEADER.SizeOfImage, sym["heap_limit"])
        self.assertEqual(pe.OPTIONAL_HEADER.SizeOfImage,
                         data_section.VirtualAddress + data_section.Misc_VirtualSize)
        self.assertEqual(pe.OPTIONAL_HEADER.CheckSum, 0)

    def test_pe_fields(self):
        # What both firmwares rely on to start the file as a 32-bit ARM EFI application.
        machine, subsystem, entry = u.pe_fields(h.image("orvek").read_bytes())
        self.assertEqual((machine, subsystem), (0x1c2, 10))
        self.assertEqual(entry, h.symbols("orvek")["uefi_image_entry"])


class Edk2(unittest.TestCase):
    def assert_clean(self, res, until=None):
        """The run ended at its end mark, with no processor exception before `until` (the
        text that marks where the image's part is over), and no kernel report."""
        msg = res.describe()
        self.assertTrue(res.run.stopped, msg)
        part = res.text
        if until is not None:
            self.assertIn(until, res.text, msg)
            part = res.text.split(until, 1)[0]
        self.assertNotIn(u.EDK2_EXCEPTION, part, msg)
        self.assertEqual(res.report, None, msg)

    def test_boot_manager_then_shell(self):
        # One boot, both ways in: the boot manager starts \EFI\BOOT\BOOTARM.EFI by itself; the
        # image returns, so the boot manager goes on to the shell, whose startup.nsh runs the
        # image with a command line, then the controls.
        returning, refused = controls()
        res = u.run_edk2("boot-manager-shell", cmdline=DEBUG_CMDLINE, boot_manager=True,
                         files={"control.efi": returning, "refused.efi": refused},
                         extra_commands=["fs0:\\control.efi", "fs0:\\refused.efi"])
        msg = res.describe()
        self.assert_clean(res)
        disk, shell = res.boot_manager[0][0], res.boot_manager[-1][0]
        self.assertEqual(res.boot_manager, [
            (disk, "loading", None), (disk, "starting", None),
            (disk, "failed to start", "Unsupported"),
            (shell, "loading", None), (shell, "starting", None)], msg)
        self.assertIn(f'BdsDxe: starting {shell} "EFI Internal Shell"', res.text, msg)
        # The shell's %lasterror% after the image and after the control; the refused file
        # never runs: the shell ends the script at its line (the sixth) instead.
        self.assertEqual(res.statuses, [u.EFI_UNSUPPORTED, u.EFI_NOT_FOUND], msg)
        self.assertIn("\nScript Error Status: Unsupported (line number 6)\nShell> ", res.text,
                      msg)
        self.assertNotIn(u.SCRIPT_END, res.text, msg)
        # The boot manager starts the image without load options: default log level. The
        # shell passes the command line, whose "efi=debug" brings the debug lines.
        self.assertEqual(res.stub_lines[:3], [BOOTING, entering("SVC"), NOT_BUILT], msg)
        shell_lines = res.stub_lines[3:]
        self.assertEqual([shell_lines[0], shell_lines[-2], shell_lines[-1]],
                         [BOOTING, entering("SVC"), NOT_BUILT], msg)
        check_reservation(self, shell_lines, msg)
        # Between the shell's count-down and the status echo only the stub's own lines.
        after_countdown = res.text.rsplit("or any other key to continue.", 1)[1]
        before_status = after_countdown.split(f"{u.STATUS_MARK} 0x80000003\n", 1)[0]
        self.assertEqual([l for l in before_status.splitlines() if l.strip()], shell_lines, msg)

    def test_initrd_loader_present(self):
        # QEMU's -initrd (with a placeholder -kernel) adds the firmware's own loader, whose
        # boot option comes after the disk's; the disk's BOOTARM.EFI still starts first.
        d = h.out_dir(GROUP)
        initrd = d / "initrd.bin"
        initrd.write_bytes(bytes(range(256)) * 64)
        res = u.run_edk2("initrd-loader", boot_manager=True, shell=False, initrd=initrd,
                         files={"board.dtb": h.machine_tree(GROUP)})
        msg = res.describe()
        # The shell that comes next faults while that loader is present; the image's part
        # is over once the boot manager turns to the shell.
        self.assert_clean(res, until='"EFI Internal Shell"')
        self.assertEqual(res.stub_lines[:3], [BOOTING, entering("SVC"), NOT_BUILT], msg)
        disk = res.boot_manager[0][0]
        self.assertEqual(res.boot_manager[:3], [
            (disk, "loading", None), (disk, "starting", None),
            (disk, "failed to start", "Unsupported")], msg)
        # The firmware went on to its next option.
        self.assertGreater(len(res.boot_manager), 3, msg)
        self.assertNotEqual(res.boot_manager[3][0], disk, msg)


class UBoot(unittest.TestCase):
    def test_bootefi(self):
        returning, refused = controls()
        # name, image, HYP mode, the stub's lines, U-Boot's words after "Booting /orvek.img"
        failed = ["## Application failed, r = 3"]
        cases = [
            ("uboot", h.image("orvek"), False, [BOOTING, entering("SVC"), NOT_BUILT], failed),
            ("uboot-hyp", h.image("orvek"), True, [BOOTING, entering("HYP"), NOT_BUILT], failed),
            ("uboot-control", returning, False, [], ["## Application failed, r = 14"]),
            ("uboot-refused", refused, False, [],
             [f"Machine type {REFUSED_MACHINE:#06x} is not supported", "Loading image failed"]),
        ]
        for name, img, hyp, stub, words in cases:
            with self.subTest(name):
                res = u.run_uboot(name, cmdline=DEBUG_CMDLINE, img=img, virtualization=hyp)
                msg = res.describe()
                self.assertTrue(res.run.stopped, msg)
                self.assertIn(f"=> setenv bootargs '{DEBUG_CMDLINE}'\n", res.text, msg)
                self.assertRegex(res.text, r"\n\d+ bytes read in ", msg)
                tail = res.text.split("\nBooting /orvek.img\n", 1)
                self.assertEqual(len(tail), 2, msg)
                # The stub's lines (bootargs reached it: "efi=debug" adds the placement's
                # debug line), then U-Boot's words and its prompt again.
                if stub:
                    check_reservation(self, res.stub_lines, msg)
                    stub_lines = [l for l in res.stub_lines if not RESERVED.fullmatch(l)]
                else:
                    stub_lines = res.stub_lines
                self.assertEqual(stub_lines, stub, msg)
                self.assertTrue(tail[1].endswith("\n".join(words) + "\n=> "), msg)


if __name__ == "__main__":
    unittest.main()

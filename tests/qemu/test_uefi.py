"""The image as an EFI application under real firmware: EDK2 (its boot manager and its shell) and
U-Boot's bootefi start it, get its return status and keep control.

Today the stub's entry returns EFI_UNSUPPORTED at once and prints nothing. Two controls show
that what the firmware reports is what the entry code returned, and how a file the firmware
refuses to load looks instead: a copy whose entry returns EFI_NOT_FOUND, and a copy with a PE
machine type that is not 32-bit ARM.
"""
import re
import unittest

import harness as h
import uefi as u

GROUP = u.GROUP
CMDLINE = "console=ttyAMA0 foo=bar"
REFUSED_MACHINE = 0x014c  # a PE machine type that 32-bit ARM firmware does not load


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
    def test_pe_fields(self):
        # What both firmwares rely on to start the file as a 32-bit ARM EFI application.
        machine, subsystem, entry = u.pe_fields(h.image("orvek").read_bytes())
        self.assertEqual((machine, subsystem), (0x1c2, 10))
        self.assertEqual(entry, h.symbols("orvek")["uefi_image_entry"])


class Edk2(unittest.TestCase):
    def assert_clean(self, res, until=None):
        """The run ended at its end mark, with no processor exception before `until` (the
        text that marks where the image's part is over), nor the stub's text or a report."""
        msg = res.describe()
        self.assertTrue(res.run.stopped, msg)
        part = res.text
        if until is not None:
            self.assertIn(until, res.text, msg)
            part = res.text.split(until, 1)[0]
        self.assertNotIn(u.EDK2_EXCEPTION, part, msg)
        self.assertEqual(res.stub_lines, [], msg)
        self.assertEqual(res.report, None, msg)

    def test_boot_manager_then_shell(self):
        # One boot, both ways in: the boot manager starts \EFI\BOOT\BOOTARM.EFI by itself; the
        # image returns, so the boot manager goes on to the shell, whose startup.nsh runs the
        # image with a command line, then the controls.
        returning, refused = controls()
        res = u.run_edk2("boot-manager-shell", cmdline=CMDLINE, boot_manager=True,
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
        # Nothing came between the shell's count-down and the status echo: the image printed
        # nothing before it returned.
        after_countdown = res.text.rsplit("or any other key to continue.", 1)[1]
        self.assertTrue(after_countdown.startswith(f"\n{u.STATUS_MARK} 0x80000003\n"), msg)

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
        # name, image, HYP mode, U-Boot's words after "Booting /orvek.img"
        cases = [
            ("uboot", h.image("orvek"), False, ["## Application failed, r = 3"]),
            ("uboot-hyp", h.image("orvek"), True, ["## Application failed, r = 3"]),
            ("uboot-control", returning, False, ["## Application failed, r = 14"]),
            ("uboot-refused", refused, False,
             [f"Machine type {REFUSED_MACHINE:#06x} is not supported", "Loading image failed"]),
        ]
        for name, img, hyp, words in cases:
            with self.subTest(name):
                res = u.run_uboot(name, cmdline=CMDLINE, img=img, virtualization=hyp)
                msg = res.describe()
                self.assertTrue(res.run.stopped, msg)
                self.assertIn(f"=> setenv bootargs '{CMDLINE}'\n", res.text, msg)
                self.assertRegex(res.text, r"\n\d+ bytes read in ", msg)
                tail = res.text.split("\nBooting /orvek.img\n", 1)
                self.assertEqual(len(tail), 2, msg)
                # Only U-Boot's words, nothing from the image, then U-Boot's prompt again.
                self.assertEqual(tail[1], "\n".join(words) + "\n=> ", msg)
                self.assertEqual(res.stub_lines, [], msg)


if __name__ == "__main__":
    unittest.main()

"""The image as an EFI application under real firmware, to the kernel: EDK2 (its boot manager
and its shell) and U-Boot's bootefi start it; the stub prepares the device tree, leaves the
boot services and enters the boot core, which decompresses the demo kernel and starts it. The
kernel's report says what it was handed: its command line, the device tree, the system table,
the final memory map and the configuration tables the stub published.

Two controls show that what the firmware reports is what the entry code returned, and how a
file the firmware refuses to load looks instead: a copy whose entry returns EFI_NOT_FOUND, and
a copy with a PE machine type that is not 32-bit ARM.
"""
import re
import subprocess
import unittest
import zlib

import harness as h
import uefi as u

GROUP = u.GROUP
CMDLINE = "console=ttyAMA0 foo=bar"
DEBUG_CMDLINE = CMDLINE + " efi=debug"  # log level 10: the stub's debug lines print too
REFUSED_MACHINE = 0x014c  # a PE machine type that 32-bit ARM firmware does not load
MACHINE_TYPE_NONE = 0xffffffff  # r1 on the UEFI path
EFI_LOAD_ERROR = 0x80000001

BOOTING = "EFI stub: Booting Orvek Kernel..."
FROM_TABLE = "EFI stub: Using DTB from configuration table"
FROM_FILE = "EFI stub: Using DTB from command line"
EXITING = "EFI stub: Exiting boot services..."
LF2_INITRD = "EFI stub: Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path"
OPTION_INITRD = "EFI stub: Loaded initrd from command line option"
RESERVED = re.compile(r"EFI stub: DEBUG: image addr == 0x([0-9a-f]+), reserve_addr == 0x([0-9a-f]+)")
TREE_MODEL = "orvek-test-board"


def entering(mode):
    return f"EFI stub: Entering in {mode} mode with MMU enabled"


def without_debug(lines):
    return [line for line in lines if not line.startswith("EFI stub: DEBUG: ")]


def check_reservation(test, lines, msg):
    """The debug line of the kernel placement: kernel_dest is a 2 MiB-aligned base + 0x8000
    and the kept range starts 0x3000 above that base. Returns kernel_dest."""
    found = [RESERVED.fullmatch(line) for line in lines]
    found = [m for m in found if m]
    test.assertEqual(len(found), 1, msg)
    kernel_dest, reserve = (int(g, 16) for g in found[0].groups())
    test.assertEqual(kernel_dest % 0x200000, h.KERNEL_OFFSET, msg)
    test.assertEqual(reserve, kernel_dest - h.KERNEL_OFFSET + 0x3000, msg)
    return kernel_dest


def tables(report):
    """The kernel's "table NAME key=value..." lines: NAME -> {key: value}."""
    out = {}
    for line in report.lines:
        words = line.split()
        if len(words) >= 2 and words[0] == "table":
            out[words[1]] = dict(w.partition("=")[::2] for w in words[2:] if "=" in w)
    return out


def check_kernel(test, res, mode="svc", virtual="assigned"):
    """The kernel ran, passed its own checks (checksum, mode, caches and MMU off) and found the
    UEFI hand-off's state: r1 = no machine type, a valid tree in r2 with the system table and a
    well-formed final memory map covering the kernel, the runtime regions' VirtualStart as
    `virtual` says (assigned by the virtual map, or identity without one)."""
    msg = res.describe()
    test.assertIsNotNone(res.report, msg)
    rep = h.assert_kernel_entry(test, res.run, entry=int(res.report.fields["entry"], 16),
                                r1=MACHINE_TYPE_NONE, mode=mode)
    test.assertEqual(rep.by_line["uefi-system-table"].get("signature"), "ok", msg)
    mmap = rep.by_line["uefi-mmap"]
    test.assertEqual((mmap.get("uefi-mmap"), mmap.get("kernel")), ("ok", "covered"), msg)
    test.assertGreater(int(mmap["runtime"]), 0, msg)
    test.assertEqual(mmap.get("virtual"), virtual, msg)
    found = tables(rep)
    # The exit map the firmware accepted is the one the tree points at; the processor record
    # and the empty reservation list are always there.
    test.assertEqual(found.get("exit-mmap", {}).get("dtb-mmap"), "same", msg)
    test.assertIn("processor-mode", found, msg)
    test.assertIn("memreserve", found, msg)
    return rep, found


def check_initrd(test, found, data, msg):
    record = found.get("initrd")
    test.assertIsNotNone(record, msg)
    test.assertEqual(int(record["length"], 16), len(data), msg)
    test.assertEqual(int(record["crc32"], 16), zlib.crc32(data), msg)


def test_tree(group):
    """A device tree for "dtb=": the machine's own with a model of its own, so the kernel's
    report shows which tree it got."""
    base = h.machine_tree(group)
    text = subprocess.run([h.DTC, "-I", "dtb", "-O", "dts", str(base)], check=True,
                          capture_output=True, text=True).stdout
    text = re.sub(r'(\n\tmodel = )"[^"]*";', rf'\1"{TREE_MODEL}";', text, count=1)
    return h.compile_dts(text, group, "board")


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
    def test_boot_manager_boots_the_kernel(self):
        # The boot manager starts \EFI\BOOT\BOOTARM.EFI by itself, without load options: no
        # bootargs, the firmware's own tree, the default log level.
        res = u.run_edk2("boot-manager", boot_manager=True, shell=False, timeout=90)
        msg = res.describe()
        self.assertEqual(res.stub_lines, [BOOTING, entering("SVC"), FROM_TABLE, EXITING], msg)
        disk = res.boot_manager[0][0]
        self.assertEqual(res.boot_manager, [(disk, "loading", None), (disk, "starting", None)],
                         msg)
        rep, found = check_kernel(self, res)
        self.assertNotIn("bootargs", rep.fields, msg)
        self.assertIn("firmware-dtb", found, msg)
        self.assertNotIn("initrd", found, msg)

    def test_shell_with_command_line_tree_and_initrd_files(self):
        # The shell's startup.nsh runs the image with a command line naming a device tree and
        # an initial RAM disk on the image's own volume (the shell puts the image's path first).
        initrd = bytes((i * 7 + 3) & 0xff for i in range(300 * 1024 + 5))
        board = test_tree(GROUP)
        cmdline = f"{DEBUG_CMDLINE} dtb=\\board.dtb initrd=boot/initrd.img"
        res = u.run_edk2("shell-files", cmdline=cmdline, timeout=90,
                         files={"board.dtb": board, "boot/initrd.img": initrd})
        msg = res.describe()
        self.assertEqual(without_debug(res.stub_lines),
                         [BOOTING, entering("SVC"), OPTION_INITRD, FROM_FILE, EXITING], msg)
        kernel_dest = check_reservation(self, res.stub_lines, msg)
        rep, found = check_kernel(self, res)
        self.assertEqual(rep.num("entry"), kernel_dest, msg)
        # The kernel prints a backslash as \x5c.
        expected = f"{u.SHELL_PATH} {cmdline}".replace("\\", "\\x5c")
        self.assertEqual(rep.fields.get("bootargs"), expected, msg)
        self.assertEqual(rep.fields.get("model"), TREE_MODEL, msg)
        check_initrd(self, found, initrd, msg)

    def test_load_file2_initrd(self):
        # QEMU's -initrd (with a placeholder -kernel) gives the firmware a Load File 2 provider
        # on the initrd's device path; it wins over any option. The disk's BOOTARM.EFI still
        # starts first.
        initrd = bytes(range(256)) * 64 + b"end"
        d = h.out_dir(GROUP) / "lf2-initrd.bin"
        d.write_bytes(initrd)
        res = u.run_edk2("load-file2-initrd", boot_manager=True, shell=False, initrd=d,
                         timeout=90)
        msg = res.describe()
        self.assertEqual(res.stub_lines,
                         [BOOTING, entering("SVC"), LF2_INITRD, FROM_TABLE, EXITING], msg)
        rep, found = check_kernel(self, res)
        check_initrd(self, found, initrd, msg)

    def test_hostile_file_options(self):
        # File options the loader must refuse with its message and a clean status, never
        # handing the firmware's file system a request it faults on. "boot" is a directory
        # with files in it: read as a file, this firmware's FAT driver data-aborts. A failed
        # initrd is reported and the boot goes on; a failed device tree ends it.
        in_dir = bytes(range(256)) * 8
        files = {"boot/a.img": in_dir, "boot/b.img": in_dir}
        not_a_file = "EFI stub: ERROR: Failed to open file: boot"
        cases = [
            # name, file option, stub lines after the mode line, status (None: the kernel runs)
            ("hostile-initrd-directory", "initrd=boot",
             [not_a_file, f"EFI stub: ERROR: Failed to load initrd: {u.EFI_NOT_FOUND:#x}",
              FROM_TABLE, EXITING], None),
            ("hostile-dtb-directory", "dtb=boot",
             [not_a_file, "EFI stub: ERROR: Failed to load device tree!",
              "EFI stub: ERROR: Failed to update FDT and exit boot services"], u.EFI_LOAD_ERROR),
        ]
        for name, option, lines, status in cases:
            with self.subTest(name):
                res = u.run_edk2(name, cmdline=f"{CMDLINE} {option}", files=files, timeout=90)
                msg = res.describe()
                self.assertNotIn(u.EDK2_EXCEPTION, res.text, msg)
                self.assertEqual(res.stub_lines, [BOOTING, entering("SVC"), *lines], msg)
                if status is None:
                    rep, found = check_kernel(self, res)
                    self.assertNotIn("initrd", found, msg)
                else:
                    self.assertTrue(res.run.stopped, msg)
                    self.assertEqual(res.statuses, [status], msg)
                    self.assertIsNone(res.report, msg)

    def test_controls(self):
        # The shell runs the control copy and then the refused file, which never runs: the
        # shell ends the script at its line (the fourth) instead.
        returning, refused = controls()
        res = u.run_edk2("controls", img=returning, files={"refused.efi": refused},
                         extra_commands=["fs0:\\refused.efi"], timeout=60)
        msg = res.describe()
        self.assertTrue(res.run.stopped, msg)
        self.assertNotIn(u.EDK2_EXCEPTION, res.text, msg)
        self.assertEqual(res.statuses, [u.EFI_NOT_FOUND], msg)
        self.assertIn("\nScript Error Status: Unsupported (line number 4)\nShell> ", res.text,
                      msg)
        self.assertEqual(res.stub_lines, [], msg)
        self.assertIsNone(res.report, msg)


class UBoot(unittest.TestCase):
    def test_bootefi_boots_the_kernel(self):
        # U-Boot's bootefi with its own tree and bootargs, in SVC and in HYP mode: the kernel is
        # entered in the mode the firmware ran the image in. With "efi=novamap" no virtual map
        # is set up: the runtime regions keep VirtualStart = PhysicalStart.
        novamap = DEBUG_CMDLINE + " efi=novamap"
        for name, hyp, mode, cmdline, virtual in (
                ("uboot", False, "svc", DEBUG_CMDLINE, "assigned"),
                ("uboot-hyp", True, "hyp", DEBUG_CMDLINE, "assigned"),
                ("uboot-novamap", False, "svc", novamap, "identity")):
            with self.subTest(name):
                res = u.run_uboot(name, cmdline=cmdline, virtualization=hyp, timeout=60)
                msg = res.describe()
                self.assertIn(f"=> setenv bootargs '{cmdline}'\n", res.text, msg)
                self.assertEqual(without_debug(res.stub_lines),
                                 [BOOTING, entering(mode.upper()), FROM_TABLE, EXITING], msg)
                kernel_dest = check_reservation(self, res.stub_lines, msg)
                rep, found = check_kernel(self, res, mode=mode, virtual=virtual)
                self.assertEqual(rep.num("entry"), kernel_dest, msg)
                self.assertEqual(rep.fields.get("bootargs"), cmdline, msg)

    def test_controls(self):
        returning, refused = controls()
        cases = [
            ("uboot-control", returning, ["## Application failed, r = 14"]),
            ("uboot-refused", refused,
             [f"Machine type {REFUSED_MACHINE:#06x} is not supported", "Loading image failed"]),
        ]
        for name, img, words in cases:
            with self.subTest(name):
                res = u.run_uboot(name, cmdline=DEBUG_CMDLINE, img=img)
                msg = res.describe()
                self.assertTrue(res.run.stopped, msg)
                tail = res.text.split("\nBooting /orvek.img\n", 1)
                self.assertEqual(len(tail), 2, msg)
                self.assertEqual(res.stub_lines, [], msg)
                self.assertTrue(tail[1].endswith("\n".join(words) + "\n=> "), msg)


class UBootDictionaryRoom(unittest.TestCase):
    def test_refused_before_the_exit_without_conventional_room(self):
        # U-Boot keeps its MMU on, so after the exit its translation is still the one in use and
        # only conventional memory may take the XZ dictionary. With 76 MiB of RAM the kernel's
        # 34 MiB fit but conventional memory is left without room for the dictionary (boot-services
        # memory would still hold it): the stub refuses before the exit and U-Boot gets control back.
        # With 80 MiB there is room and the kernel runs.
        # name, RAM in MiB, the stub's error line or None, U-Boot's "r = N" or None
        cases = [
            ("uboot-no-dictionary-room", 76,
             "EFI stub: ERROR: No room for the XZ dictionary in the UEFI memory map", 1),
            ("uboot-dictionary-room", 80, None, None),
        ]
        for name, mib, error, status in cases:
            with self.subTest(name):
                res = u.run_uboot(name, cmdline=DEBUG_CMDLINE, devices=["-m", str(mib)],
                                  timeout=60)
                msg = res.describe()
                errors = [line for line in res.stub_lines if "ERROR" in line]
                self.assertEqual(errors, [error] if error else [], msg)
                if error is None:
                    check_kernel(self, res)
                    continue
                self.assertTrue(res.run.stopped, msg)
                self.assertEqual(res.statuses, [status], msg)
                self.assertNotIn(EXITING, res.stub_lines, msg)
                self.assertIsNone(res.report, msg)


class DamagedPayload(unittest.TestCase):
    def test_refused_before_the_exit(self):
        # A payload the boot core would refuse after the exit from boot services (damaged XZ
        # header or index, a size word the index contradicts, a check the decoder lacks) is
        # refused while the firmware still runs: EFI_LOAD_ERROR back to the shell or to
        # bootefi, which then prompts again; the boot services were never left.
        corrupt = "EFI stub: ERROR: Kernel payload is corrupt"
        unsupported = "EFI stub: ERROR: Kernel payload uses XZ settings the decoder does not support"
        # name, firmware, image, the stub's last line
        cases = [
            ("edk2-bad-magic", "edk2", "bad-magic", corrupt),
            ("edk2-truncated", "edk2", "truncated", corrupt),
            ("edk2-size-huge", "edk2", "size-huge", corrupt),
            ("edk2-crc64", "edk2", "crc64", unsupported),
            ("uboot-size-wraps", "uboot", "size-wraps", corrupt),
            ("uboot-truncated", "uboot", "truncated", corrupt),
        ]
        for name, firmware, img, line in cases:
            with self.subTest(name):
                if firmware == "edk2":
                    res = u.run_edk2(name, cmdline=CMDLINE, img=img, timeout=90)
                    status = EFI_LOAD_ERROR
                else:
                    res = u.run_uboot(name, cmdline=CMDLINE, img=img, timeout=60)
                    status = EFI_LOAD_ERROR & 0x7fffffff
                msg = res.describe()
                self.assertTrue(res.run.stopped, msg)
                self.assertNotIn(u.EDK2_EXCEPTION, res.text, msg)
                self.assertEqual(res.stub_lines, [BOOTING, entering("SVC"), line], msg)
                self.assertEqual(res.statuses, [status], msg)
                self.assertIsNone(res.report, msg)
                self.assertEqual(res.run.console, "", msg)


if __name__ == "__main__":
    unittest.main()

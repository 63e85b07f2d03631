"""Where RAM starts, as the image reads it from the boot data: trees with different cell
counts, usable-memory properties, no memory node, a tag list and no boot data at all.

Most trees go to the image verbatim through the boot shim; QEMU's -dtb would rewrite their
memory nodes (it fills in the RAM it emulates). The usable range lives in /chosen, which -dtb
leaves alone, so that row also goes through QEMU's own loader."""
import struct
import subprocess
import unittest

import harness as h

GROUP = "boot-data"
DTS = h.HERE / "dts"
IMG = "semihost"  # its messages show why a boot stopped
GUESS_LOW = 0x44000000  # an image here guesses 0x40000000 (its address rounded to 128 MiB)
GUESS_HIGH = 0x48000000  # ... and here 0x48000000


class BootData(unittest.TestCase):
    def test_fixtures_fit_the_machine(self):
        # The fixtures describe RAM as the virt machine has it.
        tree = h.machine_tree(GROUP)
        reg = subprocess.run([h.FDTGET, "-t", "x", str(tree), "/memory@40000000", "reg"],
                             check=True, capture_output=True, text=True, timeout=30).stdout
        self.assertEqual([int(c, 16) for c in reg.split()], [0, h.RAM_START, 0, h.RAM_SIZE])

    def test_ram_start(self):
        # name, boot data ("<file>.dts", "atags" or None), how it is passed, image address,
        # start of RAM the image must find (the kernel goes 0x8000 above it)
        cases = [
            ("cells-1-1", "cells-1-1.dts", "shim", GUESS_LOW, 0x41000000),
            ("cells-2-2", "cells-2-2.dts", "shim", GUESS_LOW, 0x41000000),
            ("cells-1-2", "cells-1-2.dts", "shim", GUESS_LOW, 0x41000000),
            # A bank that holds the guess: the guess itself, though the bank starts lower.
            ("bank-holds-guess", "all-ram.dts", "shim", GUESS_HIGH, 0x48000000),
            # The lowest base of all banks, not the first listed, rounded up to 2 MiB.
            ("lowest-bank", "lowest-bank.dts", "shim", GUESS_LOW, 0x42200000),
            ("usable-range", "usable-range.dts", "dtb", None, 0x44200000),
            ("usable-range-2-2", "usable-range-2-2.dts", "shim", GUESS_LOW, 0x46000000),
            # "orvek,usable-memory" instead of "reg", which holds the guess.
            ("usable-memory", "usable-memory.dts", "shim", GUESS_HIGH, 0x45000000),
            # Nothing to refine the guess with: the guess.
            ("no-memory-node", "no-memory.dts", "shim", GUESS_HIGH, 0x48000000),
            ("atags", "atags", "shim", GUESS_HIGH, 0x48000000),
            ("no-boot-data", None, "shim", GUESS_HIGH, 0x48000000),
        ]
        for name, source, via, addr, ram_start, in cases:
            with self.subTest(name):
                if source is None:
                    blob, dtb, atags, bootargs = None, "none", "none", None
                elif source == "atags":
                    blob = h.out_dir(GROUP) / "atags.bin"
                    blob.write_bytes(h.atag_list(h.RAM_START, h.RAM_SIZE, "fixture=atags"))
                    dtb, atags, bootargs = "none", "valid", "fixture=atags"
                else:
                    blob = h.compile_dts(DTS / source, GROUP)
                    dtb, atags, bootargs = "valid", "none", f"fixture={source[:-4]}"
                if via == "dtb":
                    args = ["-kernel", h.image(IMG), "-dtb", blob]
                    r2 = None
                else:
                    args = h.shim_boot(GROUP, name, IMG, addr, blob)
                    r2 = h.BOOT_DATA_ADDR if blob is not None else 0
                run = h.run_qemu(GROUP, name, h.virt() + args, timeout=30,
                                 stop_on=h.HALT_SUFFIX)
                rep = h.assert_kernel_entry(self, run, entry=ram_start + h.KERNEL_OFFSET, r2=r2,
                                            dtb=dtb, atags=atags)
                self.assertEqual(rep.fields.get("bootargs"), bootargs, run.describe())
                self.assertTrue(run.console.startswith(h.BOOT_MESSAGES + h.PREFIX),
                                run.describe())

    def test_boot_data_in_the_way(self):
        # Boot data where the image is about to write: the kernel's destination (with the
        # translation table below it), or the place the image moves itself to when it lies in
        # the kernel's way (QEMU's loader puts it 64 KiB into RAM). The boot must halt, naming
        # what is in the way, before it writes there; it used to hang or start the kernel with
        # destroyed boot data. QEMU's loader puts the initrd at half of a small RAM, then the
        # tree (or the tag list at RAM + 0x100 with ATAG_INITRD2).
        d = h.out_dir(GROUP)
        small_initrd = d / "initrd-small.bin"
        small_initrd.write_bytes(bytes(range(256)) * 400)
        large_initrd = d / "initrd-4mib.bin"
        large_initrd.write_bytes(bytes((i * 13) & 0xff for i in range(4 << 20)))
        kernel_dest = h.RAM_START + h.KERNEL_OFFSET
        declared = h.compile_dts(f"""/dts-v1/;
/ {{
	#address-cells = <1>;
	#size-cells = <1>;
	memory@40000000 {{
		device_type = "memory";
		reg = <{h.RAM_START:#x} {h.RAM_SIZE:#x}>;
	}};
	chosen {{
		linux,initrd-start = <{kernel_dest + 0x100000:#x}>;
		linux,initrd-end = <{kernel_dest + 0x200000:#x}>;
	}};
}};
""", GROUP, "initrd-in-kernel")
        tags = d / "atags-in-kernel.bin"
        tags.write_bytes(h.atag_list(h.RAM_START, h.RAM_SIZE, "fixture=atags"))
        in_kernel = "overlaps the kernel's destination"
        in_move = "overlaps the boot image's move destination"
        # name, QEMU options, message (None: the boot must reach the kernel)
        cases = [
            ("virt-16m-tree", ["-M", "virt", "-m", "16", "-kernel", h.image(IMG)],
             f"Device tree {in_move}"),
            ("virt-16m-initrd", ["-M", "virt", "-m", "16", "-kernel", h.image(IMG),
                                 "-initrd", large_initrd], f"Initial RAM disk {in_move}"),
            ("virt-8m-tree", ["-M", "virt", "-m", "8", "-kernel", h.image(IMG)],
             f"Device tree {in_kernel}"),
            ("versatilepb-16m-atag-initrd", ["-M", "versatilepb", "-m", "16", "-kernel",
                                             h.image(IMG), "-initrd", small_initrd],
             f"Initial RAM disk {in_move}"),
            ("versatilepb-8m-atag-initrd", ["-M", "versatilepb", "-m", "8", "-kernel",
                                            h.image(IMG), "-initrd", small_initrd],
             f"Initial RAM disk {in_kernel}"),
            ("versatilepb-64m-atag-initrd", ["-M", "versatilepb", "-m", "64", "-kernel",
                                             h.image(IMG), "-initrd", small_initrd], None),
            # Handed over verbatim by the boot shim; the image lies above the kernel, which
            # goes to the start of RAM the image guesses from its own address.
            ("declared-initrd-in-kernel", h.virt() + h.shim_boot(
                GROUP, "declared-initrd-in-kernel", IMG, GUESS_LOW, declared),
             f"Initial RAM disk {in_kernel}"),
            ("tag-list-in-kernel", h.virt() + h.shim_boot(
                GROUP, "tag-list-in-kernel", IMG, GUESS_LOW, tags,
                boot_data_addr=kernel_dest + 0x100000), f"Tag list {in_kernel}"),
        ]
        for name, args, message in cases:
            with self.subTest(name):
                run = h.run_qemu(GROUP, name, args, timeout=60, stop_on=h.HALT_SUFFIX,
                                 grace=2.0)
                if message is None:
                    rep = h.parse_report(run.console)
                    self.assertEqual(rep.verdict, "PASS", run.describe())
                    self.assertTrue(run.console.startswith(h.BOOT_MESSAGES), run.describe())
                    continue
                self.assertTrue(run.stopped, "no halt within the time limit\n" + run.describe())
                self.assertEqual(run.console, f"\n\n{message}{h.HALT_SUFFIX}", run.describe())


# The messages of boot data the image cannot use: each ends the boot before anything is written.
BAD_HEADER = "Invalid device tree header, so the XZ dictionary has no place"
UNREADABLE_MEMORY = ("Unreadable memory description in the boot data, so the XZ dictionary has "
                     "no place")
UNREADABLE_RESERVATION = ("Unreadable memory reservation in the boot data, so the XZ dictionary "
                          "has no place")
OUTSIDE_RAM = "Boot data lies outside the RAM it describes, so the XZ dictionary has no place"
TAGS_AT = 0x4fff0000  # the last 64 KiB of RAM, above the shim


def lying_header(group, name, **fields):
    """cells-1-1.dts compiled, then header words (name -> value) overwritten: a header that lies."""
    blob = bytearray(h.compile_dts(DTS / "cells-1-1.dts", group, name).read_bytes())
    offsets = {"totalsize": 4, "off_dt_struct": 8, "off_mem_rsvmap": 16}
    for field, value in fields.items():
        struct.pack_into(">I", blob, offsets[field], value)
    path = h.out_dir(group) / f"{name}.dtb"
    path.write_bytes(bytes(blob))
    return path


def tags_past_ram(group):
    """A tag list at TAGS_AT: core, the machine's RAM, then 16 KiB tags that run past its end."""
    words = [5, 0x54410001, 0, 4096, 0, 4, 0x54410002, h.RAM_SIZE, h.RAM_START]
    blob = bytearray(struct.pack(f"<{len(words)}I", *words))
    while TAGS_AT + len(blob) < h.RAM_START + h.RAM_SIZE:
        tag = struct.pack("<2I", 0x1000, 0x54410009)  # 0x1000 words, a command-line tag
        blob += tag + bytes(0x4000 - len(tag))
    path = h.out_dir(group) / "tags-past-ram.bin"
    path.write_bytes(bytes(blob[:h.RAM_START + h.RAM_SIZE - TAGS_AT]))
    return path


class HostileBootData(unittest.TestCase):
    def test_halts_with_its_message(self):
        # name, boot data (a blob's path), where it goes, message. The probe takes its guess for
        # a tree whose header lies; the dictionary's placement then refuses to read on.
        cases = [
            ("totalsize-int-max-structure-at-end",
             lying_header(GROUP, "int-max-structure", totalsize=0x7fffffff,
                          off_dt_struct=0x7fff0000), h.BOOT_DATA_ADDR, BAD_HEADER),
            ("totalsize-int-max-reservations-at-end",
             lying_header(GROUP, "int-max-rsvmap", totalsize=0x7fffffff,
                          off_mem_rsvmap=0x7fff0000), h.BOOT_DATA_ADDR, BAD_HEADER),
            ("totalsize-beyond-int-max-structure-far",
             lying_header(GROUP, "beyond-int-max", totalsize=0xfffffff0,
                          off_dt_struct=0x80000000), h.BOOT_DATA_ADDR, BAD_HEADER),
            ("usable-range-size-0", h.compile_dts(DTS / "hostile-usable-range-size-0.dts", GROUP),
             h.BOOT_DATA_ADDR, UNREADABLE_MEMORY),
            ("address-cells-0", h.compile_dts(DTS / "hostile-address-cells-0.dts", GROUP),
             h.BOOT_DATA_ADDR, UNREADABLE_MEMORY),
            ("reserved-memory-cells-3",
             h.compile_dts(DTS / "hostile-reserved-memory-cells-3.dts", GROUP), h.BOOT_DATA_ADDR,
             UNREADABLE_RESERVATION),
            ("uefi-map-outside-ram",
             h.compile_dts(DTS / "hostile-uefi-map-outside-ram.dts", GROUP), h.BOOT_DATA_ADDR,
             OUTSIDE_RAM),
            ("tags-past-ram", tags_past_ram(GROUP), TAGS_AT, OUTSIDE_RAM),
        ]
        for name, blob, at, message in cases:
            with self.subTest(name):
                run = h.run_qemu(GROUP, f"hostile-{name}", h.virt() + h.shim_boot(
                    GROUP, f"hostile-{name}", IMG, GUESS_LOW, blob, boot_data_addr=at),
                    timeout=30, stop_on=h.HALT_SUFFIX, grace=2.0)
                self.assertTrue(run.stopped, "no halt message within the time limit\n"
                                + run.describe())
                self.assertEqual(run.console, f"{h.HALT_PREFIX}\n\n{message}{h.HALT_SUFFIX}",
                                 run.describe())
                self.assertNotIn(h.PREFIX, run.console + run.serial, run.describe())


if __name__ == "__main__":
    unittest.main()

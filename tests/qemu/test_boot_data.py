"""Where RAM starts, as the image reads it from the boot data: trees with different cell
counts, usable-memory properties, no memory node, a tag list and no boot data at all.

Most trees go to the image verbatim through the boot shim; QEMU's -dtb would rewrite their
memory nodes (it fills in the RAM it emulates). The usable range lives in /chosen, which -dtb
leaves alone, so that row also goes through QEMU's own loader."""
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


if __name__ == "__main__":
    unittest.main()

"""The image placed at chosen addresses by QEMU's loader device and started by a boot shim, so
that each path of the start-up code runs: caches on at once or deferred, with and without the
move above the kernel. Which path ran is read from QEMU's translation log (-d in_asm)."""
import unittest

import harness as h

GROUP = "placement"
IMG = "orvek"
MACHINE_TYPE = 0x000008e0
# decompressor_heap, then the translation table
HEAP_AND_TABLE = h.CONSTANTS["ORVEK_HEAP_SIZE"] + h.CONSTANTS["SECTION_TABLE_SIZE"]


def tree_with_range(base):
    """The machine's RAM as one bank, with a usable range from `base` to the end of RAM."""
    return f"""/dts-v1/;
/ {{
	#address-cells = <1>;
	#size-cells = <1>;
	memory@40000000 {{
		device_type = "memory";
		reg = <{h.RAM_START:#x} {h.RAM_SIZE:#x}>;
	}};
	chosen {{
		orvek,usable-memory-range = <{base:#x} {h.RAM_START + h.RAM_SIZE - base:#x}>;
	}};
}};
"""


class Placement(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sym = h.symbols(IMG)
        cls.payload = h.payload_size(IMG, cls.sym)
        cls.virt_dtb = h.machine_tree(GROUP)  # the real boot data of most rows

    def expected_path(self, addr, kernel_dest):
        """(caches deferred, moved) as the start-up rules decide them for this placement."""
        s = self.sym
        deferred = addr + s["decompressor_start"] < kernel_dest < addr + s["cache_defer_limit"]
        no_move = (kernel_dest >= addr + s["stack_top"] + HEAP_AND_TABLE
                   or kernel_dest + self.payload <= addr + s["fixup_and_decompress"])
        return deferred, not no_move

    def observed_path(self, log_path, addr, kernel_dest, deferred):
        """(caches deferred, moved) as the translation log shows them: a routine ran at an
        address when its own first instruction was translated there."""
        s = self.sym
        log = h.translation_log(log_path)
        copy_from = s["overlap_check"] & ~31
        dest = ((kernel_dest | deferred) + self.payload + 0x900) & ~0xff

        def first(sym, base):
            return h.first_run(log, base + s[sym], h.image_word(IMG, s[sym]))

        moved = first("fixup_and_decompress", dest - copy_from) is not None
        tail = first("fixup_and_decompress", dest - copy_from if moved else addr)
        self.assertIsNotNone(tail, "the common tail never ran where expected")
        if moved:
            self.assertIsNone(first("fixup_and_decompress", addr), "the tail ran in both copies")
        caches = [n for n in (first("enable_caches", addr),
                              first("enable_caches", dest - copy_from)) if n is not None]
        self.assertTrue(caches, "enable_caches never ran")
        # Deferred caches are turned on after the fix-up, otherwise before the overlap check.
        return min(caches) > tail, moved

    def test_paths(self):
        s, p = self.sym, self.payload
        kd = h.RAM_START + h.KERNEL_OFFSET
        fixup = s["fixup_and_decompress"]
        # Just far enough into the kernel's span that the kernel ends at or below the common tail.
        in_span = (kd + p - fixup + 31) & ~31
        # A usable range that moves RAM's start up, so that the image can lie below it.
        low_start = 0x41000000
        low_dest = low_start + h.KERNEL_OFFSET
        below_no_move = (low_dest - s["stack_top"] - HEAP_AND_TABLE) & ~31
        # name, image address, RAM start moved to (None: the machine's tree), deferred, moved
        cases = [
            ("at-ram-start", h.RAM_START, None, True, True),
            ("above-kernel-dest", 0x40010000, None, False, True),
            ("far-above-kernel", 0x44000000, None, False, False),
            ("in-span-no-move", in_span, None, False, False),
            ("in-span-move", in_span - 32, None, False, True),
            ("below-ram-start-deferred", below_no_move, low_start, True, False),
            ("below-ram-start-deferred-move", below_no_move + 32, low_start, True, True),
            ("below-ram-start", h.RAM_START, 0x44000000, False, False),
        ]
        for name, addr, moved_start, want_deferred, want_moved in cases:
            with self.subTest(name, addr=hex(addr)):
                self.assertEqual(addr % 32, 0)
                kernel_dest = (moved_start or h.RAM_START) + h.KERNEL_OFFSET
                # The row must still force its path with this build's layout.
                self.assertEqual(self.expected_path(addr, kernel_dest),
                                 (want_deferred, want_moved), "row no longer forces its path")
                tree = self.virt_dtb if moved_start is None else h.compile_dts(
                    tree_with_range(moved_start), GROUP, f"{name}-tree")
                log = h.out_dir(GROUP) / f"{name}.in_asm"
                run = h.run_qemu(GROUP, name, h.virt() + h.shim_boot(
                    GROUP, name, IMG, addr, tree, machine_type=MACHINE_TYPE)
                    + ["-d", "in_asm", "-D", log], timeout=30)
                h.assert_kernel_entry(self, run, entry=kernel_dest, r1=MACHINE_TYPE,
                                      r2=h.BOOT_DATA_ADDR)
                self.assertEqual(self.observed_path(log, addr, kernel_dest, want_deferred),
                                 (want_deferred, want_moved), run.describe())

    def test_entry_modes(self):
        # name, machine, shim mode, image address, mode the kernel must get, async-abort mask
        cases = [
            ("async-unmasked", "virt", "svc-async", 0x44000000, "svc", "unmasked"),
            # With the virtualization extensions QEMU starts the CPU in HYP mode.
            ("hyp", "virt,virtualization=on", "svc", 0x44000000, "hyp", None),
            ("hyp-move", "virt,virtualization=on", "svc", h.RAM_START, "hyp", None),
        ]
        for name, machine, shim_mode, addr, mode, async_mask in cases:
            with self.subTest(name):
                run = h.run_qemu(GROUP, name, h.virt("cortex-a15", machine) + h.shim_boot(
                    GROUP, name, IMG, addr, self.virt_dtb, machine_type=MACHINE_TYPE,
                    mode=shim_mode), timeout=30)
                h.assert_kernel_entry(self, run, entry=h.RAM_START + h.KERNEL_OFFSET,
                                      r1=MACHINE_TYPE, r2=h.BOOT_DATA_ADDR, mode=mode,
                                      async_mask=async_mask)


if __name__ == "__main__":
    unittest.main()

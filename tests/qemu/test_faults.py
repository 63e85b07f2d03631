"""Fault fixtures: each test image fails in its own way and must halt with its exact message,
without ever entering the kernel. A file cut short must be refused on both roads: the
boot-loader road halts with its message, the UEFI stub returns EFI_LOAD_ERROR to the firmware."""
import unittest

import harness as h
import uefi as u

GROUP = "faults"
TRUNCATED = "Boot image is truncated"
EFI_LOAD_ERROR = 1  # as U-Boot reports it, without the error bit

CORRUPT = "XZ-compressed data is corrupt"

# image, message, whether it comes before the decompression starts: a payload whose stream
# index cannot be read, or whose size word disagrees with it, is refused before the image
# moves or writes anything, so "Uncompressing Orvek..." never comes.
CASES = [
    ("flipped", CORRUPT, False),
    ("truncated", CORRUPT, True),
    ("bad-magic", "Input is not in the XZ format (wrong magic bytes)", False),
    ("crc64", "Input was encoded with settings that are not supported by this XZ decoder", False),
    ("heap-exhausted", "XZ decompressor ran out of memory", False),
    ("divzero", "Attempting division by 0!", False),
    # Sent the move past RAM (a silent hang), gave "Not enough free memory for the XZ
    # dictionary", or booted a kernel with a false size.
    ("size-huge", CORRUPT, True),
    ("size-wraps", CORRUPT, True),
    ("size-long", CORRUPT, True),
]


class Faults(unittest.TestCase):
    def test_halts_with_message(self):
        for img, message, before_decompression in CASES:
            with self.subTest(img):
                # The halt is a loop, so the run ends only by the harness: once the halt text
                # is out, QEMU gets two more seconds to show anything that should not follow.
                run = h.run_qemu(GROUP, img, h.virt() + ["-kernel", h.image(img)], timeout=60,
                                 stop_on=h.HALT_SUFFIX, grace=2.0)
                self.assertTrue(run.stopped, "no halt message within the time limit\n"
                                + run.describe())
                prefix = "" if before_decompression else h.HALT_PREFIX
                self.assertEqual(
                    run.console, f"{prefix}\n\n{message}{h.HALT_SUFFIX}", run.describe())
                self.assertNotIn(h.PREFIX, run.console + run.serial, run.describe())

    def test_truncated_file(self):
        # What a loader that reads a file short leaves: everything behind the cut is zero in
        # RAM (QEMU's fresh RAM; U-Boot's zero-filled sections).
        data = h.image("semihost").read_bytes()
        data_start = h.symbols("semihost")["__data_start"]
        cuts = {
            "no-data": data_start,  # code and payload whole, the data section gone
            "last-byte": len(data) - 1,  # only the end mark's last byte gone
            "half-payload": data_start // 2,
        }
        # cut, the loader that starts the copy
        cases = [
            ("no-data", "qemu-loader"),
            ("last-byte", "qemu-loader"),
            ("half-payload", "qemu-loader"),
            ("no-data", "u-boot"),
            ("last-byte", "u-boot"),
        ]
        for cut, loader in cases:
            name = f"truncated-{cut}-{loader}"
            with self.subTest(name):
                copy = h.out_dir(GROUP) / f"semihost-{cut}.img"
                copy.write_bytes(data[:cuts[cut]])
                if loader == "qemu-loader":
                    run = h.run_qemu(GROUP, name, h.virt() + ["-kernel", copy], timeout=60,
                                     stop_on=h.HALT_SUFFIX, grace=2.0)
                    self.assertTrue(run.stopped, "no halt message within the time limit\n"
                                    + run.describe())
                    self.assertEqual(run.console, f"\n\n{TRUNCATED}{h.HALT_SUFFIX}",
                                     run.describe())
                    self.assertNotIn(h.PREFIX, run.console + run.serial, run.describe())
                else:
                    res = u.run_uboot(name, img=copy, group=GROUP, timeout=60)
                    self.assertEqual(res.stub_lines, [f"EFI stub: ERROR: {TRUNCATED}"],
                                     res.describe())
                    self.assertEqual(res.statuses, [EFI_LOAD_ERROR], res.describe())
                    self.assertIsNone(res.report, res.describe())
                    self.assertEqual(res.run.console, "", res.describe())


if __name__ == "__main__":
    unittest.main()

"""Fault fixtures: each test image fails in its own way and must halt with its exact message,
without ever entering the kernel."""
import unittest

import harness as h

GROUP = "faults"

CASES = [
    ("flipped", "XZ-compressed data is corrupt"),
    ("truncated", "XZ-compressed data is corrupt"),
    ("bad-magic", "Input is not in the XZ format (wrong magic bytes)"),
    ("crc64", "Input was encoded with settings that are not supported by this XZ decoder"),
    ("heap-exhausted", "XZ decompressor ran out of memory"),
    ("divzero", "Attempting division by 0!"),
]


class Faults(unittest.TestCase):
    def test_halts_with_message(self):
        for img, message in CASES:
            with self.subTest(img):
                # The halt is a loop, so the run ends only by the harness: once the halt text
                # is out, QEMU gets two more seconds to show anything that should not follow.
                run = h.run_qemu(GROUP, img, h.virt() + ["-kernel", h.image(img)], timeout=60,
                                 stop_on=h.HALT_SUFFIX, grace=2.0)
                self.assertTrue(run.stopped, "no halt message within the time limit\n"
                                + run.describe())
                self.assertEqual(
                    run.console, f"{h.HALT_PREFIX}\n\n{message}{h.HALT_SUFFIX}", run.describe())
                self.assertNotIn(h.PREFIX, run.console + run.serial, run.describe())


if __name__ == "__main__":
    unittest.main()

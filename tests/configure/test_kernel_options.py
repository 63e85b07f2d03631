"""The configure-time checks of a kernel of one's own (ORVEK_KERNEL).

Each row configures the project in a fresh build directory with a small kernel file and the
row's ORVEK_KERNEL_ZERO_FILL, and must stop with its message, or configure and hand the size
to the payload step. The Debian dependencies are reused from the enclosing build tree, so no
row fetches anything."""
import os
import shutil
import subprocess
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ORVEK_BUILD_DIR", ROOT / "build")).resolve()
OUT = BUILD / "configure-tests"
TOOLCHAIN = ROOT / "cmake" / "arm-none-eabi.cmake"

RAW = bytes(range(256)) * 16  # a flat kernel: code from its first byte
ELF = b"\x7fELF\x01\x01\x01" + bytes(4089)

NOT_SET = "ORVEK_KERNEL_ZERO_FILL is not set"
NOT_A_SIZE = "ORVEK_KERNEL_ZERO_FILL must be a byte count below 4 GiB"

# name, kernel file's bytes, -DORVEK_KERNEL_ZERO_FILL (None: not given), message the
# configure stops with (None: it must configure)
CASES = [
    ("not-given", RAW, None, NOT_SET),
    ("empty", RAW, "", NOT_SET),
    ("a-word", RAW, "lots", NOT_A_SIZE),
    ("hex-past-32-bits", RAW, "0x100000000", NOT_A_SIZE),
    ("decimal-past-32-bits", RAW, "4294967296", NOT_A_SIZE),
    ("bare-0x", RAW, "0x", NOT_A_SIZE),
    ("elf-kernel", ELF, "0x1000", "ORVEK_KERNEL is an ELF file"),
    ("hex", RAW, "0x005b94c", None),
    ("largest-decimal", RAW, "4294967295", None),
]


def configure(name, kernel_bytes, zero_fill):
    d = OUT / name
    shutil.rmtree(d, ignore_errors=True)
    d.mkdir(parents=True)
    kernel = d / "kernel.bin"
    kernel.write_bytes(kernel_bytes)
    cmd = ["cmake", "-S", str(ROOT), "-B", str(d / "build"), "-G", "Ninja",
           f"-DCMAKE_TOOLCHAIN_FILE={TOOLCHAIN}", f"-DORVEK_DEPS_DIR={BUILD / 'deps'}",
           f"-DORVEK_KERNEL={kernel}"]
    if zero_fill is not None:
        cmd.append(f"-DORVEK_KERNEL_ZERO_FILL={zero_fill}")
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=240)
    (d / "configure.log").write_text(f"{' '.join(cmd)}\n--- stdout\n{res.stdout}\n"
                                     f"--- stderr\n{res.stderr}")
    return res, d


class KernelOptions(unittest.TestCase):
    def test_rows(self):
        self.assertTrue((BUILD / "deps").is_dir(), f"no unpacked dependencies in {BUILD}")
        for name, kernel_bytes, zero_fill, message in CASES:
            with self.subTest(name):
                res, d = configure(name, kernel_bytes, zero_fill)
                # CMake wraps its error text: compare with the line breaks taken out.
                said = " ".join(res.stderr.split())
                msg = f"see {d / 'configure.log'}\n{res.stderr[-3000:]}"
                if message is None:
                    self.assertEqual(res.returncode, 0, msg)
                    ninja = (d / "build" / "build.ninja").read_text()
                    self.assertIn(f"--zero-fill {zero_fill}", ninja, msg)
                else:
                    self.assertNotEqual(res.returncode, 0, msg)
                    self.assertIn(message, said, msg)
                    self.assertFalse((d / "build" / "build.ninja").exists(), msg)


if __name__ == "__main__":
    unittest.main()

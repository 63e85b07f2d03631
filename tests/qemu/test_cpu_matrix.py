"""The semihosting test image booted with QEMU's own kernel loader (-kernel) on every processor
that this QEMU can run it on, one row per processor and machine: each row must reach the demo
kernel on that very processor (its main ID), with the kernel at the machine's RAM start +
0x8000, the MMU and data cache off, and exactly the boot messages before the report.

Machines QEMU has but that cannot take part:
  - every Cortex-M machine (lm3s*, mps2-*, mps3-*, musca-*, microbit, netduino*, stm32*,
    emcraft-sf2, ast1030-evb): no A32 instruction set;
  - virt with anything older than the Cortex-A7/A15: QEMU refuses those processors there;
  - connex, verdex: QEMU refuses to start them without a flash image, and their processors
    (PXA255, PXA270) are covered by tosa and akita/mainstone;
  - canon-a1100 (ARM946): needs the camera's ROM image; the ARM946 runs on versatilepb;
  - sx1, sx1-v1, spitz, borzoi, terrier, z2, versatileab, musicpal and the BMC boards: the same
    processor and loader as a row below, so they would add run time and nothing else.
"""
import concurrent.futures
import os
import unittest

import harness as h

GROUP = "cpu-matrix"
IMG = "semihost"

# QEMU's main ID value for each processor model, so a row proves which core it ran on.
MIDR = {
    "arm926": 0x41069265, "arm946": 0x41059461, "arm1026": 0x4106a262,
    "arm1136": 0x4117b363, "arm1136-r2": 0x4107b362, "arm1176": 0x410fb767,
    "arm11mpcore": 0x410fb022, "cortex-a7": 0x410fc075, "cortex-a8": 0x410fc080,
    "cortex-a9": 0x410fc090, "cortex-a15": 0x414fc0f0, "sa1110": 0x6901b119,
    "pxa255": 0x69052d00, "pxa270-a1": 0x69054111, "pxa270-c0": 0x69054114,
    "pxa270-c5": 0x69054117, "ti925t": 0x54029252,
}

# name, machine, -cpu (None: the machine's own), processor, RAM start, boot data, entry mode.
# Boot data: what QEMU's loader hands over, "dtb" (its own tree) or "atags" (a tag list).
ROWS = [
    # ARMv5: ARM926EJ-S, ARM946E-S (protection unit), ARM1026EJ-S; RAM at 0
    ("versatilepb-arm926", "versatilepb", None, "arm926", 0x00000000, "atags", "svc"),
    ("versatilepb-arm946", "versatilepb", "arm946", "arm946", 0x00000000, "atags", "svc"),
    ("integratorcp-arm1026", "integratorcp", "arm1026", "arm1026", 0x00000000, "atags", "svc"),
    ("imx25-pdk-arm926", "imx25-pdk", None, "arm926", 0x80000000, "atags", "svc"),
    ("palmetto-bmc-arm926", "palmetto-bmc", None, "arm926", 0x40000000, "atags", "svc"),
    # TI925T (OMAP1), ARMv4T
    ("cheetah-ti925t", "cheetah", None, "ti925t", 0x10000000, "atags", "svc"),
    # StrongARM SA-1110 (ARMv4 without Thumb: every BX of the image is rewritten as MOV PC)
    ("collie-sa1110", "collie", None, "sa1110", 0xc0000000, "atags", "svc"),
    # XScale (Intel implementer, ARMv5TE): PXA255 and PXA270 steppings
    ("tosa-pxa255", "tosa", None, "pxa255", 0xa0000000, "atags", "svc"),
    ("akita-pxa270", "akita", None, "pxa270-c0", 0xa0000000, "atags", "svc"),
    ("mainstone-pxa270", "mainstone", None, "pxa270-c5", 0xa0000000, "atags", "svc"),
    # ARM11 (ARMv6 part 0xB..): ARM1136 r0/r1, ARM1176, ARM11 MPCore (CPUID scheme)
    ("realview-eb-arm1136", "realview-eb", "arm1136", "arm1136", 0x00000000, "atags", "svc"),
    ("kzm-arm1136", "kzm", None, "arm1136", 0x80000000, "atags", "svc"),
    ("n800-arm1136-r2", "n800", None, "arm1136-r2", 0x80000000, "atags", "svc"),
    ("realview-eb-arm1176", "realview-eb", "arm1176", "arm1176", 0x00000000, "atags", "svc"),
    ("versatilepb-arm1176", "versatilepb", "arm1176", "arm1176", 0x00000000, "atags", "svc"),
    # ARM1176 with the Security Extensions (CPUID scheme, no ISB instruction)
    ("raspi0-arm1176", "raspi0", None, "arm1176", 0x00000000, "atags", "svc"),
    ("realview-eb-mpcore", "realview-eb-mpcore", None, "arm11mpcore", 0x00000000, "atags", "svc"),
    # ARMv7-A
    ("realview-pb-a8", "realview-pb-a8", None, "cortex-a8", 0x70000000, "atags", "svc"),
    ("integratorcp-cortex-a8", "integratorcp", "cortex-a8", "cortex-a8", 0x00000000, "atags",
     "svc"),
    ("cubieboard-cortex-a8", "cubieboard", None, "cortex-a8", 0x40000000, "atags", "svc"),
    ("vexpress-a9", "vexpress-a9", "cortex-a9", "cortex-a9", 0x60000000, "atags", "svc"),
    ("sabrelite-cortex-a9", "sabrelite", None, "cortex-a9", 0x10000000, "atags", "svc"),
    ("highbank-cortex-a9", "highbank", None, "cortex-a9", 0x00000000, "atags", "svc"),
    ("vexpress-a15", "vexpress-a15", "cortex-a15", "cortex-a15", 0x80000000, "atags", "svc"),
    ("vexpress-a15-cortex-a7", "vexpress-a15", "cortex-a7", "cortex-a7", 0x80000000, "atags",
     "svc"),
    ("raspi2b-cortex-a7", "raspi2b", None, "cortex-a7", 0x00000000, "atags", "svc"),
    ("virt-cortex-a15", "virt", "cortex-a15", "cortex-a15", 0x40000000, "dtb", "svc"),
    ("virt-cortex-a7", "virt", "cortex-a7", "cortex-a7", 0x40000000, "dtb", "svc"),
    # Boards whose loader enters the kernel in HYP mode (the core has the virtualization
    # extensions and the board enables them): the kernel must be entered in HYP mode too.
    ("integratorcp-cortex-a15-hyp", "integratorcp", "cortex-a15", "cortex-a15", 0x00000000,
     "atags", "hyp"),
    ("mcimx7d-sabre-cortex-a7-hyp", "mcimx7d-sabre", None, "cortex-a7", 0x80000000, "atags",
     "hyp"),
]

def boot(row):
    name, machine, cpu, _, _, _, _ = row
    args = ["-M", machine] + (["-cpu", cpu] if cpu else [])
    # Boards with sound get a silent back end, so no run depends on the host's audio.
    args += ["-audiodev", "none,id=n", "-kernel", h.image(IMG)]
    return h.run_qemu(GROUP, name, args, timeout=30)


def boot_all(rows):
    """Boots every row, several at a time (each run is one single-threaded QEMU)."""
    workers = max(1, min(8, (os.cpu_count() or 2) // 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(boot, rows))


class CpuMatrix(unittest.TestCase):
    def check(self, rows):
        for row, run in zip(rows, boot_all(rows)):
            name, _, _, cpu, ram_start, boot_data, mode = row
            with self.subTest(name):
                rep = h.assert_kernel_entry(
                    self, run, entry=ram_start + h.KERNEL_OFFSET, mode=mode,
                    dtb="valid" if boot_data == "dtb" else "none",
                    atags="valid" if boot_data == "atags" else "none")
                self.assertEqual(rep.num("midr"), MIDR[cpu], run.describe())
                self.assertEqual(run.console.split(h.PREFIX, 1)[0], h.BOOT_MESSAGES,
                                 run.describe())

    def test_processors(self):
        self.check(ROWS)


if __name__ == "__main__":
    unittest.main()

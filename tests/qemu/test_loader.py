"""Boots with QEMU's own kernel loader (-kernel) on the virt machine."""
import unittest

import harness as h

GROUP = "loader"


class QemuLoader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # What QEMU's loader hands a kernel, learnt from the bare demo kernel: the image must
        # pass the same machine type and tree on.
        bare = h.BUILD / "demo_kernel" / "demo_kernel.bin"
        run = h.run_qemu(GROUP, "bare-demo-kernel", h.virt() + ["-kernel", bare], timeout=30)
        rep = h.parse_report(run.console)
        if rep.verdict != "PASS":
            raise AssertionError("the bare demo kernel does not pass:\n" + run.describe())
        cls.qemu_r1, cls.qemu_r2 = rep.num("r1"), rep.num("r2")

    def test_boot(self):
        # image, CPU, machine options, mode the kernel is entered in
        cases = [
            ("orvek", "cortex-a15", "virt", "svc"),
            ("orvek", "cortex-a7", "virt", "svc"),
            ("semihost", "cortex-a15", "virt", "svc"),
            ("semihost", "cortex-a7", "virt", "svc"),
            # QEMU enters the image in HYP mode; so must the image enter the kernel.
            ("orvek", "cortex-a15", "virt,virtualization=on", "hyp"),
            ("semihost", "cortex-a7", "virt,virtualization=on", "hyp"),
        ]
        for img, cpu, machine, mode in cases:
            name = f"{img}-{cpu}-{machine.replace(',', '-').replace('=', '-')}"
            with self.subTest(name):
                run = h.run_qemu(GROUP, name, h.virt(cpu, machine) + ["-kernel", h.image(img)],
                                 timeout=30)
                h.assert_kernel_entry(self, run, entry=h.RAM_START + h.KERNEL_OFFSET,
                                      r1=self.qemu_r1, r2=self.qemu_r2, mode=mode)
                before_report = run.console.split(h.PREFIX, 1)[0]
                # The shipped image's output drives nothing; the test image's goes to the
                # semihosting console, exactly the two messages of a successful boot.
                expected = h.BOOT_MESSAGES if img == "semihost" else ""
                self.assertEqual(before_report, expected, run.describe())


if __name__ == "__main__":
    unittest.main()

"""The HYP-mode stub of the image, run under QEMU, which starts the guest in HYP mode with the
virtualization extensions on.

QEMU's loader puts the semihosting test image in RAM and starts a shim of our own in HYP mode;
the shim calls the image's prepare_hyp_mode, hvc_set_vector_base and hvc_jump at their run-time
addresses, from HYP and from supervisor mode, and prints what it reads back (see hyp_shim.S for
the sequence). One run per processor: cortex-a15, which has no GIC system-register interface,
and max with a GICv3, which has one; the image lies at a different address in each."""
import re
import subprocess
import unittest

import harness as h

GROUP = "hyp_stub"
IMG = "semihost"
SHIM_SOURCE = h.HERE / "hyp_shim.S"
HVC = 0xe1400070  # HVC #0, A32
EC_HVC = 0x12  # HSR exception class of an HVC executed in a lower mode
MODE_SVC, MODE_HYP = 0x13, 0x1a
SCTLR_SET, SCTLR_CLEAR = 0x20, 0x180180  # CP15BEN; ITD, SED, WXN, UWXN

# The lines the shim prints, in order, when every step returned where it should. A trap or an
# exception line anywhere else means an HVC went where it must not.
SEQUENCE = ["start", "prepare", "svc", "unknown", "set-image", "jump", "jump-back", "jump",
            "jump-thumb-back", "set-shim", "trap", "prepare-svc", "trap", "done"]

# The registers prepare_hyp_mode sets, which the shim seeds first.
HYP_REGISTERS = ("hcr", "hcptr", "hstr", "hsctlr", "hdcr", "vpidr", "vmpidr")

# name, CPU, machine, image load address, GIC system registers
ROWS = [
    ("cortex-a15", "cortex-a15", "virt,virtualization=on", 0x44000000, False),
    ("max-gicv3", "max", "virt,virtualization=on,gic-version=3", 0x41001000, True),
]


def parse(text):
    """The shim's lines as (name, {key: int}) in order; "done" and the like have no fields."""
    lines = []
    for raw in text.splitlines():
        words = raw.split()
        if not words:
            continue
        name, fields = words[0], {}
        for w in words[1:]:
            key, _, value = w.partition("=")
            fields[key] = int(value, 16) if re.fullmatch(r"[0-9a-f]{8}", value) else value
        lines.append((name, fields))
    return lines


class HypStub(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sym = h.symbols(IMG)
        # Where an exception return after hvc_jump's HVC lands: the instruction after it.
        base = cls.sym["hvc_jump"]
        words = [h.image_word(IMG, base + 4 * i) for i in range(8)]
        cls.after_jump_hvc = base + 4 * words.index(HVC) + 4

    def boot(self, name, cpu, machine, load_addr, gic):
        d = h.out_dir(GROUP)
        obj, shim = d / f"{name}.shim.o", d / f"{name}.shim.bin"
        s = self.sym
        subprocess.run([h.AS, "-march=armv7-a", "-o", str(obj),
                        f"--defsym=PREPARE={load_addr + s['prepare_hyp_mode']}",
                        f"--defsym=SET_VECTOR_BASE={load_addr + s['hvc_set_vector_base']}",
                        f"--defsym=JUMP={load_addr + s['hvc_jump']}",
                        f"--defsym=HYP_VECTOR_TABLE={load_addr + s['hyp_vector_table']}",
                        f"--defsym=GIC={int(gic)}", str(SHIM_SOURCE)], check=True, timeout=30)
        subprocess.run([h.OBJCOPY, "-O", "binary", str(obj), str(shim)], check=True, timeout=30)
        nm = subprocess.run([h.NM, str(obj)], check=True, capture_output=True, text=True,
                            timeout=30).stdout
        shim_table = h.SHIM_ADDR + int(re.search(r"^([0-9a-f]+) t shim_hyp_vectors$", nm,
                                                 re.M).group(1), 16)
        log = d / f"{name}.int"
        args = h.virt(cpu, machine) + [
            "-device", f"loader,file={h.image(IMG)},addr={load_addr:#x},force-raw=on",
            "-device", f"loader,file={shim},addr={h.SHIM_ADDR:#x},force-raw=on",
            "-device", f"loader,addr={h.SHIM_ADDR:#x},cpu-num=0",
            "-d", "int,in_asm", "-D", str(log)]
        run = h.run_qemu(GROUP, name, args, timeout=30)
        run.files["log"] = log
        return run, shim_table

    def check_row(self, name, cpu, machine, load_addr, gic):
        run, shim_table = self.boot(name, cpu, machine, load_addr, gic)
        msg = run.describe() + f"\n--- QEMU log: {run.files['log']}"
        lines = parse(run.console)
        self.assertEqual([n for n, _ in lines], SEQUENCE, msg)
        self.assertEqual(run.code, 0, msg)
        start, prep, svc, unknown, set_image, jump, jump_back, jump_t, jump_t_back, set_shim, \
            trap, prep_svc, trap2, _ = [f for _, f in lines]
        image_table = load_addr + self.sym["hyp_vector_table"]
        self.assertEqual(start["cpsr"] & 0x1f, MODE_HYP, msg)

        # prepare_hyp_mode in HYP mode: every register it sets, from a seeded non-zero value.
        expected = {
            "hvbar": image_table, "hcr": 0, "hcptr": 0, "hstr": 0, "hsctlr": 0,
            "hdcr": start["hdcr"] & 0x1f,
            "sctlr": (start["sctlr"] | SCTLR_SET) & ~SCTLR_CLEAR,
            "vpidr": start["midr"], "vmpidr": start["mpidr"],
        }
        self.assertEqual(start["hdcr"], 0xfe6, msg)  # HPMN 6 and every trap bit took
        for reg, value in expected.items():
            with self.subTest(name, register=reg):
                self.assertNotEqual(start[reg], value, f"{reg} was not seeded\n{msg}")
                self.assertEqual(prep[reg], value, f"{reg} after prepare_hyp_mode\n{msg}")
        self.assertEqual(prep["cpsr"] & 0x1f, MODE_HYP, msg)

        # The GIC system-register interface: handled only where ID_PFR1 reports it.
        self.assertEqual(bool(start["id_pfr1"] >> 28), gic, msg)
        if gic:
            self.assertEqual(prep["icc_hsre"] & 0x9, 0x9, msg)  # SRE, Enable
            self.assertNotEqual(start["ich_hcr"], 0, msg)
            self.assertEqual(prep["ich_hcr"], 0, msg)

        self.assertEqual(svc["cpsr"] & 0x1f, MODE_SVC, msg)
        # Function 2: the error word, r1 untouched, and (the next line being set-image, not a
        # trap of the shim's table) the vector base untouched although r1 pointed at a table.
        self.assertEqual((unknown["r0"], unknown["r1"], unknown["r1_in"]),
                         (0x0badca11, shim_table, shim_table), msg)
        self.assertEqual(set_image["r0"], 0, msg)

        # Function 1: continues in HYP mode at the address, Thumb when bit 0 is set (0x7b is
        # what only the Thumb instructions there leave), with the caller's return state.
        for line, state in ((jump, 0xa0), (jump_t, 0x7b)):
            with self.subTest(name, jump=state):
                self.assertEqual(line["state"], state, msg)
                self.assertEqual(line["cpsr"] & 0x1f, MODE_HYP, msg)
                self.assertEqual(line["elr"], load_addr + self.after_jump_hvc, msg)
                self.assertEqual(line["spsr"] & 0x1f, MODE_SVC, msg)
                self.assertEqual(line["hvbar"], image_table, msg)
        self.assertEqual((jump_back["r0"], jump_t_back["r0"]), (1, 1), msg)

        # Function 0 to the shim's table: returns 0, and the next HVC is taken at its 0x14.
        self.assertEqual(set_shim["r0"], 0, msg)
        for line in (trap, trap2):
            self.assertEqual(line["vector"], 0x14, msg)
            self.assertEqual(line["cpsr"] & 0x1f, MODE_HYP, msg)
            self.assertEqual(line["hsr"] >> 26, EC_HVC, msg)
            self.assertEqual(line["spsr"] & 0x1f, MODE_SVC, msg)
            self.assertEqual(line["hvbar"], shim_table, msg)
        self.assertEqual(trap["fn"], 0x5eed, msg)  # the shim's table re-seeded HYP mode here

        # prepare_hyp_mode in supervisor mode: SCTLR and every HYP register as they were.
        self.assertEqual(prep_svc["cpsr"] & 0x1f, MODE_SVC, msg)
        self.assertEqual(prep_svc["sctlr"], prep_svc["sctlr_before"], msg)
        self.assertNotEqual(prep_svc["sctlr"], (prep_svc["sctlr"] | SCTLR_SET) & ~SCTLR_CLEAR,
                            msg)
        self.assertEqual(trap2["sctlr"], prep_svc["sctlr_before"], msg)
        for reg in HYP_REGISTERS + (("ich_hcr", "icc_hsre") if gic else ()):
            self.assertEqual(trap2[reg], start[reg], f"{reg} after the supervisor-mode call\n"
                             f"{msg}")

    def test_rows(self):
        for row in ROWS:
            with self.subTest(row[0]):
                self.check_row(*row)


if __name__ == "__main__":
    unittest.main()

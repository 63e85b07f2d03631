"""The processor table and its cache/MMU routines, run from the built image under unicorn with
a modelled coprocessor 15, one processor model per table row."""

import copy
import struct
import unittest

import expected as X
from harness import IMAGE_CONSTANTS, R, W, Cpu, Machine, image

BASE = 0x80010000               # the image, inside the RAM window of KERNEL_DEST
KERNEL_DEST = 0x80008000        # 2 GiB + 32 KiB: section_table at 2 GiB + 16 KiB
TABLE_RAM = (0x80000000, 0x10000)
FILL = 0xA5A5A5A5               # the table area before the call: shows entries not written

# The registers every routine keeps, and values that would show any change.
KEPT = dict(r7=0xC0DE0007, r8=0x8F000000, r9=0x00120000, sp=0x7FFFFFF0)

CTR_V7_64 = 0x8444C004          # DminLine 4: 64-byte lines
V4_SCTLR_OFF = 0x00000002       # caches off, A set (the ARMv4 enable keeps it), bits 4-5 clear
V4_SCTLR_ON = 0x0000707F        # MMU and caches on
V7_SCTLR_OFF = 0x10C5007A       # CP15BEN set; TRE and A set so the enable must clear them
V7_SCTLR_ON = 0x00C5507D

# One processor per row: (row name, model). Each main ID matches its row and no row before it.
ROW_MODELS = [
    ("arm_before_arm7", Cpu(0x41560600)),                   # ARM600-style ID
    ("arm7_early_ids", Cpu(0x41007100)),                    # early ARM7 ID
    ("arm720t", Cpu(0x41807203)),                           # ARM720T
    ("arm740t", Cpu(0x41807400, protection_unit=True)),     # ARM740T
    ("arm940t_arm946e", Cpu(0x41059461, protection_unit=True)),  # ARM946E-S
    ("arm926ej_s", Cpu(0x41069265)),                        # ARM926EJ-S
    ("arm7_other", Cpu(0x66007700)),                        # ARM7-family ID, other implementer
    ("sa110_sa1100", Cpu(0x4401A119)),                      # SA-1100, no cache type register
    ("sa1110", Cpu(0x6901B119)),                            # SA-1110
    ("marvell_69x", Cpu(0x56056931, ctr=0x1D152152)),       # Marvell part 0x693
    ("marvell_v1_8xx", Cpu(0x56158131)),                    # Marvell variant 1, part 0x813
    ("marvell_v5te", Cpu(0x56456131)),                      # Marvell ARMv5TE, part 0x613
    ("fa526", Cpu(0x66015261)),                             # FA526
    ("armv4t", Cpu(0x41129201)),                            # ARM920T
    ("armv5te", Cpu(0x69052D06, ctr=0x0D172172)),           # PXA255
    ("armv5tej", Cpu(0x41069220)),                          # ARMv5TEJ, not ARM926
    ("armv6", Cpu(0x4117B363, sctlr=0x00050002)),           # ARM1136, A set
    ("armv7", Cpu(0x413FC090, sctlr=V7_SCTLR_OFF, ctr=CTR_V7_64, id_mmfr0=0x3,
                  ttbcr=0x80000035)),                       # ARMv7, VMSA, by-line clean
    ("unknown", Cpu(0x4100C000)),                           # nothing else matches
]


def fields(implementer, variant, architecture, part, revision):
    return (implementer << 24) | (variant << 20) | (architecture << 16) | (part << 4) | revision


def cache_on(cpu):
    """The same processor with its caches on, for the disable routines."""
    cpu = copy.deepcopy(cpu)
    cpu.sctlr = V7_SCTLR_ON if (cpu.midr >> 16) & 0xF == 0xF else V4_SCTLR_ON
    return cpu


def cache_off(cpu):
    cpu = copy.deepcopy(cpu)
    if (cpu.midr >> 16) & 0xF not in (0x7, 0xF):
        cpu.sctlr = V4_SCTLR_OFF
    return cpu


class Run:
    """One call of an operation through the dispatcher."""

    def __init__(self, cpu, operation, kernel_dest=KERNEL_DEST, base=BASE, start=0, end=0,
                 ram=(TABLE_RAM,), image_size=None):
        self.cpu_before = copy.deepcopy(cpu)
        self.m = Machine(copy.deepcopy(cpu), base, ram=ram, image_size=image_size)
        self.table = X.section_table_base(kernel_dest)
        self.m.uc.mem_write(self.table, FILL.to_bytes(4, "little") * 4096)
        self.kept = dict(KEPT, r4=kernel_dest)
        self.m.call(operation, r0=start, r1=end, **self.kept)

    def row(self):
        img = image()
        slots = self.m.slots
        if not slots:
            return None
        return img.row_at(slots[0] - self.m.base)

    def routine(self):
        """The first routine entered after the dispatcher left the table."""
        names = [n for n in self.m.entered
                 if n not in ("enable_caches", "disable_caches", "clean_caches",
                              "dispatch_by_cpu_id", "cpu_cache_table")]
        return names[0] if names else None


class Checks(unittest.TestCase):
    def check_common(self, run, operation=None):
        m = run.m
        for name, value in run.kept.items():
            self.assertEqual(m.reg(name), value, "%s not preserved" % name)
        outside = [(hex(a), n) for a, n in m.writes
                   if not (run.table <= a and a + n <= run.table + X.TABLE_SIZE)]
        self.assertEqual(outside, [], "writes outside section_table")
        self.assertEqual(m.ops[:1], [R("MIDR")], "the lookup reads MIDR first")
        self.assertEqual(m.ops.count(R("MIDR")), 1)

    def check_table(self, run, flags):
        m = run.m
        code = m.base + image().sym("build_section_table")
        want = X.section_table(m.reg("r4"), flags, code)
        got = m.words(run.table, 4096)
        bad = [(i, hex(g), hex(w)) for i, (g, w) in enumerate(zip(got, want)) if g != w]
        self.assertEqual(bad[:8], [], "section_table entries (index, got, expected)")

    def check_no_writes(self, run):
        self.assertEqual(run.m.writes, [], "memory written")


class RowTable(Checks):
    """Every row, every operation, through the dispatcher."""

    def run_row(self, row, cpu, operation, deferred):
        variant = X.ROWS[row][X.OPERATIONS.index(operation)]
        start, end = KERNEL_DEST + 0x10, KERNEL_DEST + 0x150
        kd = KERNEL_DEST | (1 if deferred else 0)
        cpu = cache_on(cpu) if operation == "disable_caches" else cache_off(cpu)
        run = Run(cpu, operation, kernel_dest=kd, start=start, end=end)
        self.assertEqual(run.row(), (row, X.SLOT_OFFSET[operation]), "row and slot reached")
        prefix = operation.replace("_caches", "")
        self.assertEqual(run.routine(), variant and "%s_caches_%s" % (prefix, variant))
        if operation == "enable_caches":
            want = X.enable(variant, run.cpu_before, kd)
        elif operation == "disable_caches":
            want = X.disable(variant, run.cpu_before)
        else:
            want = X.clean(variant, run.cpu_before, start, end, deferred)
        self.assertEqual(run.m.ops[1:], want, "CP15 sequence of %s" % run.routine())
        self.check_common(run, operation)
        if operation == "enable_caches" and variant in X.MMU_VARIANTS:
            self.check_table(run, X.RAM_FLAGS[variant])
        else:
            self.check_no_writes(run)
        return run

    def test_rows(self):
        # Every row of the table has its expectations and its model, so a new row cannot go
        # untested; the models come in table order, so none can hide behind an earlier row.
        rows = image().rows()
        self.assertEqual(sorted(X.ROWS), sorted(rows))
        self.assertEqual([row for row, _ in ROW_MODELS], sorted(rows, key=rows.get))
        for row, cpu in ROW_MODELS:
            for operation in X.OPERATIONS:
                for deferred in ((False,) if operation == "enable_caches" else (False, True)):
                    with self.subTest(row=row, midr=hex(cpu.midr), op=operation,
                                      deferred=deferred):
                        self.run_row(row, cpu, operation, deferred)

    def test_unknown_id_does_nothing(self):
        for midr in (0x4100C000, 0x51041000, 0x00000000, 0x69030000):
            for operation in X.OPERATIONS:
                with self.subTest(midr=hex(midr), op=operation):
                    run = Run(Cpu(midr, sctlr=0x1234), operation,
                              start=KERNEL_DEST, end=KERNEL_DEST + 0x100)
                    self.assertEqual(run.row(), ("unknown", X.SLOT_OFFSET[operation]))
                    self.assertEqual(run.m.ops, [R("MIDR")])
                    self.assertEqual(run.m.cpu.sctlr, 0x1234)
                    self.check_common(run, operation)
                    self.check_no_writes(run)
                    # Only the lookup's own instructions and the return slot ran.
                    self.assertIsNone(run.routine())


class Lookup(Checks):
    CASES = [
        (fields(0x41, 0, 0xF, 0xC07, 5), "armv7"),
        (fields(0x41, 0, 6, 0x926, 5), "arm926ej_s"),
        (fields(0x41, 0, 7, 0xB36, 2), "armv6"),
        (fields(0x41, 1, 2, 0x920, 0), "armv4t"),
        (fields(0x69, 0, 5, 0x411, 4), "armv5te"),
        (fields(0x41, 8, 0, 0x720, 3), "arm720t"),
        (fields(0x44, 0, 1, 0xA11, 1), "sa110_sa1100"),
        (fields(0x66, 0, 1, 0x526, 1), "fa526"),
        (fields(0x41, 0, 0, 0x770, 0), "arm7_other"),
        (fields(0x41, 5, 6, 0x061, 0), "arm_before_arm7"),
        (fields(0x41, 0, 0, 0x710, 0), "arm7_early_ids"),
    ]

    def test_lookup(self):
        for midr, row in self.CASES:
            with self.subTest(midr=hex(midr), row=row):
                # The deferred clean is the cheapest way through the dispatcher.
                run = Run(Cpu(midr, sctlr=0x00C50078, ctr=CTR_V7_64), "clean_caches",
                          kernel_dest=KERNEL_DEST | 1, start=KERNEL_DEST,
                          end=KERNEL_DEST + 64)
                self.assertEqual(run.row(), (row, X.SLOT_OFFSET["clean_caches"]))

    def test_table_searched_on_every_call(self):
        m = Machine(Cpu(0x4401A111), BASE, ram=(TABLE_RAM,))
        m.call("disable_caches", r4=KERNEL_DEST)
        m.cpu.midr = 0x4107B362
        m.call("disable_caches", r4=KERNEL_DEST)
        self.assertEqual([image().row_at(s - m.base)[0] for s in m.slots],
                         ["sa110_sa1100", "armv6"])


class SectionTable(Checks):
    """The translation table: the RAM window around the table, the running code's two sections,
    and the ends of the address space."""

    def enable(self, cpu, kernel_dest=KERNEL_DEST, base=BASE, ram=(TABLE_RAM,)):
        run = Run(cpu, "enable_caches", kernel_dest=kernel_dest, base=base, ram=ram)
        self.check_common(run, "enable_caches")
        return run

    def test_code_inside_ram(self):
        for cpu, flags in ((cache_off(ROW_MODELS[7][1]), 0xC1E),
                           (copy.deepcopy(ROW_MODELS[17][1]), 0xC0E)):
            with self.subTest(midr=hex(cpu.midr)):
                run = self.enable(cpu)
                self.assertEqual(run.table, 0x80004000)
                e = run.m.words(run.table, 4096)
                self.assertEqual(e[0x800], 0x80000000 | flags)
                self.assertEqual(e[0x8FF], 0x8FF00000 | flags)
                self.assertEqual(e[0x900], 0x90000000 | 0xC12)
                self.assertEqual(e[0], 0xC12)
                self.assertEqual(sum(1 for x in e if x & 0xFFF == flags), 256)
                self.check_table(run, flags & 0xFF)

    def test_code_outside_ram(self):
        for cpu, flags in ((cache_off(ROW_MODELS[7][1]), 0xC1E),
                           (copy.deepcopy(ROW_MODELS[17][1]), 0xC0E)):
            with self.subTest(midr=hex(cpu.midr)):
                run = self.enable(cpu, base=0x00100000)
                e = run.m.words(run.table, 4096)
                self.assertEqual(e[1], 0x00100000 | flags)
                self.assertEqual(e[2], 0x00200000 | flags)
                self.assertEqual(e[3], 0x00300000 | 0xC12)
                self.assertEqual(e[0], 0xC12)
                self.check_table(run, flags & 0xFF)

    def test_window_base_inside_a_megabyte(self):
        # Table at 2 GiB + 272 KiB: window from 2 GiB + 256 KiB, so section 0x800 is not RAM
        # and 0x900 (below the window's end) is.
        run = self.enable(cache_off(ROW_MODELS[7][1]), kernel_dest=0x80048000, base=0x00100000,
                           ram=((0x80040000, 0x10000),))
        e = run.m.words(run.table, 4096)
        self.assertEqual(run.table, 0x80044000)
        self.assertEqual(e[0x800], 0x80000C12)
        self.assertEqual(e[0x801], 0x80100C1E)
        self.assertEqual(e[0x900], 0x90000C1E)
        self.assertEqual(e[0x901], 0x90100C12)
        self.check_table(run, 0x1E)

    def test_window_end_wraps(self):
        # The window's end is taken in 32-bit arithmetic: from 0xF8000000 it wraps to
        # 0x08000000, and no section counts as RAM except the running code's two.
        run = self.enable(cache_off(ROW_MODELS[7][1]), kernel_dest=0xF8008000,
                          base=0x00100000, ram=((0xF8000000, 0x10000),))
        e = run.m.words(run.table, 4096)
        self.assertEqual(e[0xF80], 0xF8000C12)
        self.assertEqual(e[0x000], 0x00000C12)
        self.check_table(run, 0x1E)

    def test_next_section_wraps_at_top(self):
        # Code in the last megabyte: "the entry after it" is entry 0.
        run = Run(cache_off(ROW_MODELS[7][1]), "enable_caches", base=0xFFF00000,
                  image_size=0x10000)
        self.check_common(run, "enable_caches")
        e = run.m.words(run.table, 4096)
        self.assertEqual(e[0xFFF], 0xFFF00C1E)
        self.assertEqual(e[0], 0x00000C1E)
        self.check_table(run, 0x1E)

    def test_armv7_without_vmsa(self):
        for m_bit in (0, 1):
            with self.subTest(m_bit=m_bit):
                cpu = Cpu(0x410FC050, sctlr=V7_SCTLR_OFF | m_bit, ctr=CTR_V7_64, id_mmfr0=0x0)
                run = self.enable(cpu)
                names = {op[1] if op[0] == "read" else op[0] for op in run.m.ops}
                for reg in ("TTBR0", "TTBCR", "DACR", "TLBIALL"):
                    self.assertNotIn(reg, names)
                self.assertEqual(run.m.ops[1:], X.enable("v7", run.cpu_before, KERNEL_DEST))
                self.assertEqual(run.m.cpu.sctlr & 1, m_bit, "M keeps its value")
                self.assertEqual(run.m.cpu.sctlr & 0x5004, 0x5004, "I, RR, C on")
                self.check_no_writes(run)


class ArmV7(Checks):
    """The ARMv7 variants beyond the row table's model."""

    def v7(self, **kw):
        kw.setdefault("sctlr", V7_SCTLR_OFF)
        kw.setdefault("ctr", CTR_V7_64)
        kw.setdefault("id_mmfr0", 0x3)
        return Cpu(0x412FC0F1, **kw)

    def clean(self, cpu, start, end, deferred=False):
        kd = KERNEL_DEST | (1 if deferred else 0)
        run = Run(cpu, "clean_caches", kernel_dest=kd, start=start, end=end)
        self.check_common(run, "clean_caches")
        self.check_no_writes(run)
        return run

    def lines(self, run):
        return [v for op, v in run.m.ops if op == "DCCIMVAC"]

    def test_clean_by_line(self):
        cases = [
            (CTR_V7_64, 0x80001010, 0x80001050, [0x80001000, 0x80001040]),
            (CTR_V7_64, 0x7FFFFFC0, 0x80000040, [0x7FFFFFC0, 0x80000000]),
            # The highest line of the address space ends the walk.
            (CTR_V7_64, 0xFFFFFF81, 0xFFFFFFF0, [0xFFFFFF80, 0xFFFFFFC0]),
            # An end of 0 is the top of memory, not an empty range.
            (CTR_V7_64, 0xFFFFFF81, 0x00000000, [0xFFFFFF80, 0xFFFFFFC0]),
            # 32-byte lines.
            (0x8433C003, 0x80001010, 0x80001050, [0x80001000, 0x80001020, 0x80001040]),
            (CTR_V7_64, 0x80001000, 0x80001001, [0x80001000]),
        ]
        for ctr, start, end, lines in cases:
            with self.subTest(start=hex(start), end=hex(end), ctr=hex(ctr)):
                cpu = self.v7(ctr=ctr)
                run = self.clean(cpu, start, end)
                self.assertEqual(self.lines(run), lines)
                self.assertEqual(run.m.ops[1:], X.clean("v7", cpu, start, end, False))

    def test_clean_whole_cache(self):
        cpu = self.v7(id_mmfr1=0x00020000)
        run = self.clean(cpu, 0x80001010, 0x80009050)
        self.assertEqual(run.m.ops[1:], X.clean("v7", cpu, 0, 0, False))
        self.assertIn(W("clean+invalidate D"), run.m.ops)
        self.assertEqual(self.lines(run), [])

    def test_clean_deferred(self):
        for mmfr1 in (0, 0x00020000):
            with self.subTest(id_mmfr1=hex(mmfr1)):
                run = self.clean(self.v7(id_mmfr1=mmfr1), 0x80001010, 0x80001050,
                                 deferred=True)
                self.assertEqual(run.m.ops, [R("MIDR"), R("SCTLR"), W("CP15DSB"), W("ICIALLU"),
                                             W("CP15DSB"), W("CP15ISB")])

    # With CP15BEN off, the routines set it with one SCTLR write followed by the CP15 barrier
    # it enables (ARM11 MPCore shares the row and has no ISB instruction).
    def test_enable_with_cp15_barriers_off(self):
        cpu = self.v7(sctlr=V7_SCTLR_OFF & ~X.CP15BEN)
        run = Run(cpu, "enable_caches")
        self.check_common(run, "enable_caches")
        self.assertEqual(run.m.ops[1:4], [R("SCTLR"), W("SCTLR", cpu.sctlr | X.CP15BEN),
                                          W("CP15ISB")])
        self.assertEqual(run.m.ops[1:], X.enable("v7", cpu, KERNEL_DEST))

    def test_clean_with_cp15_barriers_off(self):
        cpu = self.v7(sctlr=V7_SCTLR_OFF & ~X.CP15BEN)
        run = self.clean(cpu, 0x80001010, 0x80001050)
        self.assertEqual(run.m.ops[1:], X.clean("v7", cpu, 0x80001010, 0x80001050, False))

    def test_cp15_barriers_turned_on(self):
        # What holds either way: CP15BEN is set by one SCTLR write before any CP15 barrier.
        for operation in ("enable_caches", "clean_caches"):
            with self.subTest(op=operation):
                cpu = self.v7(sctlr=V7_SCTLR_OFF & ~X.CP15BEN)
                run = Run(cpu, operation, start=0x80001010, end=0x80001050)
                ops = run.m.ops
                self.assertEqual(ops[1:3], [R("SCTLR"), W("SCTLR", cpu.sctlr | X.CP15BEN)])
                self.assertTrue(run.m.cpu.sctlr & X.CP15BEN)


class CleanV4(Checks):
    """clean_caches_v4 writes the data cache back by reading its own code."""

    CASES = [
        # (cache type register, expected size, expected step)
        (None, 0x10000, 32),                                    # CTR reads as MIDR
        ((5 << 18) | (1 << 14) | (2 << 12) | 0x1D010000, 0xC000, 32),
        ((3 << 18) | (1 << 12) | (2 << 6) | 0x3 | 0x0D000000, 0x2000, 16),
    ]

    def test_sizes(self):
        img = image()
        lo, hi = img.extent("clean_caches_v4")
        for ctr, size, step in self.CASES:
            with self.subTest(ctr=ctr and hex(ctr)):
                cpu = Cpu(0x4401A111, ctr=ctr)
                self.assertEqual(X.v4_clean_geometry(cpu), (size, step))
                run = Run(cpu, "clean_caches")
                self.check_common(run, "clean_caches")
                self.check_no_writes(run)
                reads = [a for pc, a in run.m.reads if BASE + lo <= pc < BASE + hi]
                self.assertTrue(reads)
                first = reads[0]
                self.assertEqual(first % 64, 0)
                self.assertIn(first, {(BASE + a) & ~63 for a in range(lo, hi, 4)},
                              "starts at the running code, rounded down to 64")
                self.assertEqual(reads, list(range(first, first + size, step)))

    def test_deferred_reads_nothing(self):
        run = Run(Cpu(0x4401A111), "clean_caches", kernel_dest=KERNEL_DEST | 1)
        lo, hi = image().extent("clean_caches_v4")
        self.assertEqual(run.m.ops, [R("MIDR")])
        self.assertEqual([a for pc, a in run.m.reads if BASE + lo <= pc < BASE + hi], [])


class PrepareHypOutsideHyp(Checks):
    """The HYP stub's preparation outside HYP mode (HYP mode itself: QEMU only)."""

    def test_non_hyp_modes_change_nothing(self):
        from unicorn import arm_const as A
        for mode in (0x10, 0x11, 0x12, 0x13, 0x17, 0x1B, 0x1F):
            with self.subTest(mode=hex(mode)):
                m = Machine(Cpu(0x412FC0F1, sctlr=V7_SCTLR_OFF), BASE)
                cpsr = 0x600000C0 | mode
                m.uc.reg_write(A.UC_ARM_REG_CPSR, cpsr)
                regs = dict(r4=0x44, r5=0x55, r6=0x66, r7=0x77, r8=0x88, r9=0x99, r10=0xAA,
                            r11=0xBB, sp=0x7FFFFFF0)
                m.call("prepare_hyp_mode", **regs)
                self.assertEqual(m.ops, [])
                self.assertEqual(m.writes, [])
                self.assertEqual(m.reg("cpsr") & 0x1FF, cpsr & 0x1FF)
                for name, value in regs.items():
                    self.assertEqual(m.reg(name), value)


class MoveDecision(unittest.TestCase):
    """The start-up sequence's choice at overlap_check: run in place, or copy the image above
    the kernel's end first. The build's alignment never puts the kernel exactly on either
    boundary, so each case enters the routine with the kernel destination and the payload
    size set to the exact values (the size patched into payload_size_word). Before a copy the
    routine asks check_move_destination about the boot data: a tag list, mapped for it."""

    HEADROOM = IMAGE_CONSTANTS["ORVEK_HEAP_SIZE"] + X.TABLE_SIZE  # the heap, then the section table
    SVC_MASKED = 0x600001D3
    HEAP_SIZE = 0x10000               # above stack_top: what the copy takes with it
    STACK_SIZE = 0x1000               # below stack_top: what the check may write
    BOOT_DATA = 0x48000000
    IN_THE_WAY = b"Initial RAM disk overlaps the boot image's move destination"

    # name, image address, kernel destination, payload size, moves. The destination and the
    # size are functions of (stack_top, fixup_and_decompress, payload size), run-time values.
    CASES = [
        ("kernel_at_heap_end_plus_16k", 0x40200000,
         lambda st, fx, size: st + 0x14000, lambda st, fx, size: size, False),
        ("kernel_4_bytes_lower", 0x40200000,
         lambda st, fx, size: st + 0x14000 - 4, lambda st, fx, size: size, True),
        ("deferred_bit_at_heap_end_plus_16k", 0x40200000,
         lambda st, fx, size: (st + 0x14000) | 1, lambda st, fx, size: size, False),
        ("kernel_ends_at_fixup", 0x40200000,
         lambda st, fx, size: 0x40008000, lambda st, fx, size: fx - 0x40008000, False),
        ("kernel_ends_1_byte_past_fixup", 0x40200000,
         lambda st, fx, size: 0x40008000, lambda st, fx, size: fx - 0x40008000 + 1, True),
        # The deferred bit takes no part in the comparisons, but the move's destination is
        # computed from kernel_dest as held.
        ("deferred_bit_kernel_ends_at_fixup", 0x40200000,
         lambda st, fx, size: 0x40008001, lambda st, fx, size: fx - 0x40008000, False),
        ("deferred_bit_kernel_ends_1_byte_past_fixup", 0x40200000,
         lambda st, fx, size: 0x40008001, lambda st, fx, size: fx - 0x40008000 + 1, True),
        # Unsigned: a kernel above 2 GiB with the image just below it is far enough above.
        ("kernel_above_2g_image_below", 0x7FD00000,
         lambda st, fx, size: 0x80008000, lambda st, fx, size: size, False),
        ("kernel_ends_below_2g_code_above", 0x7FFFF000,
         lambda st, fx, size: 0x7F008000, lambda st, fx, size: size, False),
    ]

    # name, ATAG_INITRD2 {start, size} as functions of (copy's start, copy's heap end), whether
    # the copy is made. The copy spans [start, heap end): one byte more on either side halts.
    IN_THE_WAY_CASES = [
        ("initrd_ends_at_the_copy", lambda lo, hi: (lo - 0x1000, 0x1000), True),
        ("initrd_ends_1_byte_into_the_copy", lambda lo, hi: (lo - 0x1000, 0x1001), False),
        ("initrd_starts_at_the_copys_heap_end", lambda lo, hi: (hi, 0x1000), True),
        ("initrd_starts_1_byte_below_it", lambda lo, hi: (hi - 1, 0x1000), False),
    ]

    def test_cases(self):
        img = image()
        for name, base, dest_of, size_of, moves in self.CASES:
            with self.subTest(name):
                self.one(img, base, dest_of, size_of, "copy" if moves else "in place")

    def test_boot_data_in_the_move_destination(self):
        img = image()
        _, base, dest_of, size_of, _ = self.CASES[1]        # kernel_4_bytes_lower: a copy
        for name, initrd_of, copies in self.IN_THE_WAY_CASES:
            with self.subTest(name):
                self.one(img, base, dest_of, size_of, "copy" if copies else "halt", initrd_of)

    def one(self, img, base, dest_of, size_of, outcome, initrd_of=None):
        from unicorn import arm_const as A
        st = base + img.sym("stack_top")
        fixup = base + img.sym("fixup_and_decompress")
        size_word = base + img.sym("payload_size_word")
        real_size = int.from_bytes(img.flat[img.sym("payload_size_word"):][:4], "little")
        kernel_dest, size = dest_of(st, fixup, real_size), size_of(st, fixup, real_size)
        source = (base + img.sym("overlap_check")) & ~31
        length = (base + img.sym("__file_end") - source + 31) & ~31
        destination = (kernel_dest + size + 0x900) & ~0xFF
        copy_heap_end = st + self.HEAP_SIZE - source + destination
        # Room for a copy even where none is expected, so that a wrong move shows as one.
        outside = destination >= base + img.memsz or destination + length <= base
        ram = ([(destination, length)] if outside else []) + [(self.BOOT_DATA, 0x1000)]
        m = Machine(Cpu(0x412FC0F1), base, ram=ram, stop_at=("check_move_destination",))
        m.uc.mem_write(size_word, size.to_bytes(4, "little"))
        initrd = [] if initrd_of is None else [4, 0x54420005, *initrd_of(destination,
                                                                          copy_heap_end)]
        tags = [2, 0x54410001] + initrd + [0, 0]       # ATAG_CORE, ATAG_INITRD2, the end
        m.uc.mem_write(self.BOOT_DATA, struct.pack("<%dI" % len(tags), *tags))
        before = bytes(m.uc.mem_read(source, length))
        m.uc.reg_write(A.UC_ARM_REG_SPSR, self.SVC_MASKED)
        kept = dict(r7=0xFFFFFFFF, r8=self.BOOT_DATA)
        clean = base + img.sym("clean_caches")
        halt = base + img.sym("halt_with_message")
        reached = m.run_to_first("overlap_check", (fixup, clean, halt), r4=kernel_dest, **kept)
        self.assertEqual(hex(reached),
                         hex({"copy": clean, "in place": fixup, "halt": halt}[outcome]),
                         "clean_caches after a move / fixup_and_decompress in place / a halt")
        self.assertEqual(m.reg("r4"), kernel_dest, "kernel_dest held")
        for reg, value in kept.items():
            self.assertEqual(m.reg(reg), value, reg)
        if outcome == "in place":
            self.assertEqual(m.reg("sp"), st)
            self.assertEqual(m.writes, [], "nothing written")
            self.assertNotIn("check_move_destination", m.calls)
            return
        # The check is asked about the copy from its start to its heap's end, before the copy.
        (regs, _), = m.calls["check_move_destination"]
        self.assertEqual([hex(r) for r in regs[:3]],
                         [hex(destination), hex(copy_heap_end), hex(self.BOOT_DATA)])
        on_stack = [(a, n) for a, n in m.writes if st - self.STACK_SIZE <= a < st]
        if outcome == "halt":
            message = bytes(m.uc.mem_read(m.reg("r0"), len(self.IN_THE_WAY) + 1))
            self.assertEqual(message, self.IN_THE_WAY + b"\0")
            self.assertEqual(m.writes, on_stack, "nothing written but the stack")
            return
        # The clean after the copy covers the copy up to its own stack_top.
        self.assertEqual((m.reg("r0"), m.reg("r1")), (destination, st + destination - source))
        self.assertEqual(bytes(m.uc.mem_read(destination, length)), before, "the copy")
        written = [(a, n) for a, n in m.writes
                   if not destination <= a < destination + length and (a, n) not in on_stack]
        self.assertEqual(written, [], "written outside the copy and the stack")


class UefiHandoff(Checks):
    """The hand-off entry in the modes unicorn can model: no HYP mode in unicorn 2.0.1."""

    IMAGE = 0x84000000 + 0x1000       # where the firmware loaded the image
    KERNEL_DEST = 0x80008000          # 2 MiB-aligned base + 0x8000
    TREE, TREE_SIZE = 0x83000010, 0x1234

    MODELS = [
        ("v7", Cpu(0x412FC0F1, sctlr=0x00C50078, ctr=CTR_V7_64, id_mmfr0=0x3)),
        ("v7", Cpu(0x412FC0F1, sctlr=0x00C50078, ctr=CTR_V7_64, id_mmfr0=0x3,
                   id_mmfr1=0x00020000)),
        ("v6", Cpu(0x4117B363, sctlr=0x00050078)),
        ("v5tej", Cpu(0x41069265, sctlr=0x00050078)),
        ("v4", Cpu(0x4401A111, sctlr=0x00000070)),
        ("pu_v4", Cpu(0x41059461, sctlr=0x00000078, protection_unit=True)),
        (None, Cpu(0x41007700, sctlr=0x00000070)),
    ]

    def handoff(self, cpu, mmu_on, cpsr):
        from unicorn import arm_const as A
        img = image()
        cpu = copy.deepcopy(cpu)
        cpu.sctlr = (cpu.sctlr & ~1) | (1 if mmu_on else 0)
        before = copy.deepcopy(cpu)
        m = Machine(cpu, self.IMAGE, ram=((0x80000000, 0x10000), (0x83000000, 0x2000)),
                    stop_at=("clean_caches",))
        m.uc.reg_write(A.UC_ARM_REG_CPSR, cpsr)
        cpsr = m.reg("cpsr")
        self.spsr_at_call = m.reg("spsr")
        m.call("uefi_handoff_entry", until=self.IMAGE + img.sym("fixup_and_decompress"),
               r0=self.KERNEL_DEST, r1=self.TREE, r2=self.TREE_SIZE,
               r4=0, r7=0, r8=0, r9=0, sp=0x7FFFFFF0)
        return m, before, cpsr

    def test_modes(self):
        img = image()
        for variant, cpu in self.MODELS:
            for mmu_on in (False, True):
                for cpsr in (0x200001D3, 0x8000001F, 0x00000113):  # SVC masked, SYS, SVC open
                    with self.subTest(midr=hex(cpu.midr), variant=variant, mmu_on=mmu_on,
                                      cpsr=hex(cpsr)):
                        self.one(img, variant, cpu, mmu_on, cpsr)

    def one(self, img, variant, cpu, mmu_on, cpsr):
        m, before, cpsr = self.handoff(cpu, mmu_on, cpsr)
        deferred = not mmu_on
        self.assertEqual(m.reg("r4"), self.KERNEL_DEST | (1 if deferred else 0))
        self.assertEqual(m.reg("r8"), self.TREE)
        self.assertEqual(m.reg("r7"), 0xFFFFFFFF)
        self.assertEqual(m.reg("sp"), self.IMAGE + img.sym("stack_top"))
        # Recorded after the first clean (whose compare instructions change the condition
        # flags): every bit but N, Z, C and V is the program status at the call. It is kept in
        # r9, never in an SPSR, which system mode lacks.
        self.assertEqual(m.reg("r9") & 0x0FFFFFFF, cpsr & 0x0FFFFFFF, "entry_status")
        self.assertEqual(m.reg("spsr"), self.spsr_at_call, "no SPSR written")
        self.assertEqual(m.reg("cpsr") & 0x1FF, cpsr & 0x1FF, "mode and masks kept")
        self.assertEqual(m.writes, [], "nothing written")
        calls = m.calls.get("clean_caches", [])
        self.assertEqual(len(calls), 2, "two cleans")
        (regs1, i1), (regs2, i2) = calls
        start = self.IMAGE + img.sym("dispatch_by_cpu_id")
        end_lo = self.IMAGE + img.end_of_instructions("uefi_handoff_entry")
        end_hi = self.IMAGE + img.next_code(img.end_of_instructions("uefi_handoff_entry"))
        self.assertEqual(regs1[0], start)
        # The end of the entry's instructions, or of its literal words after them.
        self.assertTrue(end_lo <= regs1[1] <= end_hi,
                        "stretch end %#x outside [%#x, %#x]" % (regs1[1], end_lo, end_hi))
        self.assertEqual(regs1[4] & 1, 0, "first clean not deferred")
        self.assertEqual((regs2[0], regs2[1]), (self.TREE, self.TREE + self.TREE_SIZE))
        self.assertEqual(regs2[4] & 1, 1 if deferred else 0)
        ops = m.ops
        self.assertEqual(ops[:i1], [], "nothing before the first clean")
        first = ops[i1:]
        # Counted over the range actually asked for (checked above), whose end may lie past a
        # cache-line boundary that end_lo does not reach.
        n1 = 1 + len(X.clean(variant, before, start, regs1[1], False))
        self.assertEqual(first[:n1], [R("MIDR")] + X.clean(variant, before, start, regs1[1],
                                                           False))
        if variant == "v7" and not (before.id_mmfr1 >> 16) & 0xF:
            self.assertEqual([v for o, v in first[:n1] if o == "DCCIMVAC"],
                             X.v7_lines(before.ctr, start, regs1[1]))
        between = ops[i1 + n1:i2]
        self.assertEqual(between, [R("SCTLR")], "the MMU state is read between the cleans")
        # The first clean left the data cache clean.
        after = copy.deepcopy(before)
        after.dirty_rounds = 0
        self.assertEqual(ops[i2:], [R("MIDR")] + X.clean(variant, after, self.TREE,
                                                         self.TREE + self.TREE_SIZE, deferred))


if __name__ == "__main__":
    unittest.main()

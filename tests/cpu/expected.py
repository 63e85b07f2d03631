"""What the processor-table routines must do, written from what each is for rather than from
the assembly: the row table, the coprocessor-15 sequence of every variant and the translation
table. Sequences are lists of harness.R / harness.W entries."""

from harness import CPU_TABLE, IMAGE_CONSTANTS, R, W

M32 = 0xFFFFFFFF

# row name -> (enable, disable, clean) variant suffixes; None: the operation does nothing.
ROWS = {
    "arm_before_arm7": (None, None, None),
    "arm7_early_ids":  (None, None, None),
    "arm720t":         ("v4", "v4", None),
    "arm740t":         ("pu_v3", "pu_v3", "v3"),
    "arm940t_arm946e": ("pu_v4", "pu_v4", "pu_v4"),
    "arm926ej_s":      ("v4", "v4", "v5tej"),
    "arm7_other":      (None, None, None),
    "sa110_sa1100":    ("v4", "v4", "v4"),
    "sa1110":          ("v4", "v4", "v4"),
    "marvell_69x":     ("v4", "v4", "v4"),
    "marvell_v1_8xx":  ("v4", "v4", "v5tej"),
    "marvell_v5te":    ("v4", "v4", "v5tej"),
    "fa526":           ("fa526", "v4", "fa526"),
    "armv4t":          ("v4", "v4", "v4"),
    "armv5te":         ("v4", "v4", "v4"),
    "armv5tej":        ("v4", "v4", "v5tej"),
    "armv6":           ("v6", "v4", "v6"),
    "armv7":           ("v7", "v7", "v7"),
    "unknown":         (None, None, None),
}
OPERATIONS = ("enable_caches", "disable_caches", "clean_caches")
SLOT_OFFSET = {"enable_caches": CPU_TABLE["CPU_SLOT_ON"],
               "disable_caches": CPU_TABLE["CPU_SLOT_OFF"],
               "clean_caches": CPU_TABLE["CPU_SLOT_CLEAN"]}

RAM_FLAGS = {"v4": 0x1E, "v6": 0x1E, "fa526": 0x1E, "v7": 0x0E}
MMU_VARIANTS = set(RAM_FLAGS)

TRE, CP15BEN = 1 << 28, 1 << 5


TABLE_SIZE = IMAGE_CONSTANTS["SECTION_TABLE_SIZE"]
WINDOW_ALIGN = IMAGE_CONSTANTS["MAPPED_RAM_ALIGN"]
WINDOW_SIZE = IMAGE_CONSTANTS["MAPPED_RAM_WINDOW"]


def section_table_base(kernel_dest):
    return ((kernel_dest & ~1) - TABLE_SIZE) & ~(TABLE_SIZE - 1) & M32


def section_table(kernel_dest, flags, code_address):
    table = section_table_base(kernel_dest)
    window_base = table & ~(WINDOW_ALIGN - 1)
    window_end = (window_base + WINDOW_SIZE) & M32
    entries = []
    for i in range(4096):
        base = i << 20
        if window_base <= base < window_end:
            entries.append(base | 0xC00 | flags)
        else:
            entries.append(base | 0xC12)
    for i in (code_address >> 20, ((code_address >> 20) + 1) & 0xFFF):
        entries[i] = (i << 20) | flags | 0x4 | 0xC00
    return entries


def mmu_on_tail(c, table):
    c |= 0xD
    return [W("TTBR0", table), W("DACR", 0xFFFFFFFF), W("SCTLR", c), R("SCTLR")]


def enable(variant, cpu, kernel_dest):
    """Sequence after the dispatcher's MIDR read. `cpu` is the model before the call."""
    s = cpu.sctlr
    table = section_table_base(kernel_dest)
    if variant is None:
        return []
    if variant == "v4":
        return ([W("CP15DSB"), W("TLBIALL"), R("SCTLR")]
                + mmu_on_tail(s | 0x5000 | 0x30, table) + [W("TLBIALL")])
    if variant == "v6":
        s6 = (s & ~0x2) | 0x400000
        return ([R("SCTLR"), W("SCTLR", s6), W("CP15DSB"), W("TLBIALL"), R("SCTLR")]
                + mmu_on_tail(s6 | 0x5000 | 0x30, table) + [W("TLBIALL")])
    if variant == "fa526":
        return ([W("invalidate I+D"), W("CP15DSB"), W("TLBIALL"), R("SCTLR")]
                + mmu_on_tail(s | 0x1000, table) + [W("TLBIALL")])
    if variant == "pu_v4":
        return [W("PU region 7 D", 0x3F), W("PU region 7 I", 0x3F),
                W("PU cacheable D", 0x80), W("PU cacheable I", 0x80), W("PU bufferable", 0x80),
                W("PU access I", 0xC000), W("PU access D", 0xC000),
                W("CP15DSB"), W("ICIALLU"), W("invalidate D"),
                R("SCTLR"), W("SCTLR", s | 0x2D | 0x1000), W("ICIALLU"), W("invalidate D")]
    if variant == "pu_v3":
        return [W("PU region 7 D", 0x3F), W("PU cacheable D", 0x80), W("PU bufferable", 0x80),
                W("PU access D", 0xC000), W("flush cache"),
                R("SCTLR"), W("SCTLR", s | 0xD), W("flush cache")]
    if variant == "v7":
        seq, s = barriers_on(s)
        vmsa = (cpu.id_mmfr0 & 0xF) != 0
        seq += [R("ID_MMFR0"), W("CP15DSB")]
        if vmsa:
            seq += [W("TLBIALL")]
        seq += [R("SCTLR")]
        c = (((s & ~TRE) | 0x5000 | 0x3C) & ~0x2) | 0x400000
        if vmsa:
            c |= 0x1
            seq += [R("TTBCR"), W("TTBR0", table), W("DACR", 0xFFFFFFFD),
                    W("TTBCR", cpu.ttbcr & ~(0x80000000 | 0x7 | 0x10))]
        return seq + [W("CP15ISB"), W("SCTLR", c), R("SCTLR"), W("CP15ISB")]
    raise ValueError(variant)


def barriers_on(s):
    """Step 1 of the ARMv7 routines: CP15BEN on if it is off, then an instruction barrier. It is
    the CP15 barrier that the bit has just enabled, not the ISB instruction: the CPUID-scheme
    row also serves ARMv6 cores (ARM11 MPCore), which have no ISB instruction."""
    if s & CP15BEN:
        return [R("SCTLR")], s
    s |= CP15BEN
    return [R("SCTLR"), W("SCTLR", s), W("CP15ISB")], s


def disable(variant, cpu):
    s = cpu.sctlr
    if variant is None:
        return []
    if variant == "v4":
        return [R("SCTLR"), W("SCTLR", s & ~0xD), W("invalidate I+D"), W("TLBIALL")]
    if variant == "v7":
        return [R("SCTLR"), W("SCTLR", s & ~0x5), W("TLBIALL"), W("BPIALL"), W("CP15DSB"),
                W("CP15ISB")]
    if variant == "pu_v4":
        return [R("SCTLR"), W("SCTLR", s & ~0xD), W("CP15DSB"), W("invalidate D"),
                W("ICIALLU")]
    if variant == "pu_v3":
        return [R("SCTLR"), W("SCTLR", s & ~0xD), W("flush cache")]
    raise ValueError(variant)


def v7_lines(ctr, start, end):
    line = 4 << ((ctr >> 16) & 0xF)
    a = start & ~(line - 1)
    last = ((end - 1) & M32) & ~(line - 1)
    lines = []
    while True:
        lines.append(a)
        if a == last:
            return lines
        a = (a + line) & M32


def clean(variant, cpu, start, end, deferred):
    if variant is None:
        return []
    if variant == "v7":
        seq, _ = barriers_on(cpu.sctlr)
        if not deferred:
            seq += [R("ID_MMFR1")]
            if (cpu.id_mmfr1 >> 16) & 0xF:
                seq += [W("clean+invalidate D")]
            else:
                seq += [R("CTR")] + [W("DCCIMVAC", a) for a in v7_lines(cpu.ctr, start, end)]
        return seq + [W("CP15DSB"), W("ICIALLU"), W("CP15DSB"), W("CP15ISB")]
    if variant == "v6":
        if deferred:
            return [W("ICIALLU"), W("CP15DSB")]
        return [W("clean+invalidate D"), W("ICIALLU"), W("clean+invalidate unified"),
                W("CP15DSB")]
    if deferred:
        return []
    if variant == "v5tej":
        return ([R("test, clean and invalidate")] * (cpu.dirty_rounds + 1)
                + [W("ICIALLU"), W("CP15DSB")])
    if variant == "v4":
        return [R("CTR"), W("ICIALLU"), W("invalidate D"), W("CP15DSB")]
    if variant == "fa526":
        return [W("clean+invalidate D"), W("ICIALLU"), W("CP15DSB")]
    if variant == "pu_v4":
        return ([W("clean+invalidate D by index", (index << 26) | (segment << 5))
                 for segment in range(7, -1, -1) for index in range(63, -1, -1)]
                + [W("ICIALLU"), W("CP15DSB")])
    if variant == "v3":
        return [W("flush cache")]
    raise ValueError(variant)


def v4_clean_geometry(cpu):
    """(size, step) of the read-through of clean_caches_v4."""
    ctr = cpu.midr if cpu.ctr is None else cpu.ctr
    if ctr == cpu.midr:
        return 0x10000, 32
    size = 0x400 << ((ctr >> 18) & 7)
    if ctr & (1 << 14):
        size = size * 3 // 2
    return size, 8 << ((ctr >> 12) & 3)

"""Runs the boot core's processor-table routines from the built flat image under unicorn.

Every coprocessor-15 access is intercepted before it executes: reads are answered from a
per-processor model, writes update it, and each access is logged by its architectural name and
skipped. Barrier instructions are logged too. Every memory write is recorded, so a test can
check that the routines touch nothing but the translation table.
"""

import os
import struct
import sys
from dataclasses import dataclass, field

from elftools.elf.elffile import ELFFile
from unicorn import (UC_ARCH_ARM, UC_HOOK_CODE, UC_HOOK_MEM_READ, UC_HOOK_MEM_WRITE,
                     UC_MODE_ARM, Uc)
from unicorn import arm_const as A

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import c_defines  # noqa: E402

BUILD_DIR = os.environ.get("ORVEK_BUILD_DIR",
                           os.path.join(os.path.dirname(__file__), "..", "..", "build"))
ELF_PATH = os.path.join(BUILD_DIR, "images", "orvek", "orvek.elf")
IMG_PATH = os.path.join(BUILD_DIR, "orvek.img")

# The processor table's row layout and the image's shared numbers, as the image is built with them.
CPU_TABLE = c_defines.read("boot/cpu/cpu_table.h")
IMAGE_CONSTANTS = c_defines.read("image/image_constants.h")
ROW_SIZE = CPU_TABLE["CPU_ROW_SIZE"]
ROW_PREFIX = "cpu_row_"         # cpu_row labels each row with its name behind this

SENTINEL = 0x40000000           # return address of every call: a page holding "b ."
SENTINEL_CODE = struct.pack("<I", 0xEAFFFFFE)

# (opc1, CRn, CRm, opc2) -> name. Encodings the protection-unit cores use differently are in
# PU_NAMES and take precedence on those models.
CP15_NAMES = {
    (0, 0, 0, 0): "MIDR", (0, 0, 0, 1): "CTR", (0, 0, 0, 5): "MPIDR",
    (0, 0, 1, 1): "ID_PFR1", (0, 0, 1, 4): "ID_MMFR0", (0, 0, 1, 5): "ID_MMFR1",
    (0, 1, 0, 0): "SCTLR", (0, 2, 0, 0): "TTBR0", (0, 2, 0, 2): "TTBCR", (0, 3, 0, 0): "DACR",
    (0, 7, 0, 0): "flush cache", (0, 7, 5, 0): "ICIALLU", (0, 7, 5, 4): "CP15ISB",
    (0, 7, 5, 6): "BPIALL", (0, 7, 6, 0): "invalidate D", (0, 7, 7, 0): "invalidate I+D",
    (0, 7, 10, 4): "CP15DSB", (0, 7, 14, 0): "clean+invalidate D", (0, 7, 14, 1): "DCCIMVAC",
    (0, 7, 14, 2): "clean+invalidate D by index", (0, 7, 14, 3): "test, clean and invalidate",
    (0, 7, 15, 0): "clean+invalidate unified", (0, 8, 7, 0): "TLBIALL",
    (4, 1, 0, 0): "HSCTLR", (4, 12, 0, 0): "HVBAR",
}
PU_NAMES = {
    (0, 2, 0, 0): "PU cacheable D", (0, 2, 0, 1): "PU cacheable I", (0, 3, 0, 0): "PU bufferable",
    (0, 5, 0, 0): "PU access D", (0, 5, 0, 1): "PU access I",
    (0, 6, 7, 0): "PU region 7 D", (0, 6, 7, 1): "PU region 7 I",
}
# Writes whose value is part of the operation; the others write a should-be-zero value.
VALUED = {"SCTLR", "TTBR0", "TTBCR", "DACR", "DCCIMVAC", "clean+invalidate D by index",
          "HSCTLR", "HVBAR"} | set(PU_NAMES.values())

BARRIERS = {0xF57FF06F: "ISB", 0xF57FF04F: "DSB", 0xF57FF05F: "DMB"}


def R(name):
    """A coprocessor read, as logged."""
    return ("read", name)


def W(name, value=None):
    """A coprocessor write (or operation), as logged."""
    return (name, value) if name in VALUED else (name, None)


@dataclass
class Cpu:
    """One processor's coprocessor-15 state."""
    midr: int
    sctlr: int = 0x00000070
    ctr: int = None             # None: the core has no cache type register (reads MIDR)
    id_mmfr0: int = 0
    id_mmfr1: int = 0
    ttbcr: int = 0
    protection_unit: bool = False
    dirty_rounds: int = 3       # test, clean and invalidate reads with Z clear before Z is set
    regs: dict = field(default_factory=dict)

    def read(self, name):
        if name == "MIDR":
            return self.midr
        if name == "CTR":
            return self.midr if self.ctr is None else self.ctr
        if name == "ID_MMFR0":
            return self.id_mmfr0
        if name == "ID_MMFR1":
            return self.id_mmfr1
        if name == "SCTLR":
            return self.sctlr
        if name == "TTBCR":
            return self.ttbcr
        if name in self.regs:
            return self.regs[name]
        raise KeyError("no model for a read of " + name)

    def write(self, name, value):
        if name == "SCTLR":
            self.sctlr = value
        elif name == "TTBCR":
            self.ttbcr = value
        else:
            self.regs[name] = value


class Image:
    """The built image: flat bytes and the ELF's symbols (link address 0)."""

    def __init__(self):
        with open(IMG_PATH, "rb") as f:
            self.flat = f.read()
        self.words = struct.unpack("<%dI" % (len(self.flat) // 4),
                                   self.flat[:len(self.flat) // 4 * 4])
        self.symbols = {}
        self.code_data_marks = []       # (address, "$a" / "$d")
        with open(ELF_PATH, "rb") as f:
            elf = ELFFile(f)
            text = elf.get_section_by_name(".text")
            self.text_start = text["sh_addr"]
            self.text_end = text["sh_addr"] + text["sh_size"]
            memsz = max(seg["p_vaddr"] + seg["p_memsz"] for seg in elf.iter_segments()
                        if seg["p_type"] == "PT_LOAD")
            self.memsz = (memsz + 0xFFFF) & ~0xFFFF
            for sym in elf.get_section_by_name(".symtab").iter_symbols():
                if sym.name in ("$a", "$d"):
                    self.code_data_marks.append((sym["st_value"], sym.name))
                elif sym.name and sym["st_info"]["type"] in ("STT_FUNC", "STT_NOTYPE",
                                                              "STT_OBJECT"):
                    self.symbols.setdefault(sym.name, sym["st_value"])
        self.code_data_marks.sort()
        self.by_address = sorted((a, n) for n, a in self.symbols.items()
                                 if self.text_start <= a < self.text_end)

    def sym(self, name):
        return self.symbols[name]

    def rows(self):
        """{row name: link address} of the processor table's rows."""
        return {n[len(ROW_PREFIX):]: a for n, a in self.symbols.items() if n.startswith(ROW_PREFIX)}

    def row_at(self, address):
        """(row name, offset in the row) of a link address inside the processor table."""
        for name, start in self.rows().items():
            if start <= address < start + ROW_SIZE:
                return name, address - start
        raise ValueError("0x%x is in no row of the processor table" % address)

    def extent(self, name):
        """[start, next symbol) of a code symbol."""
        start = self.symbols[name]
        later = [a for a, _ in self.by_address if a > start]
        return start, min(later)

    def next_code(self, address):
        """The first code mapping symbol after `address`."""
        return min(a for a, kind in self.code_data_marks if kind == "$a" and a > address)

    def end_of_instructions(self, name):
        """Address of the first data mapping symbol after a code symbol."""
        start = self.symbols[name]
        return min(a for a, kind in self.code_data_marks if kind == "$d" and a > start)


_image = None


def image():
    global _image
    if _image is None:
        _image = Image()
    return _image


CONDITIONS = {
    0x0: lambda n, z, c, v: z, 0x1: lambda n, z, c, v: not z,
    0x2: lambda n, z, c, v: c, 0x3: lambda n, z, c, v: not c,
    0x4: lambda n, z, c, v: n, 0x5: lambda n, z, c, v: not n,
    0x6: lambda n, z, c, v: v, 0x7: lambda n, z, c, v: not v,
    0x8: lambda n, z, c, v: c and not z, 0x9: lambda n, z, c, v: not c or z,
    0xA: lambda n, z, c, v: n == v, 0xB: lambda n, z, c, v: n != v,
    0xC: lambda n, z, c, v: not z and n == v, 0xD: lambda n, z, c, v: z or n != v,
    0xE: lambda n, z, c, v: True,
}

GPR = [A.UC_ARM_REG_R0, A.UC_ARM_REG_R1, A.UC_ARM_REG_R2, A.UC_ARM_REG_R3, A.UC_ARM_REG_R4,
       A.UC_ARM_REG_R5, A.UC_ARM_REG_R6, A.UC_ARM_REG_R7, A.UC_ARM_REG_R8, A.UC_ARM_REG_R9,
       A.UC_ARM_REG_R10, A.UC_ARM_REG_R11, A.UC_ARM_REG_R12, A.UC_ARM_REG_SP,
       A.UC_ARM_REG_LR, A.UC_ARM_REG_PC]


class Machine:
    """The image at `base` plus RAM regions, with the CP15 model `cpu`."""

    def __init__(self, cpu, base, ram=(), stop_at=(), image_size=None):
        self.img = image()
        self.cpu = cpu
        self.base = base
        self.ops = []           # CP15 and barrier operations, in order
        self.writes = []        # (address, size)
        self.reads = []         # (pc, address)
        self.slots = []         # run-time addresses executed inside cpu_cache_table
        self.entered = []       # names of routines entered (by their first instruction)
        self.calls = {}         # name -> list of register snapshots at entry
        self.uc = Uc(UC_ARCH_ARM, UC_MODE_ARM)
        image_size = self.img.memsz if image_size is None else image_size
        regions = [(base, image_size), (SENTINEL, 0x1000)]
        for addr, size in ram:
            regions.append((addr & ~0xFFF, (size + (addr & 0xFFF) + 0xFFF) & ~0xFFF))
        mapped = []
        for addr, size in regions:
            # Skip the parts already mapped (RAM regions may overlap the image).
            for m_addr, m_size in mapped:
                if addr < m_addr + m_size and m_addr < addr + size:
                    if addr >= m_addr and addr + size <= m_addr + m_size:
                        size = 0
                    else:
                        raise ValueError("overlapping regions %#x/%#x" % (addr, m_addr))
            if size:
                self.uc.mem_map(addr, size)
                mapped.append((addr, size))
        self.uc.mem_write(base, self.img.flat[:image_size])
        self.uc.mem_write(SENTINEL, SENTINEL_CODE)
        self.table_start = base + self.img.sym("cpu_cache_table")
        self.table_end = base + max(self.img.rows().values()) + ROW_SIZE
        self.entry_names = {base + a: n for a, n in self.img.by_address}
        self.call_watch = {base + self.img.sym(n): n for n in stop_at}
        self.uc.hook_add(UC_HOOK_CODE, self._code, begin=base + self.img.text_start,
                         end=base + self.img.text_end - 1)
        self.uc.hook_add(UC_HOOK_MEM_WRITE, self._write)
        self.uc.hook_add(UC_HOOK_MEM_READ, self._read)
        self.error = None

    # -- hooks ------------------------------------------------------------------------------
    def _code(self, uc, addr, size, _):
        try:
            self._step(uc, addr)
        except Exception as e:          # an exception inside a hook is lost: stop and keep it
            self.error = e
            uc.emu_stop()

    def _step(self, uc, addr):
        name = self.entry_names.get(addr)
        if name is not None:
            self.entered.append(name)
        if addr in self.call_watch:
            self.calls.setdefault(self.call_watch[addr], []).append(
                (self.regs(), len(self.ops)))
        if self.table_start <= addr < self.table_end:
            self.slots.append(addr)
        w = self.img.words[(addr - self.base) >> 2]
        if w in BARRIERS:
            self.ops.append((BARRIERS[w], None))
            uc.reg_write(A.UC_ARM_REG_PC, addr + 4)
            return
        if (w & 0x0F000F10) != 0x0E000F10 or (w >> 28) == 0xF:
            return
        cpsr = uc.reg_read(A.UC_ARM_REG_CPSR)
        flags = [bool(cpsr & (1 << b)) for b in (31, 30, 29, 28)]
        if not CONDITIONS[w >> 28](*flags):
            uc.reg_write(A.UC_ARM_REG_PC, addr + 4)
            return
        load = (w >> 20) & 1
        key = ((w >> 21) & 7, (w >> 16) & 0xF, w & 0xF, (w >> 5) & 7)
        rt = (w >> 12) & 0xF
        name = (PU_NAMES.get(key) if self.cpu.protection_unit else None) or CP15_NAMES.get(key)
        if name is None:
            name = "p15,%d,c%d,c%d,%d" % (key[0], key[1], key[2], key[3])
        if load:
            self.ops.append(("read", name))
            if name == "test, clean and invalidate":
                if self.cpu.dirty_rounds > 0:
                    self.cpu.dirty_rounds -= 1
                    value = 0
                else:
                    value = 1 << 30
            else:
                value = self.cpu.read(name)
            if rt == 15:
                uc.reg_write(A.UC_ARM_REG_CPSR, (cpsr & 0x0FFFFFFF) | (value & 0xF0000000))
            else:
                uc.reg_write(GPR[rt], value)
        else:
            value = uc.reg_read(GPR[rt])
            self.cpu.write(name, value)
            self.ops.append((name, value) if name in VALUED else (name, None))
        uc.reg_write(A.UC_ARM_REG_PC, addr + 4)

    def _write(self, uc, access, address, size, value, _):
        self.writes.append((address, size))

    def _read(self, uc, access, address, size, value, _):
        self.reads.append((uc.reg_read(A.UC_ARM_REG_PC), address))

    # -- running ----------------------------------------------------------------------------
    def regs(self):
        return [self.uc.reg_read(r) for r in GPR]

    def set_regs(self, **values):
        for name, value in values.items():
            self.uc.reg_write(getattr(A, "UC_ARM_REG_" + name.upper()), value & 0xFFFFFFFF)

    def reg(self, name):
        return self.uc.reg_read(getattr(A, "UC_ARM_REG_" + name.upper()))

    def call(self, name, until=SENTINEL, timeout_s=20, **regs):
        """Calls a routine with lr = SENTINEL; runs until the PC reaches `until`."""
        self.set_regs(lr=SENTINEL, **regs)
        start = self.base + self.img.sym(name)
        self.uc.emu_start(start, until, timeout=int(timeout_s * 1e6))
        if self.error is not None:
            raise self.error
        pc = self.reg("pc")
        if pc != until:
            raise AssertionError("%s stopped at %#x, not at %#x" % (name, pc, until))

    def run_to_first(self, name, stops, timeout_s=20, **regs):
        """Enters a routine with lr = SENTINEL and stops before the first instruction at any
        of the run-time addresses `stops`; returns the one reached."""
        self.set_regs(lr=SENTINEL, **regs)
        hooks = [self.uc.hook_add(UC_HOOK_CODE, lambda uc, *_: uc.emu_stop(), begin=a, end=a)
                 for a in stops]
        try:
            self.uc.emu_start(self.base + self.img.sym(name), SENTINEL,
                              timeout=int(timeout_s * 1e6))
        finally:
            for h in hooks:
                self.uc.hook_del(h)
        if self.error is not None:
            raise self.error
        pc = self.reg("pc")
        if pc not in stops:
            raise AssertionError("%s stopped at %#x, at none of %s"
                                 % (name, pc, [hex(a) for a in stops]))
        return pc

    def word(self, address):
        return struct.unpack("<I", self.uc.mem_read(address, 4))[0]

    def words(self, address, count):
        return list(struct.unpack("<%dI" % count, self.uc.mem_read(address, 4 * count)))

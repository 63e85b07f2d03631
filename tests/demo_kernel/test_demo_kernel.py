#!/usr/bin/python3
"""Tests of the demo kernel on its own, without the boot image.

  unicorn  entry states and boot data (device trees, ATAG lists, damaged ones) made here and
           handed to the kernel in registers; the boot data is mapped so that it ends exactly
           where a read beyond it would fault, and writes outside the stack are trapped. Also
           the UEFI hand-off: a tree pointing at a system table, configuration tables and a
           memory map placed in emulated memory, well formed and damaged. And the walk of a PCI
           configuration window that a tree describes, over a fake window of emulated memory.
  qemu     the raw kernel loaded and entered by QEMU on several machines and cores, also
           through QEMU's own -kernel boot (device tree or ATAG list with a command line, and
           a -dtb tree with UEFI tables loaded beside it, the machine's PCI functions), and once
           with a damaged byte in its padding.

Run: test_demo_kernel.py --kernel build/.../demo_kernel.bin [unicorn|qemu|all]
"""
import argparse
import concurrent.futures
import os
import re
import struct
import subprocess
import sys
import tempfile
import uuid
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "demo_kernel"))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import demo_image  # noqa: E402
import demo_report  # noqa: E402
import qemu_launch  # noqa: E402

LAYOUT = demo_image.layout_constants()
STACK = LAYOUT["DEMO_STACK_BYTES"]


def parse(output):
    """{line name: rest of line} for every report line; the verdict ("PASS", "FAIL r0 mode")
    under "result"."""
    rep = demo_report.parse_report(output)
    report = dict(rep.rest)
    if rep.verdict is not None:
        report["result"] = rep.verdict_text()
    return report


def report_lines(output, start):
    """The report lines that start with `start`, in order, after the prefix."""
    return [line for line in demo_report.parse_report(output).lines if line.startswith(start)]


def patched(kernel, offset, xor):
    image = bytearray(kernel)
    image[offset] ^= xor
    return bytes(image)


# ---- flattened device trees -----------------------------------------------------------

def fdt_blob(root, version=17, header=None, struct_edit=None, rsvmap=b"", struct_last=False):
    """A device tree; root = (name, [(prop, bytes)], [children]). `header` overrides header
    fields by name; `struct_edit` rewrites the structure block; `struct_last` puts the
    structure block after the strings, at the very end of the tree (and of mapped memory)."""
    strings = bytearray()
    offsets = {}

    def name_off(name):
        if name not in offsets:
            offsets[name] = len(strings)
            strings.extend(name.encode() + b"\0")
        return offsets[name]

    st = bytearray()

    def node(n):
        name, props, children = n
        st.extend(struct.pack(">I", 1) + name.encode() + b"\0")
        st.extend(b"\0" * (-len(st) % 4))
        for pname, value in props:
            st.extend(struct.pack(">III", 3, len(value), name_off(pname)) + value)
            st.extend(b"\0" * (-len(st) % 4))
        for c in children:
            node(c)
        st.extend(struct.pack(">I", 2))

    node(root)
    st.extend(struct.pack(">I", 9))
    if struct_edit:
        st = bytearray(struct_edit(bytes(st)))
    off_rsv = 40
    rsv = rsvmap + b"\0" * 16
    strings.extend(b"\0" * (-len(strings) % 8))
    blocks = [strings, st] if struct_last else [st, strings]
    off_st = off_rsv + len(rsv) + (len(strings) if struct_last else 0)
    off_str = off_rsv + len(rsv) + (0 if struct_last else len(st))
    total = off_rsv + len(rsv) + len(st) + len(strings)
    fields = dict(magic=0xD00DFEED, totalsize=total, off_dt_struct=off_st, off_dt_strings=off_str,
                  off_mem_rsvmap=off_rsv, version=version, last_comp_version=16, boot_cpuid_phys=0,
                  size_dt_strings=len(strings), size_dt_struct=len(st))
    fields.update(header or {})
    order = ["magic", "totalsize", "off_dt_struct", "off_dt_strings", "off_mem_rsvmap", "version",
             "last_comp_version", "boot_cpuid_phys", "size_dt_strings", "size_dt_struct"]
    return struct.pack(">10I", *(fields[k] for k in order)) + rsv + b"".join(blocks)


def prop_str(s):
    return s.encode() + b"\0"


def tree_with(chosen_props, extra_children=()):
    return ("", [("#address-cells", struct.pack(">I", 1))],
            [("memory@60000000", [("device_type", prop_str("memory"))], []),
             ("chosen", chosen_props, [])] + list(extra_children))


GOOD_TREE = tree_with([("stdout-path", prop_str("/uart")), ("bootargs", prop_str("console=ttyS0 quiet"))])


def drop_end_token(st):
    return st[:-4]


def replace_word(index, value):
    return lambda st: st[:index * 4] + struct.pack(">I", value) + st[index * 4 + 4:]


def first_prop_len(value):
    # root BEGIN_NODE (token + empty name padded) = 2 words, then the first PROP's len word.
    return replace_word(3, value)


def unterminated_name(st):
    # A last node whose name runs into the end of the block.
    return st[:-8] + struct.pack(">I", 1) + b"abcd"


# ---- ATAG lists -------------------------------------------------------------------------

ATAG_CORE, ATAG_MEM, ATAG_CMDLINE = 0x54410001, 0x54410002, 0x54410009


def atag(tag, payload=b""):
    payload += b"\0" * (-len(payload) % 4)
    return struct.pack("<II", 2 + len(payload) // 4, tag) + payload


def atag_list(*tags):
    return atag(ATAG_CORE, struct.pack("<III", 1, 4096, 0)) + b"".join(tags) + struct.pack("<II", 0, 0)


# ---- the kernel under unicorn -------------------------------------------------------------

class UnicornRun:
    BASE = 0x60008000
    BLOB_END = 0x68000000  # the boot data ends here; the next byte is unmapped

    def __init__(self, kernel, r0=0, r1=0, r2=None, cpsr=0x1D3, blob=None, r2_delta=0,
                 sctlr_set=0, cpu="CORTEX_A9", guard_image=True, regions=(), word_reads=()):
        from unicorn import Uc, UcError, UC_ARCH_ARM, UC_MODE_ARM, UC_HOOK_INTR, UC_HOOK_MEM_WRITE, UC_HOOK_MEM_READ
        from unicorn import arm_const as a
        self.output, self.code, self.error = "", None, None
        uc = Uc(UC_ARCH_ARM, UC_MODE_ARM)
        uc.ctl_set_cpu_model(getattr(a, "UC_CPU_ARM_" + cpu))
        page = lambda v: (v + 0xFFF) & ~0xFFF
        end = self.BASE + len(kernel)
        uc.mem_map(self.BASE & ~0xFFF, page(end + STACK) - (self.BASE & ~0xFFF))
        uc.mem_write(self.BASE, kernel)
        guarded = [(self.BASE, end)] if guard_image else []
        if blob is not None:
            start = self.BLOB_END - len(blob)
            uc.mem_map(start & ~0xFFF, self.BLOB_END - (start & ~0xFFF))
            uc.mem_write(start, blob)
            guarded.append((start & ~0xFFF, self.BLOB_END))
            r2 = start + r2_delta
        for addr, data in regions:  # further boot data (UEFI tables), read-only to the kernel
            lo, hi = addr & ~0xFFF, page(addr + len(data))
            uc.mem_map(lo, hi - lo)
            uc.mem_write(addr, data)
            guarded.append((lo, hi))
        uc.reg_write(a.UC_ARM_REG_R0, r0)
        uc.reg_write(a.UC_ARM_REG_R1, r1)
        uc.reg_write(a.UC_ARM_REG_R2, r2 or 0)
        uc.reg_write(a.UC_ARM_REG_CPSR, cpsr)
        if sctlr_set:
            sctlr = (15, 0, 0, 1, 0, 0, 0)
            uc.reg_write(a.UC_ARM_REG_CP_REG, sctlr + (uc.reg_read(a.UC_ARM_REG_CP_REG, sctlr) | sctlr_set,))
        self.r2 = r2 or 0

        def on_intr(uc, intno, _):
            pc = uc.reg_read(a.UC_ARM_REG_PC)
            if intno != 2 or struct.unpack("<I", uc.mem_read(pc - 4, 4))[0] != 0xEF123456:
                self.error = f"exception {intno} at {pc:#x}"
                uc.emu_stop()
                return
            op, arg = uc.reg_read(a.UC_ARM_REG_R0), uc.reg_read(a.UC_ARM_REG_R1)
            if op == 0x04:
                s = bytearray()
                while True:
                    c = uc.mem_read(arg + len(s), 1)[0]
                    if c == 0:
                        break
                    s.append(c)
                self.output += s.decode("latin-1")
            elif op == 0x18:
                self.code = 0 if arg == 0x20026 else 1
                uc.emu_stop()
            elif op == 0x20:
                reason, code = struct.unpack("<II", uc.mem_read(arg, 8))
                self.code = code if reason == 0x20026 else 1
                uc.emu_stop()
            else:
                self.error = f"semihosting call {op:#x}"
                uc.emu_stop()

        def on_write(uc, _access, address, size, _value, _):
            self.error = f"write of {size} bytes at {address:#x} outside the stack"
            uc.emu_stop()

        def on_word_read(uc, _access, address, size, _value, _):
            if size != 4 or address & 3:
                self.error = f"read of {size} bytes at {address:#x}: device memory takes aligned words"
                uc.emu_stop()

        uc.hook_add(UC_HOOK_INTR, on_intr)
        for lo, hi in guarded:
            uc.hook_add(UC_HOOK_MEM_WRITE, on_write, begin=lo, end=hi - 1)
        for lo, hi in word_reads:  # regions read as device memory (a PCI configuration window)
            uc.hook_add(UC_HOOK_MEM_READ, on_word_read, begin=lo, end=hi - 1)
        try:
            uc.emu_start(self.BASE, 0, timeout=20 * 1000 * 1000)
        except UcError as e:
            self.error = f"{e} at pc={uc.reg_read(a.UC_ARM_REG_PC):#x}"
        if self.code is None and self.error is None:
            self.error = "no exit (timeout)"
        self.report = parse(self.output)


def unicorn_cases(kernel):
    """(name, run arguments, expected report fields, expected exit code). An expected value of
    None means the line must be absent."""
    good = dict(result="PASS", checksum=re.compile(r"ok value=0x[0-9a-f]{8} length=0x[0-9a-f]{8}$"))
    tree = fdt_blob(GOOD_TREE)
    bad = lambda reason: {"dtb": f"bad reason={reason}", "atags": "none", "bootargs": None}
    deep_chosen = ("soc", [], [("chosen", [("bootargs", prop_str("not-root-level"))], [])])
    return [
        ("fdt with /chosen/bootargs", dict(blob=tree, r1=0xFFFFFFFF),
         dict(good, dtb=f"valid totalsize={len(tree):#010x}", atags="none",
              bootargs="console=ttyS0 quiet", r0="0x00000000 r1=0xffffffff r2=0x%08x" % (
                  UnicornRun.BLOB_END - len(tree))), 0),
        ("fdt version 16", dict(blob=fdt_blob(GOOD_TREE, version=16, header=dict(size_dt_struct=0))),
         dict(good, dtb=re.compile("valid "), bootargs="console=ttyS0 quiet"), 0),
        ("bootargs escaped", dict(blob=fdt_blob(tree_with([("bootargs", b"a\\b\nc\x7f\xff\0")]))),
         dict(good, bootargs="a\\x5cb\\x0ac\\x7f\\xff"), 0),
        ("long bootargs", dict(blob=fdt_blob(tree_with([("bootargs", prop_str("x=%04d " * 100 % tuple(range(100))))]))),
         dict(good, bootargs="x=%04d " * 100 % tuple(range(100))), 0),
        ("empty bootargs", dict(blob=fdt_blob(tree_with([("bootargs", b"\0")]))),
         dict(good, bootargs=""), 0),
        ("chosen without bootargs", dict(blob=fdt_blob(tree_with([("stdout-path", prop_str("x"))]))),
         dict(good, dtb=re.compile("valid "), bootargs=None), 0),
        ("bootargs only below root level",
         dict(blob=fdt_blob(("", [], [deep_chosen, ("chosen", [], [("sub", [("bootargs", b"no\0")], [])])]))),
         dict(good, dtb=re.compile("valid "), bootargs=None), 0),
        ("bootargs after a deeper chosen",
         dict(blob=fdt_blob(("", [("bootargs", b"root\0")], [("soc", [], [("chosen", [], [])])]),
                            struct_edit=lambda st: st[:-12] + struct.pack(">III", 3, 3, 0) + b"no\0\0" + st[-12:])),
         dict(good, dtb=re.compile("valid "), bootargs=None), 0),
        ("reservation entries", dict(blob=fdt_blob(GOOD_TREE, rsvmap=struct.pack(">QQ", 0x60000000, 0x1000)))
         , dict(good, dtb=re.compile("valid "), bootargs="console=ttyS0 quiet"), 0),
        ("totalsize below the header", dict(blob=fdt_blob(GOOD_TREE, header=dict(totalsize=36))),
         dict(good, **bad("totalsize")), 0),
        ("totalsize huge", dict(blob=fdt_blob(GOOD_TREE, header=dict(totalsize=0x7FFFFFF0))),
         dict(good, **bad("totalsize")), 0),
        ("version 15", dict(blob=fdt_blob(GOOD_TREE, version=15)), dict(good, **bad("version")), 0),
        ("struct beyond totalsize", dict(blob=fdt_blob(GOOD_TREE, header=dict(size_dt_struct=0x10000))),
         dict(good, **bad("struct-bounds")), 0),
        ("strings beyond totalsize", dict(blob=fdt_blob(GOOD_TREE, header=dict(size_dt_strings=0x10000))),
         dict(good, **bad("strings-bounds")), 0),
        ("reservation map without end",
         dict(blob=fdt_blob(GOOD_TREE, header=dict(off_mem_rsvmap=56))),  # the map's start: struct
         dict(good, **bad("rsvmap-end")), 0),
        ("no FDT_END", dict(blob=fdt_blob(GOOD_TREE, struct_edit=drop_end_token, struct_last=True)),
         dict(good, **bad("no-end")), 0),
        ("node name runs off the block",
         dict(blob=fdt_blob(GOOD_TREE, struct_edit=unterminated_name, struct_last=True)),
         dict(good, **bad("node-name")), 0),
        ("property longer than the block",
         dict(blob=fdt_blob(GOOD_TREE, struct_edit=first_prop_len(0xFFFFFFF0), struct_last=True)),
         dict(good, **bad("prop-len")), 0),
        ("property name outside strings", dict(blob=fdt_blob(GOOD_TREE, struct_edit=replace_word(4, 0x1000))),
         dict(good, **bad("prop-name")), 0),
        ("property name without NUL",
         dict(blob=fdt_blob(("", [("x", b"")], []), header=dict(size_dt_strings=1))),
         dict(good, **bad("prop-name")), 0),
        ("property header cut off",
         dict(blob=fdt_blob(GOOD_TREE, struct_edit=lambda st: st[:-4] + struct.pack(">I", 3), struct_last=True)),
         dict(good, **bad("prop")), 0),
        ("unknown token", dict(blob=fdt_blob(GOOD_TREE, struct_edit=replace_word(2, 7))),
         dict(good, **bad("token")), 0),
        ("end node at depth 0", dict(blob=fdt_blob(GOOD_TREE, struct_edit=lambda st: struct.pack(">I", 2) + st)),
         dict(good, **bad("end-node")), 0),
        ("property outside any node",
         dict(blob=fdt_blob(GOOD_TREE, struct_edit=lambda st: struct.pack(">III", 3, 0, 0) + st)),
         dict(good, **bad("prop-outside-node")), 0),
        ("root never closed", dict(blob=fdt_blob(GOOD_TREE, struct_edit=lambda st: st[:-8] + st[-4:])),
         dict(good, **bad("unbalanced")), 0),
        ("second root", dict(blob=fdt_blob(GOOD_TREE, struct_edit=lambda st: st[:-4] + st)),
         dict(good, **bad("second-root")), 0),
        ("no tree, no list", dict(blob=bytes(range(64))), dict(good, dtb="none", atags="none", bootargs=None), 0),
        ("r2 = 0", dict(r2=0), dict(good, dtb="none", atags="none", bootargs=None), 0),
        ("ATAG list with command line",
         dict(blob=atag_list(atag(ATAG_MEM, struct.pack("<II", 0x8000000, 0)),
                             atag(ATAG_CMDLINE, b"console=ttyAMA0 mem=128M\0"))),
         dict(good, dtb="none", atags="valid", bootargs="console=ttyAMA0 mem=128M"), 0),
        ("ATAG list without command line", dict(blob=atag_list()),
         dict(good, dtb="none", atags="valid", bootargs=None), 0),
        ("ATAG of size 0", dict(blob=atag_list(struct.pack("<II", 0, ATAG_MEM), atag(ATAG_CMDLINE, b"x\0"))),
         dict(good, dtb="none", atags="bad reason=size", bootargs=None), 0),
        ("ATAG size beyond the list bound", dict(blob=atag_list(struct.pack("<II", 0x10000, ATAG_MEM)) + bytes(8)),
         dict(good, dtb="none", atags="bad reason=size", bootargs=None), 0),
        ("ATAG list without end",
         dict(blob=atag(ATAG_CORE) + atag(0x54410003) * (0x10000 // 8 - 1)),
         dict(good, dtb="none", atags="bad reason=no-end", bootargs=None), 0),
        ("ATAG list at an unaligned r2", dict(blob=b"\0\0" + atag_list() + b"\0\0", r2_delta=2),
         dict(good, dtb="none", atags="none"), 0),
        ("r0 not zero", dict(r0=1), dict(result="FAIL r0", r0=re.compile("0x00000001 ")), 1),
        ("system mode", dict(cpsr=0x1DF), dict(result="FAIL mode", cpsr=re.compile(" mode=sys ")), 1),
        ("data cache on", dict(sctlr_set=4), dict(result="FAIL dcache", sctlr=re.compile(" mmu=off dcache=on ")), 1),
        ("interrupts unmasked", dict(cpsr=0x113),
         dict(good, cpsr="0x00000113 mode=svc irq=unmasked fiq=unmasked async=masked"), 0),
        ("padding damaged", dict(kernel=patched(kernel, len(kernel) // 2, 0x10)),
         dict(result="FAIL checksum", checksum=re.compile("bad expected=0x[0-9a-f]{8} got=0x[0-9a-f]{8} ")), 1),
        ("trailer damaged", dict(kernel=patched(kernel, len(kernel) - 1, 0x80)),
         dict(result="FAIL checksum", checksum=re.compile("bad expected=")), 1),
        # The stack then lies in the padding (nothing else can be trusted): allow writes there.
        ("length word damaged", dict(kernel=patched(kernel, LAYOUT["DEMO_HDR_IMAGE_LEN"] + 3, 0x40),
                                     guard_image=False),
         dict(result="FAIL checksum", checksum="bad reason=length length=0x40%06x" % (
             (len(kernel) - 4) & 0xFFFFFF)), 1),
        ("several failures", dict(r0=5, cpsr=0x1D1, sctlr_set=4), dict(result="FAIL r0 mode dcache"), 1),
        ("ARM926", dict(cpu="926", blob=tree),
         dict(good, midr=re.compile("0x4106926"), bootargs="console=ttyS0 quiet"), 0),
    ]


# ---- UEFI hand-off data ---------------------------------------------------------------------
#
# A tree whose /chosen points at a system table, configuration tables and an exit memory map,
# all laid out in one region of emulated memory, as the UEFI path leaves them.

UEFI_AREA = 0x70000000
KERNEL_END_4K = UnicornRun.BASE + 0x1000  # inside the kernel's code, whatever its exact size
RUNTIME = 1 << 63
ONES = (1 << 64) - 1
LOADER_CODE, LOADER_DATA, BS_CODE, RT_CODE, RT_DATA, CONVENTIONAL = 1, 2, 3, 5, 6, 7


def guid(text):
    return uuid.UUID(text).bytes_le


GUID = dict(
    initrd=guid("5568e427-68fc-4f3d-ac74-ca555231cc68"),
    framebuffer=guid("e03fc20a-85dc-406e-b90e-4ab502371d95"),
    rng=guid("1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"),
    tpm=guid("b7799cb0-eca2-4943-9667-1fae07b747fa"),
    memreserve=guid("888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2"),
    exit_mmap=guid("800f683f-d08b-423a-a293-965c3c6fe2b4"),
    processor=guid("ef79e4aa-3c3d-4989-b902-07a943e550d2"),
    firmware_dtb=guid("b1b621d5-f19c-41a5-830b-d9152c69aae0"),
    acpi20=guid("8868e871-e4f1-11d3-bc22-0080c73c8881"),  # a firmware table the kernel ignores
    tpm_final=guid("1e2ed096-30e2-4254-bd89-863bbef82325"),
)

# (type, PhysicalStart, NumberOfPages, VirtualStart, Attribute)
GOOD_MAP = [
    (BS_CODE, 0x00000000, 0x100, 0, 0xF),
    (LOADER_CODE, 0x60000000, 0x400, 0, 0xF),
    (LOADER_DATA, 0x60400000, 0x400, 0, 0xF),
    (CONVENTIONAL, 0x160000000, 0x400, 0, 0xF),  # same low word as the loader code: 64-bit compare
    (RT_CODE, 0x7F000000, 0x10, 0x20000000, RUNTIME | 0xF),
    (RT_DATA, 0x7F010000, 0x10, 0x20010000, RUNTIME | 0xF),
]


def efi_map(descs, desc_size=48):
    return b"".join(struct.pack("<IIQQQQ", t, 0, phys, virt, pages, attr).ljust(desc_size, b"\xa5")
                    for t, phys, pages, virt, attr in descs)


def with_runtime_virtual(virtuals):
    """GOOD_MAP with the runtime descriptors' VirtualStart replaced, in order."""
    it = iter(virtuals)
    return [(t, p, n, next(it) if a & RUNTIME else v, a) for t, p, n, v, a in GOOD_MAP]


def framebuffer_record(width, height, base, stride, channels):
    rec = bytearray(64)
    rec[0x0F] = 0x70
    struct.pack_into("<HHHII", rec, 0x12, width, height, sum(b for b, _ in channels), base & 0xFFFFFFFF,
                     stride * height)
    struct.pack_into("<H8B", rec, 0x24, stride, *(x for c in channels for x in c))
    struct.pack_into("<HxxII", rec, 0x32, 1, 1 | (2 if base >> 32 else 0), base >> 32)  # unaligned words
    return bytes(rec)


INITRD = bytes(range(256)) * 13 + b"orvek initrd"
FRAMEBUFFER = framebuffer_record(1024, 768, 0x1_8000_0000, 4096, [(8, 16), (8, 8), (8, 0), (8, 24)])
FRAMEBUFFER_LINE = ("table framebuffer width=1024 height=768 depth=32 base=0x0000000180000000 stride=4096 "
                    "red=8/16 green=8/8 blue=8/0 reserved=8/24")
PROCESSOR_MODE = struct.pack("<4I", 0x600001D3, 0x30C50878, 0x000001DA, 0x30C50830)
PROCESSOR_LINE = ("table processor-mode start-psr=0x600001d3 start-control=0x30c50878 "
                  "handoff-psr=0x000001da handoff-control=0x30c50830")


def uefi_setup(descs=GOOD_MAP, desc_size=48, desc_ver=1, map_size=None, signature=b"IBI SYST",
               tables=None, num_tables=None, props=None, separate_map=False, area=UEFI_AREA,
               tree=tree_with, config_virtual=None):
    """Run arguments for a UEFI hand-off, and the addresses placed: {"initrd": ..., "map": ...}.
    `tables` lists (GUID name, record bytes, or an int used as the VendorTable pointer); the
    default is every table the stub publishes plus one it does not. `props` overrides /chosen
    properties by name (None drops one). Everything lies from `area` on; `tree` makes the device
    tree from the /chosen properties. `config_virtual`: the area is a runtime region mapped at
    that virtual address, and the system table's ConfigurationTable is its virtual address, as
    after SetVirtualAddressMap."""
    mem = bytearray()
    at = {}

    def place(data):
        mem.extend(b"\0" * (-len(mem) % 8))
        addr = area + len(mem)
        mem.extend(data)
        return addr

    if config_virtual is not None:
        descs = list(descs) + [(RT_DATA, area, 0x100, config_virtual, RUNTIME)]
    descriptors = efi_map(descs, desc_size)
    map_size = len(descriptors) if map_size is None else map_size
    snapshot = struct.pack("<6I", map_size, desc_size, desc_ver, 0x1234, len(descriptors), 0) + descriptors
    at["snapshot"] = place(snapshot)
    at["map"] = place(descriptors) if separate_map else at["snapshot"] + 24
    at["initrd"] = place(INITRD)
    if tables is None:
        tables = [("acpi20", b"RSD PTR "), ("processor", PROCESSOR_MODE), ("framebuffer", FRAMEBUFFER),
                  ("tpm", struct.pack("<IIB", 100, 7, 2) + bytes(103)),
                  ("initrd", struct.pack("<II", at["initrd"], len(INITRD))),
                  ("rng", struct.pack("<I", 32) + bytes(range(32))), ("memreserve", bytes(16)),
                  ("exit_mmap", at["snapshot"]), ("firmware_dtb", fdt_blob(("", [], [])))]
    entries = b"".join(GUID[g] + struct.pack("<I", rec if isinstance(rec, int) else place(rec))
                       for g, rec in tables)
    config = place(entries)
    if config_virtual is not None:
        config += config_virtual - area
    systab = place(signature + struct.pack("<IIII", 0x00020046, 72, 0, 0) +
                   struct.pack("<12I", 0, 0x10000, 0, 0, 0, 0, 0, 0, 0, 0,
                               len(tables) if num_tables is None else num_tables, config))
    at["systab"] = systab
    chosen = {"bootargs": prop_str("console=ttyAMA0"),
              "orvek,uefi-system-table": struct.pack(">Q", systab),
              "orvek,uefi-mmap-start": struct.pack(">Q", at["map"]),
              "orvek,uefi-mmap-size": struct.pack(">I", map_size),
              "orvek,uefi-mmap-desc-size": struct.pack(">I", desc_size),
              "orvek,uefi-mmap-desc-ver": struct.pack(">I", desc_ver)}
    chosen.update(props or {})
    blob = fdt_blob(tree([(k, v) for k, v in chosen.items() if v is not None]))
    return dict(blob=blob, regions=[(area, bytes(mem))]), at


# ---- TPM event logs (crypto-agile) ----

SHA1, SHA256, UNKNOWN_ALG = 0x0004, 0x000b, 0x0099


def spec_id_event(algs=((SHA1, 20), (SHA256, 32))):
    """The log's first entry, in the old format: the algorithms the log's digests use."""
    data = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(algs))
    data += b"".join(struct.pack("<HH", a, n) for a, n in algs) + b"\0"
    return struct.pack("<II", 0, 3) + bytes(20) + struct.pack("<I", len(data)) + data


def agile_event(pcr, kind, data, digests):
    """digests: (algorithm, digest bytes) in order."""
    body = b"".join(struct.pack("<H", a) + d for a, d in digests)
    return struct.pack("<III", pcr, kind, len(digests)) + body + struct.pack("<I", len(data)) + data


def tagged(tag, label):
    return struct.pack("<II", tag, len(label)) + label


SHA_A, SHA_B = bytes(range(32)), bytes(range(0xe0, 0x100))
LOAD_OPTIONS_EVENT = agile_event(9, 6, tagged(0x8f3b22ed, b"LOADED_IMAGE::LoadOptions\0"),
                                 [(SHA1, bytes(20)), (SHA256, SHA_A)])
LOAD_OPTIONS_LINE = ("tpm-event=log pcr=9 type=6 size=34 tag=0x8f3b22ed label=LOADED_IMAGE::LoadOptions\\x00 "
                     f"sha256={SHA_A.hex()}")
OTHER_PCR_EVENT = agile_event(4, 0x80000003, b"app", [(SHA1, bytes(20)), (SHA256, SHA_B)])


def tpm_log_copy(log, final_bytes=0):
    return struct.pack("<IIB", len(log), final_bytes, 2) + log + bytes(3)


def tpm_cases():
    lines = lambda *names: {"tpm-event lines": list(names)}
    initrd_event = agile_event(9, 6, tagged(0x8f3b22ec, b"Orvek initrd\0"), [(SHA256, SHA_B), (SHA1, bytes(20))])
    plain_event = agile_event(9, 0xd, b"xyz", [(SHA1, bytes(20))])
    final = lambda *events, count=None: struct.pack("<QQ", 1, len(events) if count is None else count) + b"".join(events)
    log = spec_id_event() + OTHER_PCR_EVENT + LOAD_OPTIONS_EVENT + plain_event
    cases = []
    for name, tables, want in [
        ("PCR 9 events of the log copy and the final events", [
            ("tpm_final", final(OTHER_PCR_EVENT, initrd_event)),
            ("tpm", tpm_log_copy(log + bytes(40), 7))],
         {"table tpm-final-events version": "1 events=2", "table tpm-log format": f"2 length={len(log) + 40} final=7",
          **lines("tpm-event=final pcr=9 type=6 size=21 tag=0x8f3b22ec label=Orvek\\x20initrd\\x00 "
                  f"sha256={SHA_B.hex()}", LOAD_OPTIONS_LINE, "tpm-event=log pcr=9 type=13 size=3")}),
        # The count bounds the walk of the final events, whose table states no size.
        ("final events beyond the count", [("tpm_final", final(initrd_event, initrd_event, count=0))], lines()),
        ("log walk stops at an unknown algorithm", [
            ("tpm", tpm_log_copy(spec_id_event() + LOAD_OPTIONS_EVENT +
                                 agile_event(9, 6, b"", [(UNKNOWN_ALG, bytes(32))]) + LOAD_OPTIONS_EVENT))],
         lines(LOAD_OPTIONS_LINE, f"tpm-event=log bad offset={len(spec_id_event() + LOAD_OPTIONS_EVENT)}")),
        ("log without its Spec ID entry", [("tpm", tpm_log_copy(LOAD_OPTIONS_EVENT))], lines("tpm-event=log bad offset=0")),
        ("event data past the log's length", [("tpm", tpm_log_copy(spec_id_event() + LOAD_OPTIONS_EVENT[:-1]))],
         lines(f"tpm-event=log bad offset={len(spec_id_event())}")),
        # Only the crypto-agile format is walked.
        ("old-format log", [("tpm", struct.pack("<IIB", len(log), 0, 1) + log)], lines()),
    ]:
        run, _ = uefi_setup(tables=tables)
        cases.append((f"uefi tpm: {name}", run, {"result": "PASS", **want}, 0))
    for name, seed, head in [("seed of 3 bytes", b"\xab\xcd\xef", "abcdef"), ("empty seed", b"", "")]:
        run, _ = uefi_setup(tables=[("rng", struct.pack("<I", len(seed)) + seed + bytes(8))])
        cases.append((f"uefi rng: {name}", run, {"result": "PASS", "table rng-seed length": f"{len(seed)} head={head}"}, 0))
    return cases


def uefi_cases():
    cases = []
    run, at = uefi_setup()
    cases.append(("uefi: every table the stub publishes", run, {
        "result": "PASS", "bootargs": "console=ttyAMA0",
        "uefi-system-table": f"{at['systab']:#018x} signature=ok tables=9",
        "uefi-mmap start": f"{at['map']:#018x} size=0x00000120 desc-size=0x00000030 desc-ver=1",
        "uefi-mmap": "ok entries=6 kernel=covered runtime=2 virtual=assigned",
        "table lines": [
            PROCESSOR_LINE, FRAMEBUFFER_LINE, "table tpm-log format=2 length=100 final=7",
            f"table initrd start={at['initrd']:#010x} length={len(INITRD):#010x} crc32={zlib.crc32(INITRD):#010x}",
            "table rng-seed length=32 head=0001020304050607", "table memreserve",
            "table exit-mmap size=0x00000120 desc-size=0x00000030 desc-ver=1 dtb-mmap=same",
            "table firmware-dtb"]}, 0))

    lines = lambda *names: {"table lines": list(names)}
    for name, setup, want in [
        ("no runtime descriptors", dict(descs=GOOD_MAP[:4]), "ok entries=4 kernel=covered runtime=0 virtual=none"),
        ("runtime identity-mapped", dict(descs=with_runtime_virtual([0x7F000000, 0x7F010000])),
         "ok entries=6 kernel=covered runtime=2 virtual=identity"),
        ("runtime virtual addresses unset", dict(descs=with_runtime_virtual([ONES, ONES])),
         "ok entries=6 kernel=covered runtime=2 virtual=unset"),
        ("runtime virtual addresses mixed", dict(descs=with_runtime_virtual([0x7F000000, 0x20010000])),
         "ok entries=6 kernel=covered runtime=2 virtual=mixed"),
        ("runtime virtual addresses assigned and unset", dict(descs=with_runtime_virtual([0x20000000, ONES])),
         "ok entries=6 kernel=covered runtime=2 virtual=mixed"),
        ("descriptor stride 56", dict(desc_size=56), "ok entries=6 kernel=covered runtime=2 virtual=assigned"),
        ("512 descriptors", dict(descs=[(CONVENTIONAL, 0x80000000 + i * 0x1000, 1, 0, 0) for i in range(511)] +
                                 [(LOADER_DATA, 0x60000000, 0x800, 0, 0)]),
         "ok entries=512 kernel=covered runtime=0 virtual=none"),
        ("kernel across loader code and data", dict(descs=[(LOADER_CODE, 0x60000000, 9, 0, 0),
                                                           (LOADER_DATA, KERNEL_END_4K, 0x100, 0, 0)]),
         "ok entries=2 kernel=covered runtime=0 virtual=none"),
    ]:
        run, _ = uefi_setup(**setup)
        cases.append((f"uefi: {name}", run, {"result": "PASS", "uefi-mmap": want}, 0))

    for name, descs in [
        ("kernel in conventional memory", [(CONVENTIONAL, 0x60000000, 0x800, 0, 0)]),
        ("kernel's tail in conventional memory", [(LOADER_CODE, 0x60000000, 9, 0, 0),
                                                  (CONVENTIONAL, KERNEL_END_4K, 0x100, 0, 0)]),
        ("gap under the kernel", [(LOADER_CODE, 0x60000000, 9, 0, 0), (LOADER_DATA, KERNEL_END_4K + 0x1000, 0x100, 0, 0)]),
        ("kernel only above 4 GiB", [(LOADER_CODE, 0x160000000, 0x800, 0, 0)]),
    ]:
        run, _ = uefi_setup(descs=descs)
        cases.append((f"uefi: {name}", run, {"result": "FAIL uefi-mmap", "uefi-mmap": re.compile(
            f"^ok entries={len(descs)} kernel=uncovered ")}, 1))

    overlap = GOOD_MAP + [(CONVENTIONAL, 0x603FF000, 2, 0, 0)]
    inside = GOOD_MAP + [(CONVENTIONAL, 0x60100000, 1, 0, 0)]
    for name, setup, reason in [
        ("overlapping descriptors", dict(descs=overlap), "overlap"),
        ("descriptor inside another", dict(descs=inside), "overlap"),
        ("descriptor of 0 pages", dict(descs=GOOD_MAP + [(CONVENTIONAL, 0x90000000, 0, 0, 0)]), "pages"),
        ("range past 2^64", dict(descs=GOOD_MAP + [(CONVENTIONAL, ONES - 0xFFF, 1, 0, 0)]), "wrap"),
        # Its byte count, 2^64 + 4096, looks like 4096 when taken modulo 2^64.
        ("page count past 2^52", dict(descs=GOOD_MAP + [(CONVENTIONAL, 0x90000000, (1 << 52) + 1, 0, 0)]), "wrap"),
        ("size not a multiple", dict(map_size=48 * 5 + 24), "size"),
        ("size 0", dict(map_size=0), "size"),
        ("descriptor size 36", dict(desc_size=36), "desc-size"),
        ("descriptor size 44", dict(desc_size=44), "desc-size"),
        ("version 2", dict(desc_ver=2), "version"),
        ("513 descriptors", dict(descs=[(CONVENTIONAL, 0x80000000 + i * 0x1000, 1, 0, 0) for i in range(513)]), "count"),
        ("placeholders left", dict(props={"orvek,uefi-mmap-start": b"\xff" * 8, "orvek,uefi-mmap-size": b"\xff" * 4}),
         "unfilled"),
        ("map above 4 GiB", dict(props={"orvek,uefi-mmap-start": struct.pack(">Q", 1 << 32)}), "address"),
        ("map past the address space", dict(props={"orvek,uefi-mmap-start": struct.pack(">Q", 0xFFFFFF00)}), "address"),
    ]:
        run, _ = uefi_setup(**setup)
        cases.append((f"uefi: {name}", run, {"result": "FAIL uefi-mmap", "uefi-mmap start": re.compile("^0x"),
                                             "uefi-mmap": f"bad reason={reason}"}, 1))
    for name, props, reason in [
        ("map size missing", {"orvek,uefi-mmap-size": None}, "missing"),
        ("map start of 4 bytes", {"orvek,uefi-mmap-start": struct.pack(">I", UEFI_AREA)}, "length"),
    ]:
        run, _ = uefi_setup(props=props)
        cases.append((f"uefi: {name}", run, {"result": "FAIL uefi-mmap", "uefi-mmap start": None,
                                             "uefi-mmap": f"bad reason={reason}",
                                             "uefi-system-table": re.compile(" signature=ok ")}, 1))

    run, at = uefi_setup(signature=b"IBI SYSU")
    cases.append(("uefi: system-table signature bad", run, {
        "result": "FAIL uefi-table", "uefi-system-table": f"{at['systab']:#018x} signature=bad tables=9",
        "uefi-mmap": re.compile("^ok "), "table lines": []}, 1))
    for name, value, reason in [("above 4 GiB", struct.pack(">Q", 0x1_7000_0000), "address"),
                                ("past the address space", struct.pack(">Q", 0xFFFFFFC0), "address"),
                                ("of 4 bytes", struct.pack(">I", UEFI_AREA), "length")]:
        run, _ = uefi_setup(props={"orvek,uefi-system-table": value})
        cases.append((f"uefi: system table {name}", run, {
            "result": "FAIL uefi-table", "uefi-system-table": f"bad reason={reason}", "table lines": []}, 1))
    run, _ = uefi_setup(signature=b"IBI SYST"[::-1], desc_ver=0)
    cases.append(("uefi: table and map both bad", run, {"result": "FAIL uefi-table uefi-mmap"}, 1))

    run, at = uefi_setup(tables=[("initrd", struct.pack("<II", 0x70000000, 0x4000001)), ("rng", 0),
                                 ("tpm", 0xFFFFFFFC)] + [("acpi20", b"x")] * 60 +
                                [("memreserve", bytes(16))] * 7)
    # Only the first 64 entries are walked: one memreserve line of the seven.
    cases.append(("uefi: 70 tables, bad records", run, {
        "result": "PASS", "uefi-system-table": re.compile(" signature=ok tables=70$"),
        **lines("table initrd start=0x70000000 length=0x04000001 crc32=unchecked", "table rng-seed bad-pointer=0x00000000",
                "table tpm-log bad-pointer=0xfffffffc", "table memreserve")}, 0))
    run, at = uefi_setup(config_virtual=0x20100000)
    cases.append(("uefi: configuration table at its virtual address", run, {
        "result": "PASS", "uefi-mmap": "ok entries=7 kernel=covered runtime=3 virtual=assigned",
        "table initrd start": f"{at['initrd']:#010x} length={len(INITRD):#010x} crc32={zlib.crc32(INITRD):#010x}"}, 0))
    run, _ = uefi_setup(config_virtual=0x20100000, desc_ver=2)
    cases.append(("uefi: virtual configuration table, damaged map", run, {
        "result": "FAIL uefi-mmap", "uefi-system-table": re.compile(" signature=ok tables=9$"), "table lines": []}, 1))
    run, _ = uefi_setup(separate_map=True)
    cases.append(("uefi: tree points at another copy of the map", run, {
        "result": "PASS", "uefi-mmap": re.compile("^ok entries=6 "),
        "table exit-mmap size": "0x00000120 desc-size=0x00000030 desc-ver=1 dtb-mmap=different"}, 0))
    run, _ = uefi_setup(props={"orvek,uefi-system-table": None})
    cases.append(("uefi: mmap properties without a system table", run, {
        "result": "PASS", "uefi-system-table": None, "uefi-mmap start": None, "uefi-mmap": None, "table lines": []}, 0))
    return cases


# ---- PCI configuration through an ECAM window --------------------------------------------
#
# A tree with a generic ECAM host and a window of emulated memory behind it that holds exactly
# the buses the walk may read: a read past them faults, and every read must be an aligned word.

ECAM_BASE = 0x30000000
ECAM_COMPATIBLE = "pci-host-ecam-generic"


def ecam_window(functions, buses):
    """`buses` MiB of configuration space, all ones but for `functions` on those buses:
    {(bus offset, dev, fn): (vendor, device, command, class, header)}."""
    mem = bytearray(b"\xff" * (buses << 20))
    for (bus, dev, fn), (vendor, device, command, cls, header) in functions.items():
        if bus >= buses:
            continue
        # Status, programming interface, revision and the bytes around the header type are
        # set too: they must not leak into the reported fields.
        struct.pack_into("<4I", mem, bus << 20 | dev << 15 | fn << 12, device << 16 | vendor,
                         0x0010 << 16 | command, cls << 16 | 0x01a5, 0x5a << 24 | header << 16 | 0x4010)
    return bytes(mem)


def ecam_tree(node_props, root_cells=(2, 2), node_name="pcie@10000000", extra=()):
    cells = [(k, struct.pack(">I", v)) for k, v in zip(("#address-cells", "#size-cells"), root_cells or ())]
    return fdt_blob(("", cells, [("chosen", [("bootargs", prop_str("pci"))], []),
                                 (node_name, node_props, []), *extra]))


def ecam_reg(*cells):
    return ("reg", struct.pack(f">{len(cells)}I", *cells))


def pci_line(bus, dev, fn, vendor, device, command, cls, header):
    return (f"pci bus={bus} dev={dev} fn={fn} vendor={vendor:#06x} device={device:#06x} class={cls:#06x} "
            f"command={command:#06x} header={header:#04x}")


def pci_cases():
    compat = ("compatible", prop_str(ECAM_COMPATIBLE))
    window = lambda mib: dict(regions=[(ECAM_BASE, ecam_window(FUNCTIONS, mib))],
                              word_reads=[(ECAM_BASE, ECAM_BASE + (mib << 20))])
    host, port, port_fn2, rng, edge_fn0, edge_fn7 = (
        (0x1b36, 0x0008, 0x0000, 0x0600, 0x00), (0x1b36, 0x000c, 0x0007, 0x0604, 0x81),
        (0x1b36, 0x000c, 0x0406, 0x0604, 0x01), (0x1af4, 0x1044, 0x0006, 0x00ff, 0x00),
        (0x8086, 0x1234, 0x0002, 0x0200, 0x80), (0x8086, 0x1235, 0x0000, 0x0200, 0x00))
    FUNCTIONS = {(0, 0, 0): host, (0, 0, 1): rng,  # single-function device: its fn 1 is not looked at
                 (0, 1, 0): port, (0, 1, 2): port_fn2,  # multi-function: fn 1 absent, fn 2 reported
                 (1, 0, 0): rng, (3, 31, 0): edge_fn0, (3, 31, 7): edge_fn7,
                 (2, 5, 3): rng}  # no function 0: no device
    every = [pci_line(0, 0, 0, *host), pci_line(0, 1, 0, *port), pci_line(0, 1, 2, *port_fn2),
             pci_line(1, 0, 0, *rng), pci_line(3, 31, 0, *edge_fn0), pci_line(3, 31, 7, *edge_fn7)]
    ecam_line = lambda base, size, first, buses: f"{base:#018x} window={size:#018x} first-bus={first} buses={buses}"
    cases = [
        ("pci: functions of four buses",
         dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0, 0x400000)]), **window(4)),
         {"pci-ecam": ecam_line(ECAM_BASE, 0x400000, 0, 4), "pci lines": every}),
        # A 16 MiB window is walked for its first four buses only (the map ends after them).
        ("pci: at most four buses",
         dict(blob=ecam_tree([ecam_reg(0, ECAM_BASE, 0, 0x1000000), ("bus-range", struct.pack(">II", 0, 15)), compat]),
              **window(4)),
         {"pci-ecam": ecam_line(ECAM_BASE, 0x1000000, 0, 4), "pci lines": every}),
        # One-cell addresses, the host second in the list, a window of two buses from bus 16.
        ("pci: two-bus window from bus 16",
         dict(blob=ecam_tree([("compatible", b"orvek,pcie\0" + prop_str(ECAM_COMPATIBLE)), ecam_reg(ECAM_BASE, 0x200000),
                              ("bus-range", struct.pack(">II", 0x10, 0x1f))], root_cells=(1, 1)), **window(2)),
         {"pci-ecam": ecam_line(ECAM_BASE, 0x200000, 16, 2), "pci lines": [l.replace("bus=1 ", "bus=17 ").replace(
             "bus=0 ", "bus=16 ") for l in every[:4]]}),
        ("pci: bus range of one bus",
         dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0, 0x1000000), ("bus-range", struct.pack(">II", 0, 0))]),
              **window(1)),
         {"pci-ecam": ecam_line(ECAM_BASE, 0x1000000, 0, 1), "pci lines": every[:3]}),
        ("pci: window of less than a bus", dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0, 0xff000)])),
         {"pci-ecam": ecam_line(ECAM_BASE, 0xff000, 0, 0), "pci lines": []}),
        # The root's defaults: two address cells, one size cell.
        ("pci: default cells", dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0x100000)], root_cells=None),
                                    **window(1)),
         {"pci-ecam": ecam_line(ECAM_BASE, 0x100000, 0, 1), "pci lines": every[:3]}),
        # The virt machine's window without firmware: above 4 GiB, out of reach with the MMU off.
        ("pci: window above 4 GiB", dict(blob=ecam_tree([compat, ecam_reg(0x40, 0x10000000, 0, 0x10000000)])),
         {"pci-ecam": ecam_line(0x4010000000, 0x10000000, 0, 0), "pci lines": []}),
        ("pci: window running past 4 GiB", dict(blob=ecam_tree([compat, ecam_reg(0, 0xfff00000, 0, 0x200000)])),
         {"pci-ecam": ecam_line(0xfff00000, 0x200000, 0, 0), "pci lines": []}),
        ("pci: reg shorter than its cells", dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0)])),
         {"pci-ecam": "bad reason=reg", "pci lines": []}),
        ("pci: no reg", dict(blob=ecam_tree([compat])), {"pci-ecam": "bad reason=reg", "pci lines": []}),
        ("pci: three address cells", dict(blob=ecam_tree([compat, ecam_reg(0, 0, ECAM_BASE, 0, 0x100000)],
                                                         root_cells=(3, 2))),
         {"pci-ecam": "bad reason=reg", "pci lines": []}),
        ("pci: bus range reversed", dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0, 0x100000),
                                                         ("bus-range", struct.pack(">II", 5, 2))])),
         {"pci-ecam": "bad reason=bus-range", "pci lines": []}),
        ("pci: bus range of 4 bytes", dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0, 0x100000),
                                                           ("bus-range", struct.pack(">I", 0))])),
         {"pci-ecam": "bad reason=bus-range", "pci lines": []}),
        # Neither a lookalike compatible nor a host below the root's children is taken.
        ("pci: no generic ECAM host",
         dict(blob=ecam_tree([("compatible", prop_str(ECAM_COMPATIBLE + "-x") + prop_str("pci-host-cam-generic")),
                              ecam_reg(0, ECAM_BASE, 0, 0x100000)],
                             extra=[("soc", [], [("pcie@0", [compat, ecam_reg(0, ECAM_BASE, 0, 0x100000)], [])])])),
         {"pci-ecam": None, "pci lines": []}),
        # The first host found is the one walked.
        ("pci: two hosts",
         dict(blob=ecam_tree([compat, ecam_reg(0, ECAM_BASE, 0, 0x100000)],
                             extra=[("pcie@2", [compat, ecam_reg(0, 0x20000000, 0, 0x100000)], [])]), **window(1)),
         {"pci-ecam": ecam_line(ECAM_BASE, 0x100000, 0, 1), "pci lines": every[:3]}),
    ]
    return [(name, run, {"result": "PASS", "bootargs": "pci", **want}, 0) for name, run, want in cases]


def check(name, report, expected, code, want_code, error=None, output=""):
    problems = []
    if error:
        problems.append(error)
    expected = dict(expected)
    if "pci lines" in expected:
        # All of them, in order: a function reported twice or one too many shows.
        want = expected.pop("pci lines")
        got = report_lines(output, "pci ")
        if got != want:
            problems.append("pci lines:\n    " + "\n    ".join(got) + "\n  expected:\n    " + "\n    ".join(want))
    if code != want_code:
        problems.append(f"exit code {code}, expected {want_code}")
    for key, want in expected.items():
        got = report.get(key)
        if want is None:
            if got is not None:
                problems.append(f"{key}: unexpected line '{got}'")
        elif got is None:
            problems.append(f"{key}: line missing")
        elif isinstance(want, str) and got != want:
            problems.append(f"{key}: '{got}', expected '{want}'")
        elif not isinstance(want, str) and not want.search(got):
            problems.append(f"{key}: '{got}' does not match /{want.pattern}/")
    if problems:
        print(f"FAIL {name}:\n  " + "\n  ".join(problems) + "\n  output:\n    " +
              "\n    ".join(output.splitlines()))
        return False
    print(f"ok   {name}")
    return True


def run_unicorn_suite(kernel):
    ok = True
    for name, args, expected, want_code in unicorn_cases(kernel) + uefi_cases() + tpm_cases() + pci_cases():
        args = dict(args)
        image = args.pop("kernel", kernel)
        run = UnicornRun(image, **args)
        if "table lines" in expected:
            # All of them, in order: also shows that nothing else (unknown GUIDs) was printed.
            want = expected.pop("table lines")
            got = report_lines(run.output, "table ")
            if got != want:
                run.error = "table lines:\n    " + "\n    ".join(got) + "\n  expected:\n    " + "\n    ".join(want)
        if "tpm-event lines" in expected:
            want = expected.pop("tpm-event lines")
            got = report_lines(run.output, "tpm-event=")
            if got != want:
                run.error = "tpm-event lines:\n    " + "\n    ".join(got) + "\n  expected:\n    " + "\n    ".join(want)
        expected.setdefault("entry", f"{UnicornRun.BASE:#010x}")
        # Lines every run must have, whatever it tests.
        for key in ("r0", "cpsr", "midr", "sctlr", "entry", "dtb", "atags", "checksum", "result"):
            expected.setdefault(key, re.compile(""))
        ok &= check(name, run.report, expected, run.code, want_code, run.error, run.output)
    return ok


# ---- the kernel under QEMU ------------------------------------------------------------------

ARM926, CORTEX_A15, CORTEX_A9, ARM1136, CORTEX_A8 = "0x41069265", "0x414fc0f0", "0x410fc090", "0x4117b363", "0x410fc080"


def qemu_cases():
    """(name, machine arguments, how the kernel gets in, expected fields, exit code). `load` is
    an address for QEMU's generic loader (registers stay 0), or "kernel" for QEMU's -kernel
    boot, which passes boot data."""
    sane = dict(r0=re.compile("^0x00000000 "), sctlr=re.compile(" mmu=off dcache=off "))
    return [
        ("virt cortex-a15 svc", ["-M", "virt", "-cpu", "cortex-a15", "-m", "256"], 0x41008000,
         dict(sane, result="PASS", midr=CORTEX_A15, entry="0x41008000", dtb="none", atags="none",
              cpsr=re.compile(" mode=svc "), hsctlr=None,
              r0="0x00000000 r1=0x00000000 r2=0x00000000"), 0),
        ("virt cortex-a15 hyp", ["-M", "virt,virtualization=on", "-cpu", "cortex-a15", "-m", "256"], 0x41008000,
         dict(sane, result="PASS", cpsr=re.compile(" mode=hyp "), hsctlr=re.compile(" mmu=off dcache=off ")), 0),
        ("versatilepb arm926", ["-M", "versatilepb", "-m", "128"], 0x8000,
         dict(sane, result="PASS", midr=ARM926, entry="0x00008000"), 0),
        ("vexpress-a9 cortex-a9", ["-M", "vexpress-a9", "-cpu", "cortex-a9", "-m", "256"], 0x60008000,
         dict(sane, result="PASS", midr=CORTEX_A9, entry="0x60008000"), 0),
        ("realview-eb arm1136", ["-M", "realview-eb", "-cpu", "arm1136", "-m", "128"], 0x8000,
         dict(sane, result="PASS", midr=ARM1136), 0),
        # Without firmware the machine's configuration window lies above 4 GiB: found, not walked.
        ("virt -kernel: device tree and bootargs",
         ["-M", "virt", "-cpu", "cortex-a15", "-m", "256", "-append", "console=ttyAMA0 root=/dev/vda rw"], "kernel",
         dict(sane, result="PASS", dtb="valid totalsize=0x00100000", atags="none",
              bootargs="console=ttyAMA0 root=/dev/vda rw", r0=re.compile(" r1=0xffffffff r2=0x4"),
              **{"pci-ecam": "0x0000004010000000 window=0x0000000010000000 first-bus=0 buses=0", "pci lines": []}), 0),
        # Below 4 GiB it is walked: the host bridge and the root port on bus 0, as QEMU left them
        # (nothing enabled); the device behind the port stays out of sight while no bus number
        # has been given to the port.
        ("virt,highmem=off -kernel: PCI functions",
         ["-M", "virt,highmem=off", "-cpu", "cortex-a15", "-m", "256", "-nic", "none",
          "-device", "pcie-root-port,id=rp0,chassis=1", "-device", "virtio-rng-pci,bus=rp0"], "kernel",
         dict(sane, result="PASS", dtb=re.compile("^valid "),
              **{"pci-ecam": "0x000000003f000000 window=0x0000000001000000 first-bus=0 buses=4",
                 "pci lines": ["pci bus=0 dev=0 fn=0 vendor=0x1b36 device=0x0008 class=0x0600 command=0x0000 header=0x00",
                               "pci bus=0 dev=1 fn=0 vendor=0x1b36 device=0x000c class=0x0604 command=0x0000 header=0x01"]}), 0),
        ("versatilepb -kernel: ATAG list and command line",
         ["-M", "versatilepb", "-m", "128", "-append", "console=ttyAMA0 mem=128M"], "kernel",
         dict(sane, result="PASS", dtb="none", atags="valid", bootargs="console=ttyAMA0 mem=128M",
              r0="0x00000000 r1=0x00000183 r2=0x00000100"), 0),
        ("realview-pb-a8 -kernel: ATAG list", ["-M", "realview-pb-a8", "-cpu", "cortex-a8", "-m", "256"], "kernel",
         dict(sane, result="PASS", midr=CORTEX_A8, atags="valid", r0=re.compile(" r2=0x70000100$")), 0),
        ("virt, padding damaged", ["-M", "virt", "-cpu", "cortex-a15", "-m", "256"], (0x41008000, "damaged"),
         dict(result="FAIL checksum", checksum=re.compile("^bad expected=")), 1),
        ("virt -kernel -dtb: UEFI tables", ["-M", "virt", "-cpu", "cortex-a15", "-m", "256"], ("kernel", "uefi"),
         dict(sane, result="PASS", dtb=re.compile("^valid "),
              **{"pci-ecam": None, "uefi-system-table": re.compile(" signature=ok tables=9$"),
                 "uefi-mmap": "ok entries=2 kernel=covered runtime=1 virtual=assigned",
                 "table initrd start": re.compile(f" crc32={zlib.crc32(INITRD):#010x}$"),
                 "table exit-mmap size": re.compile(" dtb-mmap=same$")}), 0),
    ]


QEMU_UEFI_AREA = 0x4A000000  # virt RAM, clear of the kernel (RAM start) and of the tree (at 128 MiB) that QEMU loads


def qemu_uefi_files(workdir):
    """-dtb tree and the UEFI data for the virt machine; QEMU adds /memory and keeps /chosen."""
    cells = [("#address-cells", struct.pack(">I", 2)), ("#size-cells", struct.pack(">I", 2))]
    root = lambda chosen: ("", cells, [("memory", [("device_type", prop_str("memory"))], []), ("chosen", chosen, [])])
    descs = [(LOADER_CODE, 0x40000000, 0x8000, 0, 0), (RT_DATA, 0x4C000000, 0x10, 0x20000000, RUNTIME)]
    run, _ = uefi_setup(descs=descs, area=QEMU_UEFI_AREA, tree=root)
    paths = {}
    for name, data in (("dtb", run["blob"]), ("area", run["regions"][0][1])):
        paths[name] = os.path.join(workdir, f"uefi.{name}")
        with open(paths[name], "wb") as f:
            f.write(data)
    return ["-dtb", paths["dtb"], "-device", f"loader,file={paths['area']},addr={QEMU_UEFI_AREA:#x},force-raw=on"]


def run_qemu_case(kernel_path, damaged_path, workdir, case):
    name, machine, load, expected, want_code = case
    out = os.path.join(workdir, re.sub(r"\W+", "_", name) + ".txt")
    image, extra = kernel_path, []
    if load == ("kernel", "uefi"):
        load, extra = "kernel", qemu_uefi_files(workdir)
    elif isinstance(load, tuple):
        load, image = load[0], damaged_path
    if load == "kernel":
        how = ["-kernel", image, *extra]
    else:
        how = ["-device", f"loader,file={image},addr={load:#x},force-raw=on",
               "-device", f"loader,addr={load:#x},cpu-num=0"]
    cmd = qemu_launch.command([*machine, "-monitor", "none",
                               "-semihosting-config", "enable=on,target=native", *how], 60)
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    with open(out, "w") as f:
        code = subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env).returncode
    with open(out, errors="replace") as f:
        output = f.read()
    return name, parse(output), expected, code, want_code, output


def run_qemu_suite(kernel_path):
    with open(kernel_path, "rb") as f:
        kernel = f.read()
    with tempfile.TemporaryDirectory(prefix="demo_kernel_qemu_") as workdir:
        damaged = os.path.join(workdir, "damaged.bin")
        with open(damaged, "wb") as f:
            f.write(patched(kernel, len(kernel) - 0x1000, 0x01))
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 1)) as ex:
            results = list(ex.map(lambda c: run_qemu_case(kernel_path, damaged, workdir, c), qemu_cases()))
    ok = True
    for name, report, expected, code, want_code, output in results:
        if code == 124:
            print(f"FAIL {name}: timed out")
            ok = False
            continue
        ok &= check(name, report, expected, code, want_code, output=output)
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("suite", choices=["unicorn", "qemu", "all"], default="all", nargs="?")
    args = ap.parse_args()
    with open(args.kernel, "rb") as f:
        kernel = f.read()
    ok = True
    if args.suite in ("unicorn", "all"):
        ok &= run_unicorn_suite(kernel)
    if args.suite in ("qemu", "all"):
        ok &= run_qemu_suite(args.kernel)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Rewrites every BX instruction of a linked all-A32 ELF as MOV PC, Rm, in place.

ARMv4 cores without Thumb (StrongARM) have no BX; every processor of the table has MOV PC.
The two are equal when the target is A32 code, and nothing in these programs is Thumb; on ARMv7
(the only cores where firmware may call in from Thumb code) MOV PC in A32 state interworks
exactly like BX. Prebuilt
library code (Debian's libfdt) carries BX without the relocation that lets the linker's own
--fix-v4bx find it, so the rewrite goes by the ELF's mapping symbols instead: only words inside
"$a" (A32 code) stretches are touched, never literal pools ("$d"). Any "$t" (Thumb) stretch is
an error: then the rewrite would be wrong.
"""
import struct
import sys

from elftools.elf.elffile import ELFFile

BX_MASK, BX_BITS = 0x0FFFFFF0, 0x012FFF10          # BX{cond} Rm
MOV_PC = 0x01A0F000                                # MOV{cond} PC, Rm


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: fix_v4bx.py ELF")
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
        f.seek(0)
        elf = ELFFile(f)
        marks = []
        for s in elf.get_section_by_name(".symtab").iter_symbols():
            name = s.name
            if name in ("$a", "$d", "$t") or name.startswith(("$a.", "$d.", "$t.")):
                if s["st_shndx"] not in ("SHN_UNDEF", "SHN_ABS"):
                    marks.append((s["st_value"], name[1], s["st_shndx"]))
        sections = [(i, sec) for i, sec in enumerate(elf.iter_sections())
                    if sec["sh_flags"] & 0x4 and sec["sh_type"] == "SHT_PROGBITS"]  # executable
        count = 0
        for index, sec in sections:
            start, size, offset = sec["sh_addr"], sec["sh_size"], sec["sh_offset"]
            here = sorted((a, k) for a, k, shndx in marks if shndx == index)
            thumb = [a for a, k in here if k == "t"]
            if thumb:
                sys.exit(f"fix_v4bx: Thumb code at 0x{thumb[0]:x} in {sec.name}: cannot rewrite BX")
            for n, (addr, kind) in enumerate(here):
                if kind != "a":
                    continue
                end = here[n + 1][0] if n + 1 < len(here) else start + size
                for a in range((addr + 3) & ~3, end & ~3, 4):
                    pos = offset + (a - start)
                    word = struct.unpack_from("<I", data, pos)[0]
                    if (word & BX_MASK) == BX_BITS and (word >> 28) != 0xF:
                        struct.pack_into("<I", data, pos, (word & 0xF000000F) | MOV_PC)
                        count += 1
    with open(path, "wb") as f:
        f.write(data)
    print(f"fix_v4bx: {path}: {count} BX rewritten as MOV PC")


if __name__ == "__main__":
    main()

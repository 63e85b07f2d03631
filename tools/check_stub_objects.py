#!/usr/bin/python3
"""Checks objects whose code runs before any relocation is applied (the UEFI stub's, and the
boot core's probe and checks before the move) for what would break there.

Firmware calls the stub where it loaded the image, with no relocation done, so the stub may
not keep absolute addresses in its data (R_ARM_ABS32 in a data section) nor reach anything
through the GOT (R_ARM_GOT*), whose words still hold link-time addresses then.
"""
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

R_ARM_ABS32 = 2
GOT_TYPES = {26: "R_ARM_GOT_BREL", 96: "R_ARM_GOT_PREL", 95: "R_ARM_GOT_ABS"}


def problems(path):
    found = []
    with open(path, "rb") as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name(".symtab")
        for sec in elf.iter_sections():
            if not isinstance(sec, RelocationSection):
                continue
            target = elf.get_section(sec["sh_info"]).name
            is_data = not target.startswith(".text") and not target.startswith(".debug") \
                and not target.startswith(".ARM")
            for r in sec.iter_relocations():
                kind = r["r_info_type"]
                name = symtab.get_symbol(r["r_info_sym"]).name if r["r_info_sym"] else ""
                if kind in GOT_TYPES:
                    found.append(f"{GOT_TYPES[kind]} to {name or '?'} in {target}")
                elif kind == R_ARM_ABS32 and is_data:
                    found.append(f"absolute address of {name or '?'} in {target}")
    return found


def main():
    failed = False
    for path in sys.argv[1:]:
        for p in problems(path):
            print(f"check_stub_objects: {path}: {p}", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

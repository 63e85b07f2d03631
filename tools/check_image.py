#!/usr/bin/python3
"""Checks a linked boot image against every relation its layout promises.

Reads the ELF (for symbol addresses and relocations) and the flat file (for the bytes a loader
sees). Each failed relation is printed with its name; any failure makes the exit status 1 so
the build stops. On success it prints one line with the key figures.
"""
import argparse
import os
import struct
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

import c_defines

R_ARM_RELATIVE = 23
# What the code and the link are built with.
CONSTANTS = c_defines.read("image/image_constants.h")
KERNEL_OFFSET = CONSTANTS["KERNEL_OFFSET"]
STACK_SIZE = CONSTANTS["STACK_SIZE"]


class Checker:
    def __init__(self):
        self.failures = []

    def expect(self, relation, ok, detail=""):
        if not ok:
            self.failures.append(f"{relation}{': ' + detail if detail else ''}")

    def equal(self, relation, actual, expected):
        self.expect(relation, actual == expected, f"is 0x{actual:x}, must be 0x{expected:x}")


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def align_up(v, a):
    return (v + a - 1) & ~(a - 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elf", required=True)
    ap.add_argument("--image", required=True)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--heap-size", type=lambda v: int(v, 0), required=True)
    ap.add_argument("--zero-fill", type=lambda v: int(v, 0), default=0)
    ap.add_argument("--damaged-payload", action="store_true",
                    help="a fault fixture: the stream or its size word is damaged on purpose, skip "
                         "their checks")
    args = ap.parse_args()

    img = open(args.image, "rb").read()
    kernel_size = os.path.getsize(args.kernel)
    c = Checker()

    with open(args.elf, "rb") as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name(".symtab")
        sym = {}
        for s in symtab.iter_symbols():
            if s.name and s.name not in sym:
                sym[s.name] = s["st_value"]

        def addr(name):
            if name not in sym:
                c.failures.append(f"symbol {name} is missing")
                return 0
            return sym[name]

        relocs = []
        # Dynamic-linking tables nothing in the image reads; the link drops them.
        dynamic = [sec.name for sec in elf.iter_sections()
                   if sec["sh_flags"] & 2 and sec.name in (".dynamic", ".dynsym", ".dynstr", ".hash",
                                                           ".gnu.hash", ".interp")]
        for sec in elf.iter_sections():
            if isinstance(sec, RelocationSection) and sec["sh_flags"] & 2:  # SHF_ALLOC
                for r in sec.iter_relocations():
                    relocs.append((r["r_offset"], r["r_info_type"], sec.name))

    file_end = addr("__file_end")
    data_start = addr("__data_start")
    bss_start, bss_end = addr("__bss_start"), addr("__bss_end")
    stack_top, heap_limit = addr("stack_top"), addr("heap_limit")
    got_start, got_end = addr("__got_start"), addr("__got_end")
    size_word = addr("payload_size_word")
    payload = addr("kernel_payload")
    table = addr("extension_table")

    # Boot header.
    c.equal("image file size = image_end", len(img), file_end)
    c.equal("entry_nops[0]", u32(img, 0), 0xE2255A4D)
    c.equal("entry_nops[1]", u32(img, 4), 0xE2255A4D)
    for i in range(2, 8):
        c.equal(f"entry_nops[{i}]", u32(img, 4 * i), 0xE1A00000)
    c.expect('image opens with "MZ"', img[:2] == b"MZ")
    branch = u32(img, 0x20)
    target = 0x20 + 8 + (((branch & 0xFFFFFF) ^ 0x800000) - 0x800000) * 4
    c.expect("entry_branch is an A32 branch", branch >> 24 == 0xEA, f"0x{branch:08x}")
    c.equal("entry_branch leads to decompressor_start", target, addr("decompressor_start"))
    c.equal("decompressor_start at 0x1000", addr("decompressor_start"), 0x1000)
    c.equal("image_magic", u32(img, 0x24), 0x016F2818)
    c.equal("image_start", u32(img, 0x28), 0)
    c.equal("image_end", u32(img, 0x2C), file_end)
    c.equal("endian_marker", u32(img, 0x30), 0x04030201)
    c.equal("table_marker", u32(img, 0x34), 0x45454545)
    c.equal("table_offset = extension_table", u32(img, 0x38), table)
    c.equal("pe_header_offset", u32(img, 0x3C), 0x40)

    # PE/COFF header.
    c.expect("PE signature", img[0x40:0x44] == b"PE\0\0")
    for off, name, want in [(0x44, "Machine", 0x01C2), (0x46, "NumberOfSections", 2),
                            (0x54, "SizeOfOptionalHeader", 0x90), (0x56, "Characteristics", 0x0306),
                            (0x58, "Magic", 0x010B), (0x9C, "Subsystem", 10),
                            (0x9E, "DllCharacteristics", 0)]:
        c.equal(f"PE {name}", u16(img, off), want)
    c.equal("PE linker version", u16(img, 0x5A), 0x1402)
    text_size = data_start - 0x1000
    data_raw = file_end - data_start
    data_vsize = align_up(heap_limit, 0x200) - data_start
    c.equal("SizeOfCode = .text size", u32(img, 0x5C), text_size)
    c.equal("SizeOfInitializedData = .data virtual size", u32(img, 0x60), data_vsize)
    c.equal("SizeOfUninitializedData", u32(img, 0x64), 0)
    entry = u32(img, 0x68)
    c.equal("AddressOfEntryPoint = uefi_image_entry", entry, addr("uefi_image_entry"))
    c.expect("AddressOfEntryPoint even (ARM state)", entry % 2 == 0)
    c.equal("BaseOfCode", u32(img, 0x6C), 0x1000)
    c.equal("BaseOfData = .data start", u32(img, 0x70), data_start)
    c.equal("ImageBase", u32(img, 0x74), 0)
    c.equal("SectionAlignment", u32(img, 0x78), 0x1000)
    c.equal("FileAlignment", u32(img, 0x7C), 0x200)
    c.equal("image version 3.0", u32(img, 0x80) | u32(img, 0x84) << 32, 3 << 32)
    size_of_image = u32(img, 0x90)
    c.equal("SizeOfImage = .data address + virtual size", size_of_image, data_start + data_vsize)
    c.expect("SizeOfImage covers the heap", size_of_image >= heap_limit,
             f"0x{size_of_image:x} < heap end 0x{heap_limit:x}")
    c.equal("SizeOfHeaders", u32(img, 0x94), 0x1000)
    c.equal("CheckSum", u32(img, 0x98), 0)
    c.equal("NumberOfRvaAndSizes", u32(img, 0xB4), 6)
    c.expect("data directories all zero", img[0xB8:0xE8] == bytes(48))
    text_hdr = struct.unpack_from("<8sIIIIIIHHI", img, 0xE8)
    data_hdr = struct.unpack_from("<8sIIIIIIHHI", img, 0x110)
    c.expect(".text section name", text_hdr[0] == b".text\0\0\0")
    c.equal(".text VirtualSize", text_hdr[1], text_size)
    c.equal(".text VirtualAddress", text_hdr[2], 0x1000)
    c.equal(".text SizeOfRawData", text_hdr[3], text_size)
    c.equal(".text PointerToRawData", text_hdr[4], 0x1000)
    c.equal(".text Characteristics", text_hdr[9], 0x60000020)
    c.expect(".data section name", data_hdr[0] == b".data\0\0\0")
    c.equal(".data VirtualSize", data_hdr[1], data_vsize)
    c.equal(".data VirtualAddress", data_hdr[2], data_start)
    c.equal(".data SizeOfRawData", data_hdr[3], data_raw)
    c.equal(".data PointerToRawData", data_hdr[4], data_start)
    c.equal(".data Characteristics", data_hdr[9], 0xC0000040)
    c.equal("image_end = .data PointerToRawData + SizeOfRawData", file_end, data_hdr[4] + data_hdr[3])
    c.expect("no relocations or line numbers in section headers",
             text_hdr[5:9] == (0, 0, 0, 0) and data_hdr[5:9] == (0, 0, 0, 0))
    c.equal("padding no-op at 0x138", u32(img, 0x138), 0xE320F000)
    c.equal("padding no-op at 0x13c", u32(img, 0x13C), 0xE320F000)
    c.expect("zero padding up to 0x1000", img[0x140:0x1000] == bytes(0x1000 - 0x140))

    # Sections and payload.
    c.equal(".data starts at the 4 KiB boundary after payload_size_word",
            data_start, align_up(size_word + 4, 0x1000))
    c.equal("global_offset_table opens .data", got_start, data_start)
    c.expect(".data raw size is a multiple of 512", data_raw % 0x200 == 0 and data_raw > 0)
    mark = CONSTANTS["DATA_END_MARK"]
    c.expect("DATA_END_MARK has no zero byte", all(mark.to_bytes(4, "little")))
    c.equal("data_end_mark is the file's last word", addr("data_end_mark"), file_end - 4)
    c.equal("the file's last word is DATA_END_MARK", u32(img, len(img) - 4), mark)
    c.expect("zero fill after payload_size_word", img[size_word + 4:data_start] == bytes(data_start - size_word - 4))
    c.expect("kernel_payload on a 4-byte boundary", payload % 4 == 0)
    c.expect("kernel_payload after the extension table", payload > table)
    if not args.damaged_payload:
        c.expect("payload is an .xz stream", img[payload:payload + 6] == b"\xfd7zXZ\0")
        c.expect("payload stream ends with the footer magic", img[size_word - 2:size_word] == b"YZ")
    c.equal("kernel_payload_end = payload_size_word + 4", addr("kernel_payload_end"), size_word + 4)
    if not args.damaged_payload:
        c.equal("payload_size_word = decompressed kernel size", u32(img, size_word), kernel_size)

    # Extension table.
    ext = struct.unpack_from("<7I", img, table)
    c.equal("entry_length", ext[0], 6)
    c.equal("entry_tag", ext[1], 0x57545A51)
    c.equal("size_word_offset = payload_size_word", ext[2], size_word)
    c.equal("zero_fill_size = the kernel's", ext[3], args.zero_fill)
    c.equal("kernel_offset", ext[4], KERNEL_OFFSET)
    c.equal("heap_size", ext[5], args.heap_size)
    c.equal("extension table end", ext[6], 0)

    # Memory beyond the file.
    c.equal("decompressor_bss starts at image_end", bss_start, file_end)
    c.expect("decompressor_bss ends 8-byte aligned", bss_end % 8 == 0)
    c.equal("stack_top = BSS end + 4 KiB", stack_top, bss_end + STACK_SIZE)
    c.equal("heap end = stack_top + heap_size", heap_limit, stack_top + args.heap_size)
    c.equal("cache_defer_limit = BSS end + CACHE_DEFER_REACH", addr("cache_defer_limit"),
            bss_end + CONSTANTS["CACHE_DEFER_REACH"])

    # start_up_offsets: each word is the distance from itself to its target.
    sou = addr("start_up_offsets")
    for i, (name, want) in enumerate([("stack_top", stack_top), ("end of file", file_end),
                                      ("cache_defer_limit", addr("cache_defer_limit")),
                                      ("payload_size_word", size_word)]):
        got = (sou + 4 * i + u32(img, sou + 4 * i)) & 0xFFFFFFFF
        c.equal(f"start_up_offsets[{i}] reaches {name}", got, want)

    end_mark_word = addr("offset_data_end_mark")
    c.equal("the start-up code's distance word reaches data_end_mark",
            (end_mark_word + u32(img, end_mark_word)) & 0xFFFFFFFF, addr("data_end_mark"))
    c.equal("the start-up code compares with DATA_END_MARK", u32(img, addr("data_end_mark_value")),
            mark)

    # Code placement.
    fatal = [addr(n) for n in ("halt_with_message", "emit_string", "emit_char")]
    c.expect("the fatal-error path lies between the start-up code and link_layout (a file cut "
             "short still holds it)", all(addr("decompressor_start") < a < addr("link_layout")
                                          for a in fatal))
    for name in ("kernel_entry_vectors", "hyp_vector_table"):
        c.expect(f"{name} 32-byte aligned", addr(name) % 32 == 0, f"0x{addr(name):x}")
    variants = {kind: sorted(v for n, v in sym.items() if n.startswith(kind + "_caches_"))
                for kind in ("enable", "disable", "clean")}
    stretch = ([addr("dispatch_by_cpu_id"), addr("cpu_cache_table")] + variants["disable"] +
               variants["clean"] + [addr(n) for n in ("kernel_entry_vectors", "jump_to_kernel",
                                                     "jump_to_kernel_hyp", "uefi_handoff_entry")])
    c.expect("clean stretch in order: lookup, table, disable variants, clean variants, kernel "
             "entry, hand-off entry", stretch == sorted(stretch) and len(set(stretch)) == len(stretch))
    c.equal("clean stretch starts at dispatch_by_cpu_id", addr("__clean_stretch_start"), addr("dispatch_by_cpu_id"))
    c.expect("clean stretch ends with the hand-off entry",
             addr("uefi_handoff_end") <= addr("__clean_stretch_end"))
    first_in_stretch = addr("dispatch_by_cpu_id")
    c.expect("enable variants, build_section_table and mmu_on_tail before the lookup",
             all(v < first_in_stretch for v in variants["enable"] +
                 [addr("build_section_table"), addr("mmu_on_tail")]))
    c.expect("overlap_check before fixup_and_decompress", addr("overlap_check") < addr("fixup_and_decompress"))

    c.expect("no dynamic-linking tables in the image", not dynamic, ", ".join(dynamic))

    # Dynamic relocations: only relative ones, all inside what a move copies, and every word of
    # the offset table covered (the start-up code adds the load offset to all of them).
    bad = [r for r in relocs if r[1] != R_ARM_RELATIVE]
    c.expect("only R_ARM_RELATIVE dynamic relocations", not bad,
             ", ".join(f"type {t} at 0x{o:x} ({s})" for o, t, s in bad[:8]))
    outside = [o for o, t, _ in relocs if not data_start <= o < file_end]
    c.expect("relocated words lie in the writable .data section (copied by a move; firmware may "
             "map .text read-only)", not outside, ", ".join(f"0x{o:x}" for o in outside[:8]))
    rel_targets = {o for o, t, _ in relocs}
    # The three reserved words at _GLOBAL_OFFSET_TABLE_ (0: there is no .dynamic) are adjusted
    # too, harmlessly: nothing reads them.
    got_base = sym.get("_GLOBAL_OFFSET_TABLE_")
    plt_header = set(range(got_base, got_base + 12, 4)) if got_base is not None else set()
    uncovered = [w for w in range(got_start, got_end, 4) if w not in rel_targets and w not in plt_header]
    c.expect("every offset-table word holds a link-time address", not uncovered,
             ", ".join(f"0x{w:x}" for w in uncovered[:8]))

    if c.failures:
        print(f"check_image: {args.image} breaks {len(c.failures)} layout relation(s):", file=sys.stderr)
        for f in c.failures:
            print(f"  - {f}", file=sys.stderr)
        return 1
    outside_payload = file_end - (size_word + 4 - payload)
    print(f"check_image: {os.path.basename(args.image)} ok: file {file_end} bytes, payload "
          f"{size_word - payload} bytes for {kernel_size}, outside payload {outside_payload} bytes, "
          f"{len(relocs)} relative relocations, GOT {(got_end - got_start) // 4} words")
    return 0


if __name__ == "__main__":
    sys.exit(main())

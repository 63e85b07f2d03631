#!/usr/bin/python3
"""Build steps of the demo kernel image.

  check-elf ELF              fail unless the linked kernel is position-independent: no
                             relocation section with entries, no writable data with contents.
  finalize CODE OUT          append the padding to the raw code, patch the trailer offset into
                             the header and append the CRC-32 trailer.

The padding is plausible A32 code: functions of data-processing, load/store and branch
instructions with calls to shared targets, literal pools and string tables. It compresses with
the ARM branch filter and LZMA2 about as well as a real kernel does, so the decompressor does a
realistic amount of work, and it is a pure function of its seed and length.
"""
import argparse
import bisect
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
import c_defines  # noqa: E402


def layout_constants():
    """The DEMO_ defines of demo_layout.h, which the kernel is built with."""
    return c_defines.read("demo_kernel/demo_layout.h")


# ---- ELF check ------------------------------------------------------------------------------

SHT_RELA, SHT_REL, SHT_NOBITS = 4, 9, 8
SHF_WRITE, SHF_ALLOC = 1, 2
# Written by the linker for any PIE and never read by the kernel (nothing refers to them).
LINKER_BOOKKEEPING = {".dynamic", ".dynsym", ".dynstr", ".hash", ".gnu.hash", ".got"}


def elf_sections(data):
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError("not a little-endian ELF32 file")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2e)
    headers = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    strtab_off = headers[shstrndx][4]

    def name(off):
        end = data.index(b"\0", strtab_off + off)
        return data[strtab_off + off:end].decode()

    return [(name(h[0]), h[1], h[2], h[5]) for h in headers]  # name, type, flags, size


def check_elf(path):
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    for name, sh_type, flags, size in elf_sections(data):
        if size == 0:
            continue
        if sh_type in (SHT_REL, SHT_RELA):
            problems.append(f"{name}: {size} bytes of relocations (an absolute address)")
        elif flags & SHF_ALLOC and flags & SHF_WRITE and name not in LINKER_BOOKKEEPING:
            problems.append(f"{name}: {size} bytes of writable data")
        elif flags & SHF_ALLOC and name != ".text" and name not in LINKER_BOOKKEEPING:
            problems.append(f"{name}: loaded section outside .text (not in the raw binary)")
    if problems:
        sys.exit(f"demo_image: {path} is not position-independent:\n  " + "\n  ".join(problems))


# ---- padding --------------------------------------------------------------------------------

class Rng:
    """64-bit LCG (Knuth's MMIX constants); fixed here so the bytes never depend on Python's
    own generator."""

    def __init__(self, seed):
        self.state = (seed * 0x9E3779B97F4A7C15 + 1) & 0xFFFFFFFFFFFFFFFF

    def bits(self, n):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        return (self.state >> 32) >> (32 - n)

    def below(self, n):
        return (self.bits(32) * n) >> 32


class Weighted:
    """Values drawn with the given weights (integers)."""

    def __init__(self, pairs):
        self.limits, self.values, total = [], [], 0
        for weight, value in pairs:
            total += weight
            self.limits.append(total)
            self.values.append(value)

    def pick(self, rng):
        return self.values[bisect.bisect_right(self.limits, rng.below(self.limits[-1]))]


def zipf(values, flat=2):
    """Weight 1 / (rank + flat): a larger `flat` spreads the picks over more values."""
    return Weighted([(1000000 // (rank + flat), v) for rank, v in enumerate(values)])


COND = Weighted([(88, 0xE), (4, 0x0), (4, 0x1), (1, 0xA), (1, 0xB), (1, 0xC), (1, 0xD)])
# mov add sub cmp and orr bic eor rsb mvn
DP_OPS = Weighted([(30, 0xD), (22, 0x4), (12, 0x2), (10, 0xA), (8, 0x0), (8, 0xC),
                   (4, 0xE), (3, 0x1), (2, 0x3), (1, 0xF)])
REGS = Weighted([(20, 0), (16, 3), (12, 1), (10, 2), (10, 4), (8, 5), (6, 6), (5, 7),
                 (3, 8), (2, 9), (2, 10), (1, 11), (3, 12)])
SMALL_IMM = [0, 1, 1, 1, 2, 4, 8, 0x10, 0x20, 0xFF, 3, 7, 0x1F, 0x40, 0x80, 0xC]
WORDS = ("device driver failed error unable to allocate memory for irq clock reset register "
         "probe remove enable disable timeout invalid argument buffer queue interrupt status "
         "controller resource mapping region bus power state config read write init done "
         "%s: %d %08x %pOF %u bytes at\n").split(" ")


def random_instruction(rng):
    """One A32 instruction word: data processing, load/store, block transfer or multiply."""
    cond = COND.pick(rng) << 28
    rd, rn, rm = REGS.pick(rng), REGS.pick(rng), REGS.pick(rng)
    kind = rng.below(100)
    if kind < 50:
        op = DP_OPS.pick(rng)
        s = (1 << 20) if op in (0xA, 0xB) else 0
        if op == 0xA:
            rd = 0
        if op in (0xD, 0xF):
            rn = 0
        if rng.below(2):
            imm = SMALL_IMM[rng.below(16)] if rng.below(3) else rng.bits(8)
            rot = 0 if rng.below(4) else rng.below(16)
            return cond | 1 << 25 | op << 21 | s | rn << 16 | rd << 12 | rot << 8 | imm
        shift = 0 if rng.below(3) else (rng.below(32) << 7 | rng.below(4) << 5)
        return cond | op << 21 | s | rn << 16 | rd << 12 | shift | rm
    if kind < 88:
        base = 13 if rng.below(4) == 0 else rn
        load = 1 << 20 if rng.below(3) else 0
        byte = 1 << 22 if rng.below(6) == 0 else 0
        off = rng.below(16) * 4 if not byte else rng.below(32)
        return cond | 0x05800000 | byte | load | base << 16 | rd << 12 | off
    if kind < 96:
        regs = (1 << rd) | (1 << rm) | (1 << (4 + rng.below(4)))
        return cond | 0x08900000 | (rng.below(2) << 20) | rn << 16 | regs
    return cond | 0x00000090 | rng.below(2) << 21 | rd << 16 | rn << 12 | rm << 8 | REGS.pick(rng)


def generate_padding(length, seed, vocabulary=2000, idioms=400, fresh=22, flat=10, phrase=18):
    """`length` bytes (a multiple of 4) of A32-like code, a function of (length, seed) only.

    Compiled code reuses a small set of instructions and short sequences heavily (register
    moves, tests against zero, field loads), which is what makes it compress. Function bodies
    here draw `phrase` percent of their picks from Zipf-weighted idioms (runs of 2-6 words),
    `fresh` percent are new random instructions, the rest single words of a Zipf-weighted
    vocabulary, and calls and branches. The defaults give about 34% with
    `xz --arm --lzma2=preset=9e`; `flat` flattens both Zipf weightings."""
    rng = Rng(seed)
    nwords = length // 4
    out = []
    words = zipf([random_instruction(rng) for _ in range(vocabulary)], flat)
    phrases = zipf([[words.pick(rng) for _ in range(2 + rng.below(5))] for _ in range(idioms)], flat)
    # Frequently called functions, spread over the image; the branch filter turns each call
    # into its absolute target, which repeats as in real code.
    hot = zipf([rng.below(nwords) for _ in range(160)])
    recent = [0]
    # Constants and addresses that literal pools share.
    pool_values = zipf([0xC0000000 + rng.below(0x800000) * 4 for _ in range(200)] +
                       [rng.bits(32) for _ in range(40)] + [0xFFFFFFFF, 0x1000, 0x80000000, 0x7FFF])
    while len(out) < nwords:
        start = len(out)
        if rng.below(100) < 5:
            # A table of strings.
            text = bytearray()
            for _ in range(1 + rng.below(6)):
                text += " ".join(WORDS[rng.below(len(WORDS))] for _ in range(1 + rng.below(5))).encode()
                text += b"\0"
            text += b"\0" * (-len(text) % 4)
            out.extend(struct.unpack(f"<{len(text) // 4}I", text))
            continue
        saved = (0x1F0 >> rng.below(4)) & 0xFF0 | 0x10 * rng.below(2)
        out.append(0xE92D4000 | saved)  # push {saved, lr}
        if rng.below(4) == 0:
            out.append(0xE24DD000 | (rng.below(16) + 1) * 4)  # sub sp, sp, #n
        body_end = len(out) + 3 + rng.below(24) + rng.below(24)
        pool = []
        while len(out) < body_end:
            kind = rng.below(100)
            if kind < phrase:
                out.extend(phrases.pick(rng))
            elif kind < 75 - fresh:
                out.append(words.pick(rng))
            elif kind < 75:
                out.append(random_instruction(rng))
            elif kind < 84:  # bl
                target = hot.pick(rng) if rng.below(10) < 7 else recent[rng.below(len(recent))]
                out.append(0xEB000000 | (target - len(out) - 2) & 0xFFFFFF)
            elif kind < 93:  # b<cond> within the function
                out.append(COND.pick(rng) << 28 | 0x0A000000 | (rng.below(24) - 8) & 0xFFFFFF)
            else:  # ldr rd, [pc, #x]: a literal from this function's pool
                pool.append(pool_values.pick(rng) if rng.below(4) else rng.bits(32))
                out.append(0xE59F0000 | REGS.pick(rng) << 12 | ((body_end - len(out) + len(pool)) * 4) & 0xFFC)
        out.append(0xE8BD8000 | saved if rng.below(3) else 0xE12FFF1E)  # pop {.., pc} / bx lr
        out.extend(pool)
        recent.append(start)
        if len(recent) > 32:
            recent.pop(0)
    return struct.pack(f"<{nwords}I", *out[:nwords])


# ---- image ----------------------------------------------------------------------------------

def finalize(code, pad_bytes, seed):
    c = layout_constants()
    if struct.unpack_from("<I", code, c["DEMO_HDR_MAGIC"])[0] != c["DEMO_MAGIC"]:
        sys.exit("demo_image: the code does not start with the demo kernel header")
    code = bytearray(code) + b"\0" * (-len(code) % 4)
    pad = (pad_bytes + 3) & ~3
    if (len(code) + pad + 4) % 8:
        pad += 4  # the stack above the trailer starts 8-byte aligned
    image = code + generate_padding(pad, seed)
    if len(image) > c["DEMO_MAX_IMAGE_LEN"]:
        sys.exit("demo_image: padding too large")
    struct.pack_into("<I", image, c["DEMO_HDR_IMAGE_LEN"], len(image))
    return bytes(image) + struct.pack("<I", zlib.crc32(image))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("check-elf")
    p.add_argument("elf")
    p = sub.add_parser("finalize")
    p.add_argument("code")
    p.add_argument("out")
    p.add_argument("--pad-bytes", type=lambda v: int(v, 0), required=True)
    p.add_argument("--seed", type=lambda v: int(v, 0), default=1)
    args = ap.parse_args()

    if args.cmd == "check-elf":
        check_elf(args.elf)
    else:
        with open(args.code, "rb") as f:
            image = finalize(f.read(), args.pad_bytes, args.seed)
        tmp = args.out + ".tmp"
        with open(tmp, "wb") as f:
            f.write(image)
        os.replace(tmp, args.out)


if __name__ == "__main__":
    main()

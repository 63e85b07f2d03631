/* Demo kernel: reports the state it was entered with through ARM semihosting and ends the
 * emulation with exit code 0 (pass) or 1 (fail).
 *
 * The report, one "orvek-demo: " line per item, in this order (tests parse it):
 *   r0=0x... r1=0x... r2=0x...                      registers at entry
 *   cpsr=0x... mode=svc irq=masked fiq=masked async=masked
 *   midr=0x...
 *   sctlr=0x... mmu=off dcache=off icache=on
 *   hsctlr=0x... mmu=off dcache=off icache=off       only in HYP mode
 *   entry=0x...                                      address of the image's first byte
 *   dtb=valid totalsize=0x... | dtb=bad reason=WORD | dtb=none
 *   atags=valid | atags=bad reason=WORD | atags=none (looked for only when dtb=none)
 *   bootargs=...                                     /chosen/bootargs or ATAG_CMDLINE, if any;
 *                                                    bytes outside printable ASCII and "\" as \xNN
 *   model=...                                        the root's "model", if any; escaped the same
 *   UEFI lines, only when the tree's /chosen has "orvek,uefi-system-table" (see below)
 *   PCI lines, only when a child of the root is compatible with "pci-host-ecam-generic"
 *   checksum=ok value=0x... length=0x... | checksum=bad expected=0x... got=0x... length=0x...
 *                                       | checksum=bad reason=length length=0x...
 *   PASS | FAIL REASON...   reasons: r0 mode mmu dcache hyp-mmu hyp-dcache uefi-table uefi-mmap
 *                                    checksum
 * A fault (on cores where the vectors could be installed) prints
 * "FAIL exception=NAME" instead and also exits with 1.
 *
 * Built position-independent with no writable data and no library: every access is to the
 * stack, to the image itself (PC-relative) or to the boot data that r2 points at, which is read
 * one byte at a time and only within the sizes that its own header or tags declare (capped), so
 * a damaged tree or list cannot make it read past them. The one exception is the PCI
 * configuration window the tree describes, read in 32-bit words within its stated size.
 *
 * UEFI lines. Numbers: 0x + 16 hex digits for the 64-bit addresses (system table, memory-map
 * start, frame-buffer base), 0x + 8 hex digits for other hex values, decimal where N is shown.
 *   uefi-system-table=0x... signature=ok|bad tables=N
 *                  | uefi-system-table=bad reason=length|address
 *       signature "IBI SYST" in the header; N = NumberOfTableEntries. "address": the table
 *       lies above 4 GiB or its 72 bytes run past the end of the address space.
 *   uefi-mmap start=0x... size=0x... desc-size=0x... desc-ver=N   the four mmap properties
 *   uefi-mmap=ok entries=N kernel=covered|uncovered runtime=N virtual=none|identity|assigned|unset|mixed
 *                  | uefi-mmap=bad reason=WORD
 *       WORD, in the order tested: missing (a property absent), length (a property of the wrong
 *       length; no "uefi-mmap start" line for these two), unfilled (start all ones, the stub's
 *       placeholder), address (map above 4 GiB or running past the end of the address space),
 *       desc-size (below 40 or not a multiple of 8), size (0 or not a multiple of desc-size),
 *       count (more than 512 descriptors), version (not 1), pages (a descriptor of 0 pages),
 *       wrap (start + pages * 4096 not below 2^64), overlap (two descriptors share a byte).
 *       kernel: [entry, entry + code bytes) lies within descriptors of type EfiLoaderCode or
 *       EfiLoaderData. runtime: descriptors with Attribute bit 63; virtual: their VirtualStart
 *       equals PhysicalStart for all (identity), is all ones for all (unset), differs from
 *       PhysicalStart and is not all ones for all (assigned), none without runtime ones.
 *   Only when signature=ok and uefi-mmap=ok, one line per configuration-table entry with a
 *   known GUID, in table order, the first 64 entries at most (records are read at the entry's
 *   VendorTable). A ConfigurationTable pointer inside a runtime descriptor's assigned virtual
 *   range (the firmware converts it in SetVirtualAddressMap) is mapped back to its physical
 *   address through the map:
 *   table initrd start=0x... length=0x... crc32=0x...|unchecked   (unchecked: above 64 MiB or
 *                                                                   past the address space)
 *   table framebuffer width=N height=N depth=N base=0x... stride=N red=BITS/SHIFT
 *                     green=BITS/SHIFT blue=BITS/SHIFT reserved=BITS/SHIFT
 *   table rng-seed length=N head=HEX     HEX: the first seed bytes, at most 8, 2 digits each
 *   table tpm-log format=N length=N final=N
 *   table tpm-final-events version=N events=N    the firmware's TCG2 final-events table
 *       After either of these two, for a crypto-agile log (format 2; the final-events table
 *       always is one), one line per PCR 9 event in the log copy or the table, in order:
 *   tpm-event=log|final pcr=9 type=N size=N [tag=0x... label=TEXT] [sha256=HEX]
 *       tag and label (at most 64 bytes, escaped as bootargs, the blank too) for an
 *       EV_EVENT_TAG event; HEX:
 *       its SHA-256 digest, 64 digits. The log copy is walked up to its length (at most
 *       1 MiB), after its Spec ID entry, until a zero entry; the final-events table for its
 *       NumberOfEvents, at most 256 entries and 64 KiB. An entry that cannot be sized (an
 *       unknown hash algorithm, more than 8 digests, past the end) ends the walk with
 *   tpm-event=log|final bad offset=N      N: that entry's offset in the log bytes (the copy's
 *                                         log_bytes, or the table's entries)
 *   table memreserve
 *   table exit-mmap size=0x... desc-size=0x... desc-ver=N dtb-mmap=same|different
 *       same: the tree's four mmap properties describe this record's descriptor array
 *   table processor-mode start-psr=0x... start-control=0x... handoff-psr=0x... handoff-control=0x...
 *   table firmware-dtb
 *   table NAME bad-pointer=0x...    a VendorTable of 0 or whose record passes 4 GiB
 * FAIL uefi-table: the system-table line is not signature=ok. FAIL uefi-mmap: the check line
 * is not "uefi-mmap=ok" with kernel=covered.
 *
 * PCI lines: what the first such node's configuration window (its "reg", read with the root's
 * #address-cells and #size-cells, defaults 2 and 1; its "bus-range", default 0-255, gives the
 * window's first bus) shows at the moment of entry. They never fail the run.
 *   pci-ecam=0x... window=0x... first-bus=N buses=N | pci-ecam=bad reason=reg|bus-range
 *       base and size, 16 hex digits each. buses: those walked, the whole 1 MiB buses of the
 *       window, at most 4 and at most the bus range; 0 when they would reach beyond 4 GiB.
 *       reg: cells other than 1 or 2, or fewer bytes than one address and size;
 *       bus-range: not 8 bytes, or not first <= last <= 255.
 *   pci bus=N dev=N fn=N vendor=0xVVVV device=0xDDDD class=0xCCSS command=0xCCCC header=0xHH
 *       one per function, in bus, device, function order: the words at 0 (vendor, device),
 *       4 (command), 8 (base class and sub-class) and 0x0c (header type), each read with one
 *       aligned 32-bit load. Function 0 first; a vendor of 0xffff there means no device, and
 *       functions 1-7 are looked at only when bit 7 of its header type is set. */
#include <stdint.h>

#include "demo_layout.h"

#define SYS_WRITE0 0x04
#define SYS_EXIT 0x18
#define SYS_EXIT_EXTENDED 0x20
#define ADP_Stopped_ApplicationExit 0x20026
#define ADP_Stopped_RunTimeErrorUnknown 0x20023

#define MODE_SVC 0x13
#define MODE_HYP 0x1a

#define SCTLR_M (1u << 0)
#define SCTLR_C (1u << 2)
#define SCTLR_I (1u << 12)

#define FDT_MAGIC 0xd00dfeedu
#define FDT_BEGIN_NODE 1u
#define FDT_END_NODE 2u
#define FDT_PROP 3u
#define FDT_NOP 4u
#define FDT_END 9u
#define FDT_V16_HEADER 36u /* up to size_dt_strings */
#define FDT_V17_HEADER 40u /* and size_dt_struct */
/* Beyond this a size field is taken as damage, not as a tree to walk. */
#define FDT_MAX_SIZE (32u << 20)

#define ATAG_NONE 0x00000000u
#define ATAG_CORE 0x54410001u
#define ATAG_CMDLINE 0x54410009u
#define ATAG_MAX_LIST (64u << 10)

/* Filled by start.S. */
struct entry_state {
    uint32_t r0, r1, r2, cpsr;
    const uint8_t *start; /* first byte of the image */
    uint32_t code_bytes;  /* code before the padding */
};

void demo_main(const struct entry_state *e) __attribute__((noreturn, visibility("default")));

/* ---- semihosting ---------------------------------------------------------------------- */

static uint32_t semihost(uint32_t op, const void *arg) {
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static void __attribute__((noreturn)) finish(uint32_t code) {
    if (code == 0) {
        semihost(SYS_EXIT, (const void *)ADP_Stopped_ApplicationExit);
    } else {
        uint32_t block[2] = {ADP_Stopped_ApplicationExit, code};
        semihost(SYS_EXIT_EXTENDED, block);
        /* Only reached where the extended call is missing: any other reason exits with 1. */
        semihost(SYS_EXIT, (const void *)ADP_Stopped_RunTimeErrorUnknown);
    }
    for (;;) {}
}

/* ---- output lines ---------------------------------------------------------------------- */

struct out {
    unsigned n;
    char buf[124];
};

static void out_flush(struct out *o) {
    o->buf[o->n] = 0;
    semihost(SYS_WRITE0, o->buf);
    o->n = 0;
}

static void out_char(struct out *o, char c) {
    if (o->n == sizeof o->buf - 1) out_flush(o);
    o->buf[o->n++] = c;
}

static void out_str(struct out *o, const char *s) {
    while (*s) out_char(o, *s++);
}

static void out_hex(struct out *o, uint32_t v) {
    out_str(o, "0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        out_char(o, "0123456789abcdef"[(v >> shift) & 0xf]);
}

/* Printable ASCII as is; anything else, and the backslash, as \xNN, so a value always stays
 * on its one line. */
static void out_escaped(struct out *o, const uint8_t *p, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        uint8_t c = p[i];
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out_char(o, (char)c);
        } else {
            out_str(o, "\\x");
            out_char(o, "0123456789abcdef"[c >> 4]);
            out_char(o, "0123456789abcdef"[c & 0xf]);
        }
    }
}

/* As out_escaped, with the blank escaped too: for a value inside a key=value word. */
static void out_escaped_word(struct out *o, const uint8_t *p, uint32_t len) {
    for (uint32_t i = 0; i < len; i++) {
        if (p[i] == ' ')
            out_str(o, "\\x20");
        else
            out_escaped(o, p + i, 1);
    }
}

static void line_begin(struct out *o, const char *key) {
    o->n = 0;
    out_str(o, "orvek-demo: ");
    out_str(o, key);
}

static void line_end(struct out *o) {
    out_char(o, '\n');
    out_flush(o);
}

static void out_onoff(struct out *o, const char *key, uint32_t on) {
    out_char(o, ' ');
    out_str(o, key);
    out_str(o, on ? "=on" : "=off");
}

/* ---- memory ---------------------------------------------------------------------------- */

static uint32_t be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

static int bytes_equal(const uint8_t *p, const char *s, uint32_t len) {
    for (uint32_t i = 0; i < len; i++)
        if (p[i] != (uint8_t)s[i]) return 0;
    return 1;
}

/* Length of the NUL-terminated string at p, or `room` when no NUL lies within room bytes. */
static uint32_t str_len(const uint8_t *p, uint32_t room) {
    uint32_t n = 0;
    while (n < room && p[n]) n++;
    return n;
}

/* ---- CRC-32 (IEEE 802.3, as zlib) ------------------------------------------------------- */

static uint32_t crc32(const uint8_t *p, uint32_t len) {
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        table[i] = c;
    }
    uint32_t c = 0xffffffffu;
    for (uint32_t i = 0; i < len; i++) c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
    return ~c;
}

/* ---- flattened device tree -------------------------------------------------------------- */

struct fdt {
    const uint8_t *base;
    uint32_t total;
    const uint8_t *st; /* structure block */
    uint32_t st_size;
    const uint8_t *str; /* strings block */
    uint32_t str_size;
};

struct prop {
    const uint8_t *value; /* NULL: absent */
    uint32_t len;
};

/* The /chosen properties of the UEFI path, in this order. */
enum {
    uefi_systab,
    uefi_mmap_start,
    uefi_mmap_size,
    uefi_mmap_desc_size,
    uefi_mmap_desc_ver,
    uefi_prop_count
};

struct found {
    const uint8_t *bootargs; /* NULL: none */
    uint32_t bootargs_len;
    const uint8_t *model; /* NULL: none */
    uint32_t model_len;
    struct prop uefi[uefi_prop_count];
    struct prop addr_cells, size_cells; /* the root's */
    int ecam;                           /* a root child is a generic ECAM host */
    struct prop ecam_reg, ecam_bus_range;
};

/* Field by field: an aggregate initialiser may become a memset call, which this kernel lacks. */
static void found_clear(struct found *f) {
    f->bootargs = 0;
    f->bootargs_len = 0;
    f->model = 0;
    f->model_len = 0;
    for (int i = 0; i < uefi_prop_count; i++) {
        f->uefi[i].value = 0;
        f->uefi[i].len = 0;
    }
    f->addr_cells.value = f->size_cells.value = 0;
    f->addr_cells.len = f->size_cells.len = 0;
    f->ecam = 0;
    f->ecam_reg.value = f->ecam_bus_range.value = 0;
    f->ecam_reg.len = f->ecam_bus_range.len = 0;
}

/* 1 when the string list [p, p + len) holds `s` as one of its entries. */
static int strlist_has(const uint8_t *p, uint32_t len, const char *s) {
    uint32_t k = str_len((const uint8_t *)s, 64);
    for (uint32_t at = 0; at < len;) {
        uint32_t n = str_len(p + at, len - at);
        if (n == k && bytes_equal(p + at, s, k)) return 1;
        at += n + 1;
    }
    return 0;
}

/* NUL-separated, in the order of the enum above. */
static const char uefi_prop_names[] =
    "orvek,uefi-system-table\0orvek,uefi-mmap-start\0orvek,uefi-mmap-size\0"
    "orvek,uefi-mmap-desc-size\0orvek,uefi-mmap-desc-ver";

static void note_chosen_prop(struct found *out, const uint8_t *name, uint32_t n,
                             const uint8_t *value, uint32_t len) {
    if (n == 8 && bytes_equal(name, "bootargs", 8)) {
        out->bootargs = value;
        out->bootargs_len = str_len(value, len);
        return;
    }
    const char *known = uefi_prop_names;
    for (int i = 0; i < uefi_prop_count; i++) {
        uint32_t k = 0;
        while (known[k]) k++;
        if (n == k && bytes_equal(name, known, k)) {
            out->uefi[i].value = value;
            out->uefi[i].len = len;
            return;
        }
        known += k + 1;
    }
}

/* 0: not a tree (no magic); 1: valid header; -1: bad header, *reason says why. */
static int fdt_header(struct fdt *f, uint32_t addr, const char **reason) {
    const uint8_t *h = (const uint8_t *)addr;
    if (addr == 0 || be32(h) != FDT_MAGIC) return 0;
    uint32_t total = be32(h + 4);
    if (total < FDT_V17_HEADER || total > FDT_MAX_SIZE || addr > 0xffffffffu - total) {
        *reason = "totalsize";
        return -1;
    }
    /* From here on every read lies within totalsize. */
    uint32_t off_st = be32(h + 8), off_str = be32(h + 12), off_rsv = be32(h + 16);
    uint32_t version = be32(h + 20), last_comp = be32(h + 24);
    uint32_t str_size = be32(h + 32), st_size = be32(h + 36);
    if (version < 16 || last_comp > 17) {
        *reason = "version";
        return -1;
    }
    uint32_t header = version < 17 ? FDT_V16_HEADER : FDT_V17_HEADER;
    if ((off_st & 3) || off_st < header || off_st > total) {
        *reason = "struct-bounds";
        return -1;
    }
    if (version < 17) st_size = total - off_st; /* no size field before version 17 */
    if (st_size > total - off_st) {
        *reason = "struct-bounds";
        return -1;
    }
    if (off_str > total || str_size > total - off_str) {
        *reason = "strings-bounds";
        return -1;
    }
    /* The memory reservation map: 16-byte entries up to one of all zeros. */
    if ((off_rsv & 7) || off_rsv < header || off_rsv > total) {
        *reason = "rsvmap-bounds";
        return -1;
    }
    for (uint32_t off = off_rsv;; off += 16) {
        if (total - off < 16) {
            *reason = "rsvmap-end";
            return -1;
        }
        int zero = 1;
        for (int i = 0; i < 16; i++) zero &= h[off + i] == 0;
        if (zero) break;
    }
    f->base = h;
    f->total = total;
    f->st = h + off_st;
    f->st_size = st_size;
    f->str = h + off_str;
    f->str_size = str_size;
    return 1;
}

/* Walks the whole structure block; NULL when it is well formed, else the reason. Records
 * /chosen/bootargs and the UEFI properties (properties of the root's child "chosen"), the
 * root's model and cell sizes, and the first root child compatible with the generic ECAM
 * host (only there do the root's cells describe its "reg"). Every step consumes at least
 * one token word, so the walk ends within st_size / 4 steps whatever the contents. */
static const char *fdt_walk(const struct fdt *f, struct found *out) {
    uint32_t off = 0, depth = 0, roots = 0;
    int in_chosen = 0;
    int node_ecam = 0; /* the current root child */
    struct prop node_reg = {0, 0}, node_bus_range = {0, 0};

    for (;;) {
        if (f->st_size - off < 4) return "no-end";
        uint32_t token = be32(f->st + off);
        off += 4;
        uint32_t room = f->st_size - off;

        if (token == FDT_BEGIN_NODE) {
            const uint8_t *name = f->st + off;
            uint32_t n = str_len(name, room);
            uint32_t padded = (n + 4) & ~3u; /* exceeds room also when no NUL was found */
            if (padded > room) return "node-name";
            if (depth == 0 && roots++) return "second-root";
            if (depth == 1 && n == 6 && bytes_equal(name, "chosen", 6)) in_chosen = 1;
            if (depth == 1) {
                node_ecam = 0;
                node_reg.value = node_bus_range.value = 0;
            }
            depth++;
            off += padded;
        } else if (token == FDT_END_NODE) {
            if (depth == 0) return "end-node";
            if (depth == 2) {
                in_chosen = 0;
                if (node_ecam && !out->ecam) {
                    out->ecam = 1;
                    out->ecam_reg = node_reg;
                    out->ecam_bus_range = node_bus_range;
                }
            }
            depth--;
        } else if (token == FDT_PROP) {
            if (room < 8) return "prop";
            uint32_t len = be32(f->st + off), nameoff = be32(f->st + off + 4);
            off += 8;
            room -= 8;
            if (depth == 0) return "prop-outside-node";
            if (len > room || ((len + 3) & ~3u) > room) return "prop-len";
            if (nameoff >= f->str_size) return "prop-name";
            const uint8_t *pname = f->str + nameoff;
            uint32_t n = str_len(pname, f->str_size - nameoff);
            if (n == f->str_size - nameoff) return "prop-name";
            if (in_chosen && depth == 2) note_chosen_prop(out, pname, n, f->st + off, len);
            if (depth == 1 && n == 5 && bytes_equal(pname, "model", 5)) {
                out->model = f->st + off;
                out->model_len = str_len(f->st + off, len);
            }
            struct prop value = {f->st + off, len};
            if (depth == 1 && n == 14 && bytes_equal(pname, "#address-cells", 14))
                out->addr_cells = value;
            if (depth == 1 && n == 11 && bytes_equal(pname, "#size-cells", 11))
                out->size_cells = value;
            if (depth == 2 && n == 10 && bytes_equal(pname, "compatible", 10))
                node_ecam = strlist_has(f->st + off, len, "pci-host-ecam-generic");
            if (depth == 2 && n == 3 && bytes_equal(pname, "reg", 3)) node_reg = value;
            if (depth == 2 && n == 9 && bytes_equal(pname, "bus-range", 9)) node_bus_range = value;
            off += (len + 3) & ~3u;
        } else if (token == FDT_END) {
            if (depth != 0 || roots == 0) return "unbalanced";
            return 0;
        } else if (token != FDT_NOP) {
            return "token";
        }
    }
}

/* ---- ATAG list -------------------------------------------------------------------------- */

/* 0: no list (first tag is not ATAG_CORE); 1: valid; -1: bad, *reason says why. */
static int atags_walk(uint32_t addr, struct found *out, const char **reason) {
    if (addr == 0 || (addr & 3) || addr > 0xffffffffu - ATAG_MAX_LIST) return 0;
    const uint8_t *p = (const uint8_t *)addr;
    if (le32(p + 4) != ATAG_CORE) return 0;
    uint32_t off = 0;
    for (;;) {
        if (ATAG_MAX_LIST - off < 8) {
            *reason = "no-end";
            return -1;
        }
        uint32_t words = le32(p + off), tag = le32(p + off + 4);
        if (tag == ATAG_NONE) return 1;
        if (words < 2 || words > (ATAG_MAX_LIST - off) / 4) {
            *reason = "size";
            return -1;
        }
        if (tag == ATAG_CMDLINE) {
            out->bootargs = p + off + 8;
            out->bootargs_len = str_len(p + off + 8, (words - 2) * 4);
        }
        off += words * 4;
    }
}

/* ---- UEFI hand-off data ----------------------------------------------------------------- */

#define EFI_SYSTAB_SIG_LO 0x20494249u /* "IBI " */
#define EFI_SYSTAB_SIG_HI 0x54535953u /* "SYST" */
#define EFI_SYSTAB_BYTES 72u          /* header and the twelve 4-byte members */
#define EFI_SYSTAB_NUM_TABLES 64u
#define EFI_SYSTAB_CONFIG_TABLE 68u
#define EFI_CONFIG_ENTRY_BYTES 20u
#define EFI_LOADER_CODE 1u
#define EFI_LOADER_DATA 2u
#define EFI_DESC_MIN_BYTES 40u
#define EFI_PAGE_SHIFT 12

/* Caps on what is walked, so damaged counts stay cheap. */
#define MMAP_MAX_ENTRIES 512u
#define CONFIG_MAX_TABLES 64u
#define INITRD_MAX_CRC (64u << 20)
#define RNG_HEAD_BYTES 8u
/* Caps on the TPM logs walked: a damaged length or count cannot make the walk run on. */
#define TPM_LOG_MAX_BYTES (1u << 20)
#define TPM_FINAL_MAX_BYTES (64u << 10)
#define TPM_MAX_EVENTS 256u
#define TPM_MAX_DIGESTS 8u
#define TPM_LOG_PCR 9u
#define TPM_LABEL_MAX 64u
#define TPM_ALG_SHA256 0x000bu
#define EV_NO_ACTION 3u
#define EV_EVENT_TAG 6u

enum {
    table_initrd,
    table_framebuffer,
    table_rng_seed,
    table_tpm_log,
    table_memreserve,
    table_exit_mmap,
    table_processor_mode,
    table_firmware_dtb,
    table_tpm_final,
    table_kind_count
};

/* GUIDs in their in-memory (mixed-endian) layout, indexed by the kinds above. */
// clang-format off
static const uint8_t table_guids[table_kind_count][16] = {
    {0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68},
    {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95},
    {0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b},
    {0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa},
    {0xc6, 0xb0, 0x8e, 0x88, 0xde, 0x8e, 0xf5, 0x4f, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2},
    {0x3f, 0x68, 0x0f, 0x80, 0x8b, 0xd0, 0x3a, 0x42, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4},
    {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2},
    {0xd5, 0x21, 0xb6, 0xb1, 0x9c, 0xf1, 0xa5, 0x41, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0},
    {0x96, 0xd0, 0x2e, 0x1e, 0xe2, 0x30, 0x54, 0x42, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25},
};
// clang-format on

/* Bytes read at each kind's record; NUL-separated names in the same order. */
static const uint8_t table_record_bytes[table_kind_count] = {
    8, 64, 4 + RNG_HEAD_BYTES, 9, 0, 24, 16, 0, 16};
static const char table_names[] =
    "initrd\0framebuffer\0rng-seed\0tpm-log\0memreserve\0exit-mmap\0processor-mode\0firmware-dtb\0"
    "tpm-final-events";

static uint64_t le64(const uint8_t *p) { return (uint64_t)le32(p + 4) << 32 | le32(p); }

static uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

static uint32_t le16(const uint8_t *p) { return (uint32_t)p[1] << 8 | p[0]; }

static void out_hex64(struct out *o, uint64_t v) {
    out_hex(o, (uint32_t)(v >> 32));
    uint32_t lo = (uint32_t)v;
    for (int shift = 28; shift >= 0; shift -= 4)
        out_char(o, "0123456789abcdef"[(lo >> shift) & 0xf]);
}

/* Decimal by subtraction: the core may have no divide instruction and there is no library. */
static void out_dec(struct out *o, uint32_t v) {
    static const uint32_t powers[] = {1000000000u, 100000000u, 10000000u, 1000000u, 100000u,
                                      10000u,      1000u,      100u,      10u,      1u};
    int started = 0;
    for (unsigned i = 0; i < sizeof powers / sizeof powers[0]; i++) {
        char d = '0';
        while (v >= powers[i]) {
            v -= powers[i];
            d++;
        }
        if (d != '0' || started || powers[i] == 1) {
            out_char(o, d);
            started = 1;
        }
    }
}

static void out_field_dec(struct out *o, const char *key, uint32_t v) {
    out_str(o, key);
    out_dec(o, v);
}

static void out_field_hex(struct out *o, const char *key, uint32_t v) {
    out_str(o, key);
    out_hex(o, v);
}

/* Bitwise: a table would need 1 KiB more stack for what is usually a one-off. */
static uint32_t crc32_bitwise(const uint8_t *p, uint32_t len) {
    uint32_t c = 0xffffffffu;
    for (uint32_t i = 0; i < len; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
    }
    return ~c;
}

/* 1 when [addr, addr + len) is a usable 32-bit range (len 0 included). */
static int range_fits(uint64_t addr, uint32_t len) {
    return addr <= 0xffffffffu && (uint32_t)addr <= 0xffffffffu - len;
}

struct mmap_view {
    const uint8_t *map;
    uint32_t size, desc_size, desc_ver, entries;
    uint64_t start;
};

static uint64_t desc_start(const uint8_t *d) { return le64(d + 8); }
static uint64_t desc_virtual(const uint8_t *d) { return le64(d + 16); }
static uint64_t desc_pages(const uint8_t *d) { return le64(d + 24); }
static uint64_t desc_end(const uint8_t *d) {
    return desc_start(d) + (desc_pages(d) << EFI_PAGE_SHIFT);
}

/* NULL when the map is well formed (entries set), else the reason. Reads only within the map. */
static const char *mmap_check(struct mmap_view *m) {
    if (m->start == ~(uint64_t)0) return "unfilled";
    if (!range_fits(m->start, m->size)) return "address";
    if (m->desc_size < EFI_DESC_MIN_BYTES || (m->desc_size & 7)) return "desc-size";
    if (m->size == 0) return "size";
    /* Counted by subtraction (no divide); the cap bounds the loop. */
    uint32_t n = 0, rest = m->size;
    while (rest >= m->desc_size && n <= MMAP_MAX_ENTRIES) {
        rest -= m->desc_size;
        n++;
    }
    if (n > MMAP_MAX_ENTRIES) return "count";
    if (rest) return "size";
    if (m->desc_ver != 1) return "version";
    m->map = (const uint8_t *)(uint32_t)m->start;
    m->entries = n;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *d = m->map + i * m->desc_size;
        uint64_t pages = desc_pages(d);
        if (pages == 0) return "pages";
        if ((pages >> (64 - EFI_PAGE_SHIFT)) || desc_end(d) <= desc_start(d)) return "wrap";
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t *a = m->map + i * m->desc_size;
        uint64_t a_start = desc_start(a), a_end = desc_end(a);
        for (uint32_t j = i + 1; j < n; j++) {
            const uint8_t *b = m->map + j * m->desc_size;
            if (desc_start(b) < a_end && a_start < desc_end(b)) return "overlap";
        }
    }
    return 0;
}

/* 1 when [lo, hi) lies within loader-code and loader-data descriptors of a well-formed map.
 * Descriptors do not overlap, so each step moves to a new one: at most `entries` steps. */
static int mmap_covers(const struct mmap_view *m, uint64_t lo, uint64_t hi) {
    for (uint32_t step = 0; lo < hi; step++) {
        if (step == m->entries) return 0;
        uint32_t i;
        for (i = 0; i < m->entries; i++) {
            const uint8_t *d = m->map + i * m->desc_size;
            uint32_t type = le32(d);
            if ((type == EFI_LOADER_CODE || type == EFI_LOADER_DATA) && desc_start(d) <= lo &&
                lo < desc_end(d)) {
                lo = desc_end(d);
                break;
            }
        }
        if (i == m->entries) return 0;
    }
    return 1;
}

static const char *mmap_virtual(const struct mmap_view *m, uint32_t *runtime) {
    int identity = 1, unset = 1, assigned = 1;
    *runtime = 0;
    for (uint32_t i = 0; i < m->entries; i++) {
        const uint8_t *d = m->map + i * m->desc_size;
        if (!(le32(d + 36) & 0x80000000u)) /* Attribute bit 63: EFI_MEMORY_RUNTIME */
            continue;
        uint64_t phys = desc_start(d), virt = desc_virtual(d);
        ++*runtime;
        identity &= virt == phys;
        unset &= virt == ~(uint64_t)0;
        assigned &= virt != phys && virt != ~(uint64_t)0;
    }
    if (*runtime == 0) return "none";
    return identity ? "identity" : unset ? "unset" : assigned ? "assigned" : "mixed";
}

/* Digest size of a TPM 2.0 hash algorithm, 0 for one this kernel does not know. */
static uint32_t tpm_digest_bytes(uint32_t alg) {
    switch (alg) {
    case 0x0004: return 20; /* SHA-1 */
    case 0x000b: return 32; /* SHA-256 */
    case 0x000c: return 48; /* SHA-384 */
    case 0x000d: return 64; /* SHA-512 */
    case 0x0012: return 32; /* SM3-256 */
    default: return 0;
    }
}

/* One "tpm-event=SOURCE ..." line per PCR 9 event among the crypto-agile entries in
 * [p, p + len), at most `count` entries; with `spec_first` the log opens with its Spec ID
 * entry in the old format, which is stepped over. A walk that meets an entry it cannot size
 * says where. Reads stay within len. */
static void report_tpm_events(struct out *o, const char *source, const uint8_t *p, uint32_t len,
                              uint32_t count, int spec_first) {
    uint32_t off = 0;
    if (spec_first) {
        if (len < 32 || le32(p) != 0 || le32(p + 4) != EV_NO_ACTION || le32(p + 28) > len - 32)
            goto bad;
        off = 32 + le32(p + 28);
    }
    if (count > TPM_MAX_EVENTS) count = TPM_MAX_EVENTS;
    for (uint32_t n = 0; n < count && off < len; n++) {
        if (len - off < 12) goto bad;
        const uint8_t *ev = p + off;
        uint32_t pcr = le32(ev), type = le32(ev + 4), digests = le32(ev + 8);
        uint32_t at = off + 12;
        const uint8_t *sha256 = 0;
        if (digests > TPM_MAX_DIGESTS) goto bad;
        for (uint32_t d = 0; d < digests; d++) {
            if (len - at < 2) goto bad;
            uint32_t alg = le16(p + at), bytes = tpm_digest_bytes(alg);
            if (bytes == 0 || len - at - 2 < bytes) goto bad;
            if (alg == TPM_ALG_SHA256) sha256 = p + at + 2;
            at += 2 + bytes;
        }
        if (len - at < 4) goto bad;
        uint32_t size = le32(p + at);
        at += 4;
        if (size > len - at) goto bad;
        if (type == 0 && size == 0) /* the zero fill after the last entry */
            return;
        if (pcr == TPM_LOG_PCR) {
            const uint8_t *data = p + at;
            line_begin(o, "tpm-event=");
            out_str(o, source);
            out_field_dec(o, " pcr=", pcr);
            out_field_dec(o, " type=", type);
            out_field_dec(o, " size=", size);
            if (type == EV_EVENT_TAG && size >= 8 && le32(data + 4) <= size - 8) {
                out_field_hex(o, " tag=", le32(data));
                uint32_t label = le32(data + 4);
                out_str(o, " label=");
                out_escaped_word(o, data + 8, label < TPM_LABEL_MAX ? label : TPM_LABEL_MAX);
            }
            if (sha256) {
                out_str(o, " sha256=");
                for (uint32_t i = 0; i < 32; i++) {
                    out_char(o, "0123456789abcdef"[sha256[i] >> 4]);
                    out_char(o, "0123456789abcdef"[sha256[i] & 0xf]);
                }
            }
            line_end(o);
        }
        off = at + size;
    }
    return;
bad:
    line_begin(o, "tpm-event=");
    out_str(o, source);
    out_field_dec(o, " bad offset=", off);
    line_end(o);
}

static void report_table(struct out *o, uint32_t kind, const uint8_t *rec,
                         const struct mmap_view *m, int mmap_props) {
    const char *name = table_names;
    for (uint32_t k = 0; k < kind; k++) name += str_len((const uint8_t *)name, 64) + 1;
    line_begin(o, "table ");
    out_str(o, name);
    if (rec == 0 || !range_fits((uint32_t)rec, table_record_bytes[kind])) {
        out_field_hex(o, " bad-pointer=", (uint32_t)rec);
        line_end(o);
        return;
    }
    switch (kind) {
    case table_initrd: {
        uint32_t start = le32(rec), len = le32(rec + 4);
        out_field_hex(o, " start=", start);
        out_field_hex(o, " length=", len);
        if (len <= INITRD_MAX_CRC && range_fits(start, len))
            out_field_hex(o, " crc32=", crc32_bitwise((const uint8_t *)start, len));
        else
            out_str(o, " crc32=unchecked");
        break;
    }
    case table_framebuffer: {
        out_field_dec(o, " width=", le16(rec + 0x12));
        out_field_dec(o, " height=", le16(rec + 0x14));
        out_field_dec(o, " depth=", le16(rec + 0x16));
        out_str(o, " base=");
        out_hex64(o, (uint64_t)le32(rec + 0x3a) << 32 | le32(rec + 0x18));
        out_field_dec(o, " stride=", le16(rec + 0x24));
        static const char channels[] = "red\0green\0blue\0reserved";
        const char *c = channels;
        for (int i = 0; i < 4; i++) {
            out_char(o, ' ');
            out_str(o, c);
            out_field_dec(o, "=", rec[0x26 + 2 * i]);
            out_field_dec(o, "/", rec[0x27 + 2 * i]);
            c += str_len((const uint8_t *)c, 16) + 1;
        }
        break;
    }
    case table_rng_seed: {
        uint32_t len = le32(rec);
        out_field_dec(o, " length=", len);
        out_str(o, " head=");
        for (uint32_t i = 0; i < len && i < RNG_HEAD_BYTES; i++) {
            out_char(o, "0123456789abcdef"[rec[4 + i] >> 4]);
            out_char(o, "0123456789abcdef"[rec[4 + i] & 0xf]);
        }
        break;
    }
    case table_tpm_log: {
        uint32_t len = le32(rec);
        out_field_dec(o, " format=", rec[8]);
        out_field_dec(o, " length=", len);
        out_field_dec(o, " final=", le32(rec + 4));
        line_end(o);
        /* Only the crypto-agile log's events are walked. */
        if (rec[8] == 2 && len <= TPM_LOG_MAX_BYTES && range_fits((uint32_t)rec, 9 + len))
            report_tpm_events(o, "log", rec + 9, len, TPM_MAX_EVENTS, 1);
        return;
    }
    case table_tpm_final: {
        uint32_t events = le32(rec + 8);
        out_field_dec(o, " version=", le32(rec));
        out_field_dec(o, " events=", events);
        line_end(o);
        /* The table states no byte size: the walk is bounded by the count and a cap. */
        if (le32(rec + 12) == 0 && range_fits((uint32_t)rec, 16 + TPM_FINAL_MAX_BYTES))
            report_tpm_events(o, "final", rec + 16, TPM_FINAL_MAX_BYTES, events, 0);
        return;
    }
    case table_exit_mmap: {
        uint32_t size = le32(rec), desc_size = le32(rec + 4), desc_ver = le32(rec + 8);
        out_field_hex(o, " size=", size);
        out_field_hex(o, " desc-size=", desc_size);
        out_field_dec(o, " desc-ver=", desc_ver);
        int same = mmap_props && m->start == (uint32_t)rec + 24u && m->size == size &&
                   m->desc_size == desc_size && m->desc_ver == desc_ver;
        out_str(o, same ? " dtb-mmap=same" : " dtb-mmap=different");
        break;
    }
    case table_processor_mode:
        out_field_hex(o, " start-psr=", le32(rec));
        out_field_hex(o, " start-control=", le32(rec + 4));
        out_field_hex(o, " handoff-psr=", le32(rec + 8));
        out_field_hex(o, " handoff-control=", le32(rec + 12));
        break;
    default: /* memreserve, firmware-dtb: their presence is the report */ break;
    }
    line_end(o);
}

/* SetVirtualAddressMap converts the system table's own pointers (ConfigurationTable among
 * them) to virtual addresses; the map's runtime descriptors lead back to the physical ones.
 * An address in no assigned virtual range is taken as physical. */
static uint32_t to_physical(const struct mmap_view *m, uint32_t addr) {
    for (uint32_t i = 0; i < m->entries; i++) {
        const uint8_t *d = m->map + i * m->desc_size;
        uint64_t phys = desc_start(d), virt = desc_virtual(d);
        uint64_t bytes = desc_pages(d) << EFI_PAGE_SHIFT;
        if (!(le32(d + 36) & 0x80000000u) || virt == phys || virt == ~(uint64_t)0) continue;
        if (virt <= addr && addr - virt < bytes && phys + (addr - virt) <= 0xffffffffu)
            return (uint32_t)(phys + (addr - virt));
    }
    return addr;
}

static void report_config_tables(struct out *o, const uint8_t *st, const struct mmap_view *m,
                                 int mmap_props) {
    uint32_t count = le32(st + EFI_SYSTAB_NUM_TABLES);
    uint32_t addr = to_physical(m, le32(st + EFI_SYSTAB_CONFIG_TABLE));
    if (count > CONFIG_MAX_TABLES) count = CONFIG_MAX_TABLES;
    if (addr == 0 || !range_fits(addr, count * EFI_CONFIG_ENTRY_BYTES)) return;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = (const uint8_t *)addr + i * EFI_CONFIG_ENTRY_BYTES;
        for (uint32_t kind = 0; kind < table_kind_count; kind++) {
            if (bytes_equal(entry, (const char *)table_guids[kind], 16)) {
                report_table(o, kind, (const uint8_t *)le32(entry + 16), m, mmap_props);
                break;
            }
        }
    }
}

/* The UEFI lines (header comment); returns the new failure count. */
static int report_uefi(struct out *o, const struct found *fd, const struct entry_state *e,
                       const char **fail, int nfail) {
    const struct prop *systab = &fd->uefi[uefi_systab];
    const uint8_t *st = 0;
    line_begin(o, "uefi-system-table=");
    if (systab->len != 8) {
        out_str(o, "bad reason=length");
    } else if (!range_fits(be64(systab->value), EFI_SYSTAB_BYTES)) {
        out_str(o, "bad reason=address");
    } else {
        const uint8_t *t = (const uint8_t *)be32(systab->value + 4);
        int sig = le32(t) == EFI_SYSTAB_SIG_LO && le32(t + 4) == EFI_SYSTAB_SIG_HI;
        out_hex64(o, be64(systab->value));
        out_str(o, sig ? " signature=ok" : " signature=bad");
        out_field_dec(o, " tables=", le32(t + EFI_SYSTAB_NUM_TABLES));
        if (sig) st = t;
    }
    line_end(o);
    if (!st) fail[nfail++] = "uefi-table";

    struct mmap_view m = {0, 0, 0, 0, 0, 0};
    const char *reason = 0;
    static const uint8_t lengths[uefi_prop_count] = {8, 8, 4, 4, 4};
    for (int i = uefi_mmap_start; i < uefi_prop_count && !reason; i++) {
        if (!fd->uefi[i].value)
            reason = "missing";
        else if (fd->uefi[i].len != lengths[i])
            reason = "length";
    }
    int props = reason == 0;
    if (props) {
        m.start = be64(fd->uefi[uefi_mmap_start].value);
        m.size = be32(fd->uefi[uefi_mmap_size].value);
        m.desc_size = be32(fd->uefi[uefi_mmap_desc_size].value);
        m.desc_ver = be32(fd->uefi[uefi_mmap_desc_ver].value);
        line_begin(o, "uefi-mmap start=");
        out_hex64(o, m.start);
        out_field_hex(o, " size=", m.size);
        out_field_hex(o, " desc-size=", m.desc_size);
        out_field_dec(o, " desc-ver=", m.desc_ver);
        line_end(o);
        reason = mmap_check(&m);
    }
    line_begin(o, "uefi-mmap=");
    if (reason) {
        out_str(o, "bad reason=");
        out_str(o, reason);
        fail[nfail++] = "uefi-mmap";
    } else {
        uint64_t lo = (uint32_t)e->start;
        int covered = mmap_covers(&m, lo, lo + e->code_bytes);
        uint32_t runtime;
        const char *virt = mmap_virtual(&m, &runtime);
        out_field_dec(o, "ok entries=", m.entries);
        out_str(o, covered ? " kernel=covered" : " kernel=uncovered");
        out_field_dec(o, " runtime=", runtime);
        out_str(o, " virtual=");
        out_str(o, virt);
        if (!covered) fail[nfail++] = "uefi-mmap";
    }
    line_end(o);

    /* The table pointer may be virtual: without a sound map there is no knowing where it is. */
    if (st && !reason) report_config_tables(o, st, &m, props);
    return nfail;
}

/* ---- PCI functions through the ECAM window ---------------------------------------------- */

#define PCI_MAX_BUSES 4u
#define PCI_BUS_SHIFT 20 /* 32 devices x 8 functions x 4 KiB of configuration space */
#define PCI_DEV_SHIFT 15
#define PCI_FN_SHIFT 12
#define PCI_MULTI_FUNCTION 0x80u

/* One 32-bit load: configuration space is device memory, read in whole aligned words. */
static uint32_t pci_read32(uint32_t addr) { return *(const volatile uint32_t *)addr; }

static void out_field_hex_digits(struct out *o, const char *key, uint32_t v, int digits) {
    out_str(o, key);
    out_str(o, "0x");
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out_char(o, "0123456789abcdef"[(v >> shift) & 0xf]);
}

static uint64_t be_cells(const uint8_t *p, uint32_t cells) {
    return cells == 2 ? be64(p) : be32(p);
}

static void report_pci_function(struct out *o, uint32_t bus, uint32_t dev, uint32_t fn, uint32_t id,
                                uint32_t command, uint32_t class, uint32_t header) {
    line_begin(o, "pci");
    out_field_dec(o, " bus=", bus);
    out_field_dec(o, " dev=", dev);
    out_field_dec(o, " fn=", fn);
    out_field_hex_digits(o, " vendor=", id & 0xffff, 4);
    out_field_hex_digits(o, " device=", id >> 16, 4);
    out_field_hex_digits(o, " class=", class >> 16, 4);
    out_field_hex_digits(o, " command=", command & 0xffff, 4);
    out_field_hex_digits(o, " header=", header, 2);
    line_end(o);
}

/* The "pci-ecam" line and one "pci" line per function found (header comment). */
static void report_pci(struct out *o, const struct found *fd) {
    uint32_t ac = fd->addr_cells.len == 4 ? be32(fd->addr_cells.value) : 2;
    uint32_t sc = fd->size_cells.len == 4 ? be32(fd->size_cells.value) : 1;
    const struct prop *reg = &fd->ecam_reg, *range = &fd->ecam_bus_range;
    line_begin(o, "pci-ecam=");
    if (ac < 1 || ac > 2 || sc < 1 || sc > 2 || !reg->value || reg->len < 4 * (ac + sc)) {
        out_str(o, "bad reason=reg");
        line_end(o);
        return;
    }
    uint32_t first = 0, last = 255;
    if (range->value) {
        if (range->len == 8) {
            first = be32(range->value);
            last = be32(range->value + 4);
        }
        if (range->len != 8 || first > last || last > 255) {
            out_str(o, "bad reason=bus-range");
            line_end(o);
            return;
        }
    }
    uint64_t base = be_cells(reg->value, ac), size = be_cells(reg->value + 4 * ac, sc);
    /* Whole buses of the window only, and a few of them: enough for the devices tested. */
    uint32_t buses = last - first + 1;
    if (buses > PCI_MAX_BUSES) buses = PCI_MAX_BUSES;
    if ((size >> PCI_BUS_SHIFT) < buses) buses = (uint32_t)(size >> PCI_BUS_SHIFT);
    /* With the MMU off nothing beyond 4 GiB can be reached. */
    if (!range_fits(base, buses << PCI_BUS_SHIFT)) buses = 0;
    out_hex64(o, base);
    out_str(o, " window=");
    out_hex64(o, size);
    out_field_dec(o, " first-bus=", first);
    out_field_dec(o, " buses=", buses);
    line_end(o);

    for (uint32_t b = 0; b < buses; b++) {
        for (uint32_t dev = 0; dev < 32; dev++) {
            for (uint32_t fn = 0; fn < 8; fn++) {
                uint32_t cfg = (uint32_t)base +
                               (b << PCI_BUS_SHIFT | dev << PCI_DEV_SHIFT | fn << PCI_FN_SHIFT);
                uint32_t id = pci_read32(cfg);
                if ((id & 0xffff) == 0xffff) {
                    if (fn == 0) break; /* no device */
                    continue;
                }
                uint32_t command = pci_read32(cfg + 4), class = pci_read32(cfg + 8);
                uint32_t header = (pci_read32(cfg + 0x0c) >> 16) & 0xff;
                report_pci_function(o, first + b, dev, fn, id, command, class, header);
                if (fn == 0 && !(header & PCI_MULTI_FUNCTION)) break;
            }
        }
    }
}

/* ---- report ---------------------------------------------------------------------------- */

static const char *mode_name(uint32_t mode) {
    switch (mode) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1a: return "hyp";
    case 0x1b: return "und";
    case 0x1f: return "sys";
    default: return "unknown";
    }
}

static void report_sctlr(struct out *o, const char *key, uint32_t v) {
    line_begin(o, key);
    out_hex(o, v);
    out_onoff(o, "mmu", v & SCTLR_M);
    out_onoff(o, "dcache", v & SCTLR_C);
    out_onoff(o, "icache", v & SCTLR_I);
    line_end(o);
}

void demo_main(const struct entry_state *e) {
    struct out o;
    const char *fail[10];
    int nfail = 0;
    uint32_t mode = e->cpsr & 0x1f;

    line_begin(&o, "r0=");
    out_hex(&o, e->r0);
    out_str(&o, " r1=");
    out_hex(&o, e->r1);
    out_str(&o, " r2=");
    out_hex(&o, e->r2);
    line_end(&o);
    if (e->r0 != 0) fail[nfail++] = "r0";

    line_begin(&o, "cpsr=");
    out_hex(&o, e->cpsr);
    out_str(&o, " mode=");
    out_str(&o, mode_name(mode));
    out_str(&o, (e->cpsr & 0x80) ? " irq=masked" : " irq=unmasked");
    out_str(&o, (e->cpsr & 0x40) ? " fiq=masked" : " fiq=unmasked");
    out_str(&o, (e->cpsr & 0x100) ? " async=masked" : " async=unmasked");
    line_end(&o);
    if (mode != MODE_SVC && mode != MODE_HYP) fail[nfail++] = "mode";

    uint32_t midr, sctlr;
    __asm__ volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    line_begin(&o, "midr=");
    out_hex(&o, midr);
    line_end(&o);
    report_sctlr(&o, "sctlr=", sctlr);
    if (sctlr & SCTLR_M) fail[nfail++] = "mmu";
    if (sctlr & SCTLR_C) fail[nfail++] = "dcache";
    if (mode == MODE_HYP) {
        /* In HYP mode the HYP translation regime is the one in force. */
        uint32_t hsctlr;
        __asm__ volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(hsctlr));
        report_sctlr(&o, "hsctlr=", hsctlr);
        if (hsctlr & SCTLR_M) fail[nfail++] = "hyp-mmu";
        if (hsctlr & SCTLR_C) fail[nfail++] = "hyp-dcache";
    }

    line_begin(&o, "entry=");
    out_hex(&o, (uint32_t)e->start);
    line_end(&o);

    struct found found;
    found_clear(&found);
    struct fdt f;
    const char *reason = 0;
    int tree = fdt_header(&f, e->r2, &reason);
    if (tree > 0) {
        reason = fdt_walk(&f, &found);
        if (reason) {
            tree = -1;
            found_clear(&found);
        }
    }
    line_begin(&o, "dtb=");
    if (tree > 0) {
        out_str(&o, "valid totalsize=");
        out_hex(&o, f.total);
    } else if (tree < 0) {
        out_str(&o, "bad reason=");
        out_str(&o, reason);
    } else {
        out_str(&o, "none");
    }
    line_end(&o);

    int atags = 0;
    if (tree == 0) {
        atags = atags_walk(e->r2, &found, &reason);
        if (atags < 0) found.bootargs = 0;
    }
    line_begin(&o, "atags=");
    if (atags > 0) {
        out_str(&o, "valid");
    } else if (atags < 0) {
        out_str(&o, "bad reason=");
        out_str(&o, reason);
    } else {
        out_str(&o, "none");
    }
    line_end(&o);

    if (found.bootargs) {
        line_begin(&o, "bootargs=");
        out_escaped(&o, found.bootargs, found.bootargs_len);
        line_end(&o);
    }

    if (found.model) {
        line_begin(&o, "model=");
        out_escaped(&o, found.model, found.model_len);
        line_end(&o);
    }

    if (found.uefi[uefi_systab].value) nfail = report_uefi(&o, &found, e, fail, nfail);

    if (found.ecam) report_pci(&o, &found);

    uint32_t len = le32(e->start + DEMO_HDR_IMAGE_LEN);
    line_begin(&o, "checksum=");
    if (len < e->code_bytes || len > DEMO_MAX_IMAGE_LEN || (len & 3)) {
        out_str(&o, "bad reason=length length=");
        out_hex(&o, len);
        fail[nfail++] = "checksum";
    } else {
        uint32_t expected = le32(e->start + len);
        uint32_t got = crc32(e->start, len);
        if (got == expected) {
            out_str(&o, "ok value=");
            out_hex(&o, got);
        } else {
            out_str(&o, "bad expected=");
            out_hex(&o, expected);
            out_str(&o, " got=");
            out_hex(&o, got);
            fail[nfail++] = "checksum";
        }
        out_str(&o, " length=");
        out_hex(&o, len);
    }
    line_end(&o);

    if (nfail == 0) {
        line_begin(&o, "PASS");
        line_end(&o);
        finish(0);
    }
    line_begin(&o, "FAIL");
    for (int i = 0; i < nfail; i++) {
        out_char(&o, ' ');
        out_str(&o, fail[i]);
    }
    line_end(&o);
    finish(1);
}

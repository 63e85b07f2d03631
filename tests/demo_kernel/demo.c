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
 *   checksum=ok value=0x... length=0x... | checksum=bad expected=0x... got=0x... length=0x...
 *                                       | checksum=bad reason=length length=0x...
 *   PASS | FAIL REASON...   reasons: r0 mode mmu dcache hyp-mmu hyp-dcache checksum
 * A fault (on cores where the vectors could be installed) prints
 * "FAIL exception=NAME" instead and also exits with 1.
 *
 * Built position-independent with no writable data and no library: every access is to the
 * stack, to the image itself (PC-relative) or to the boot data that r2 points at, which is read
 * one byte at a time and only within the sizes that its own header or tags declare (capped), so
 * a damaged tree or list cannot make it read past them. */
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
    const uint8_t *start;  /* first byte of the image */
    uint32_t code_bytes;   /* code before the padding */
};

void demo_main(const struct entry_state *e) __attribute__((noreturn, visibility("default")));

/* ---- semihosting ---------------------------------------------------------------------- */

static uint32_t semihost(uint32_t op, const void *arg)
{
    register uint32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static void __attribute__((noreturn)) finish(uint32_t code)
{
    if (code == 0) {
        semihost(SYS_EXIT, (const void *)ADP_Stopped_ApplicationExit);
    } else {
        uint32_t block[2] = {ADP_Stopped_ApplicationExit, code};
        semihost(SYS_EXIT_EXTENDED, block);
        /* Only reached where the extended call is missing: any other reason exits with 1. */
        semihost(SYS_EXIT, (const void *)ADP_Stopped_RunTimeErrorUnknown);
    }
    for (;;) {
    }
}

/* ---- output lines ---------------------------------------------------------------------- */

struct out {
    unsigned n;
    char buf[124];
};

static void out_flush(struct out *o)
{
    o->buf[o->n] = 0;
    semihost(SYS_WRITE0, o->buf);
    o->n = 0;
}

static void out_char(struct out *o, char c)
{
    if (o->n == sizeof o->buf - 1)
        out_flush(o);
    o->buf[o->n++] = c;
}

static void out_str(struct out *o, const char *s)
{
    while (*s)
        out_char(o, *s++);
}

static void out_hex(struct out *o, uint32_t v)
{
    out_str(o, "0x");
    for (int shift = 28; shift >= 0; shift -= 4)
        out_char(o, "0123456789abcdef"[(v >> shift) & 0xf]);
}

/* Printable ASCII as is; anything else, and the backslash, as \xNN, so a value always stays
 * on its one line. */
static void out_escaped(struct out *o, const uint8_t *p, uint32_t len)
{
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

static void line_begin(struct out *o, const char *key)
{
    o->n = 0;
    out_str(o, "orvek-demo: ");
    out_str(o, key);
}

static void line_end(struct out *o)
{
    out_char(o, '\n');
    out_flush(o);
}

static void out_onoff(struct out *o, const char *key, uint32_t on)
{
    out_char(o, ' ');
    out_str(o, key);
    out_str(o, on ? "=on" : "=off");
}

/* ---- memory ---------------------------------------------------------------------------- */

static uint32_t be32(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t le32(const uint8_t *p)
{
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

static int bytes_equal(const uint8_t *p, const char *s, uint32_t len)
{
    for (uint32_t i = 0; i < len; i++)
        if (p[i] != (uint8_t)s[i])
            return 0;
    return 1;
}

/* Length of the NUL-terminated string at p, or `room` when no NUL lies within room bytes. */
static uint32_t str_len(const uint8_t *p, uint32_t room)
{
    uint32_t n = 0;
    while (n < room && p[n])
        n++;
    return n;
}

/* ---- CRC-32 (IEEE 802.3, as zlib) ------------------------------------------------------- */

static uint32_t crc32(const uint8_t *p, uint32_t len)
{
    uint32_t table[256];
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? (c >> 1) ^ 0xedb88320u : c >> 1;
        table[i] = c;
    }
    uint32_t c = 0xffffffffu;
    for (uint32_t i = 0; i < len; i++)
        c = table[(c ^ p[i]) & 0xff] ^ (c >> 8);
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

struct found {
    const uint8_t *bootargs; /* NULL: none */
    uint32_t bootargs_len;
};

/* 0: not a tree (no magic); 1: valid header; -1: bad header, *reason says why. */
static int fdt_header(struct fdt *f, uint32_t addr, const char **reason)
{
    const uint8_t *h = (const uint8_t *)addr;
    if (addr == 0 || be32(h) != FDT_MAGIC)
        return 0;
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
    if (version < 17)
        st_size = total - off_st; /* no size field before version 17 */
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
        for (int i = 0; i < 16; i++)
            zero &= h[off + i] == 0;
        if (zero)
            break;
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
 * /chosen/bootargs (a property of the root's child "chosen"). Every step consumes at least
 * one token word, so the walk ends within st_size / 4 steps whatever the contents. */
static const char *fdt_walk(const struct fdt *f, struct found *out)
{
    uint32_t off = 0, depth = 0, roots = 0;
    int in_chosen = 0;

    for (;;) {
        if (f->st_size - off < 4)
            return "no-end";
        uint32_t token = be32(f->st + off);
        off += 4;
        uint32_t room = f->st_size - off;

        if (token == FDT_BEGIN_NODE) {
            const uint8_t *name = f->st + off;
            uint32_t n = str_len(name, room);
            uint32_t padded = (n + 4) & ~3u; /* exceeds room also when no NUL was found */
            if (padded > room)
                return "node-name";
            if (depth == 0 && roots++)
                return "second-root";
            if (depth == 1 && n == 6 && bytes_equal(name, "chosen", 6))
                in_chosen = 1;
            depth++;
            off += padded;
        } else if (token == FDT_END_NODE) {
            if (depth == 0)
                return "end-node";
            if (depth == 2)
                in_chosen = 0;
            depth--;
        } else if (token == FDT_PROP) {
            if (room < 8)
                return "prop";
            uint32_t len = be32(f->st + off), nameoff = be32(f->st + off + 4);
            off += 8;
            room -= 8;
            if (depth == 0)
                return "prop-outside-node";
            if (len > room || ((len + 3) & ~3u) > room)
                return "prop-len";
            if (nameoff >= f->str_size)
                return "prop-name";
            const uint8_t *pname = f->str + nameoff;
            uint32_t n = str_len(pname, f->str_size - nameoff);
            if (n == f->str_size - nameoff)
                return "prop-name";
            if (in_chosen && depth == 2 && n == 8 && bytes_equal(pname, "bootargs", 8)) {
                out->bootargs = f->st + off;
                out->bootargs_len = str_len(f->st + off, len);
            }
            off += (len + 3) & ~3u;
        } else if (token == FDT_END) {
            if (depth != 0 || roots == 0)
                return "unbalanced";
            return 0;
        } else if (token != FDT_NOP) {
            return "token";
        }
    }
}

/* ---- ATAG list -------------------------------------------------------------------------- */

/* 0: no list (first tag is not ATAG_CORE); 1: valid; -1: bad, *reason says why. */
static int atags_walk(uint32_t addr, struct found *out, const char **reason)
{
    if (addr == 0 || (addr & 3) || addr > 0xffffffffu - ATAG_MAX_LIST)
        return 0;
    const uint8_t *p = (const uint8_t *)addr;
    if (le32(p + 4) != ATAG_CORE)
        return 0;
    uint32_t off = 0;
    for (;;) {
        if (ATAG_MAX_LIST - off < 8) {
            *reason = "no-end";
            return -1;
        }
        uint32_t words = le32(p + off), tag = le32(p + off + 4);
        if (tag == ATAG_NONE)
            return 1;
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

/* ---- report ---------------------------------------------------------------------------- */

static const char *mode_name(uint32_t mode)
{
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

static void report_sctlr(struct out *o, const char *key, uint32_t v)
{
    line_begin(o, key);
    out_hex(o, v);
    out_onoff(o, "mmu", v & SCTLR_M);
    out_onoff(o, "dcache", v & SCTLR_C);
    out_onoff(o, "icache", v & SCTLR_I);
    line_end(o);
}

void demo_main(const struct entry_state *e)
{
    struct out o;
    const char *fail[8];
    int nfail = 0;
    uint32_t mode = e->cpsr & 0x1f;

    line_begin(&o, "r0=");
    out_hex(&o, e->r0);
    out_str(&o, " r1=");
    out_hex(&o, e->r1);
    out_str(&o, " r2=");
    out_hex(&o, e->r2);
    line_end(&o);
    if (e->r0 != 0)
        fail[nfail++] = "r0";

    line_begin(&o, "cpsr=");
    out_hex(&o, e->cpsr);
    out_str(&o, " mode=");
    out_str(&o, mode_name(mode));
    out_str(&o, (e->cpsr & 0x80) ? " irq=masked" : " irq=unmasked");
    out_str(&o, (e->cpsr & 0x40) ? " fiq=masked" : " fiq=unmasked");
    out_str(&o, (e->cpsr & 0x100) ? " async=masked" : " async=unmasked");
    line_end(&o);
    if (mode != MODE_SVC && mode != MODE_HYP)
        fail[nfail++] = "mode";

    uint32_t midr, sctlr;
    __asm__ volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
    __asm__ volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(sctlr));
    line_begin(&o, "midr=");
    out_hex(&o, midr);
    line_end(&o);
    report_sctlr(&o, "sctlr=", sctlr);
    if (sctlr & SCTLR_M)
        fail[nfail++] = "mmu";
    if (sctlr & SCTLR_C)
        fail[nfail++] = "dcache";
    if (mode == MODE_HYP) {
        /* In HYP mode the HYP translation regime is the one in force. */
        uint32_t hsctlr;
        __asm__ volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(hsctlr));
        report_sctlr(&o, "hsctlr=", hsctlr);
        if (hsctlr & SCTLR_M)
            fail[nfail++] = "hyp-mmu";
        if (hsctlr & SCTLR_C)
            fail[nfail++] = "hyp-dcache";
    }

    line_begin(&o, "entry=");
    out_hex(&o, (uint32_t)e->start);
    line_end(&o);

    struct found found = {0, 0};
    struct fdt f;
    const char *reason = 0;
    int tree = fdt_header(&f, e->r2, &reason);
    if (tree > 0) {
        reason = fdt_walk(&f, &found);
        if (reason) {
            tree = -1;
            found.bootargs = 0;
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
        if (atags < 0)
            found.bootargs = 0;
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

// The benchmark's reference: a bare-metal program that only runs one liblzma build (the image's
// own, or Debian's stock armel liblzma.a) on the image's own payload, into the same destination,
// then reports the semihosting clock and the generic timer's virtual count before and after the
// decode (under -icount, instructions).
#include <lzma.h>
#include <stddef.h>
#include <stdint.h>

extern const uint8_t kernel_payload[], kernel_payload_end[];

#define OUTPUT ((uint8_t *)0x40008000u)
#define DICTIONARY_BASE 0x48000000u

static uint8_t heap[64 * 1024] __attribute__((aligned(8)));
static size_t heap_used;
static uintptr_t dictionary_next = DICTIONARY_BASE;

static long semihost(long op, const void *arg) {
    register long r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("svc 0x123456" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

static void put_hex(const char *label, uint64_t v, int digits) {
    char line[64];
    size_t n = 0;
    while (*label) line[n++] = *label++;
    for (int s = 4 * digits - 4; s >= 0; s -= 4) line[n++] = "0123456789abcdef"[(v >> s) & 0xf];
    line[n++] = '\n';
    line[n] = 0;
    semihost(0x04, line);
}

static void *bench_alloc(void *opaque, size_t nmemb, size_t size) {
    (void)opaque;
    size_t bytes = nmemb * size;
    if (bytes > sizeof(heap) / 2) {  // the dictionary
        void *p = (void *)dictionary_next;
        dictionary_next += (bytes + 4095) & ~(size_t)4095;
        return p;
    }
    size_t at = (heap_used + 7) & ~(size_t)7;
    if (at + bytes >= sizeof(heap)) return NULL;
    heap_used = at + bytes;
    return heap + at;
}

static void bench_free(void *opaque, void *p) {
    (void)opaque;
    (void)p;
}

static uint64_t virtual_count(void) {
    uint32_t lo, hi;
    __asm__ volatile(".arch armv7-a\n\tmrrc p15, 1, %0, %1, c14\n\t.arch armv4t"
                     : "=r"(lo), "=r"(hi));
    return (uint64_t)hi << 32 | lo;
}

static uint32_t counter_frequency(void) {
    uint32_t f;
    __asm__ volatile(".arch armv7-a\n\tmrc p15, 0, %0, c14, c0, 0\n\t.arch armv4t" : "=r"(f));
    return f;
}

// liblzma reaches the C library's allocator only without an lzma_allocator; never here.
// Debian's build also carries the stack protector.
uintptr_t __stack_chk_guard = 0x5a3c96e1u;
// clang-format off
void __stack_chk_fail(void) { semihost(0x18, (const void *)0x20023); for (;;) {} }   // run-time error
void *malloc(size_t n) { (void)n; return NULL; }
void *calloc(size_t n, size_t m) { (void)n; (void)m; return NULL; }
// clang-format on
void free(void *p) { (void)p; }

void reference_main(void) {
    static const lzma_allocator allocator = {bench_alloc, bench_free, NULL};
    uint64_t memlimit = UINT64_MAX;
    size_t in_pos = 0, out_pos = 0;
    uint64_t before = virtual_count();
    lzma_ret r = lzma_stream_buffer_decode(
        &memlimit, LZMA_TELL_UNSUPPORTED_CHECK, &allocator, kernel_payload, &in_pos,
        (size_t)(kernel_payload_end - kernel_payload), OUTPUT, &out_pos, SIZE_MAX - (size_t)OUTPUT);
    uint64_t after = virtual_count();
    put_hex("orvek-bench: clock=", (uint32_t)semihost(0x10, NULL), 8);
    put_hex("orvek-bench: counter-before=", before, 16);
    put_hex("orvek-bench: counter-after=", after, 16);
    put_hex("orvek-bench: frequency=", counter_frequency(), 8);
    put_hex("orvek-bench: result=", (uint32_t)r, 8);
    put_hex("orvek-bench: decoded=", (uint32_t)out_pos, 8);
    semihost(0x18, (const void *)0x20026);  // application exit
    for (;;) {}
}

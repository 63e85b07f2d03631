// Cache control of the cores with a protection unit instead of an MMU: ARM740T (v3-style
// unified cache) and ARM940T/ARM946E-S. One region (7) covers the whole 4 GiB, cached and
// buffered with full access.
// Every routine: no stack; preserves r4, r7, r8, r9, sp; clobbers r0-r3, r5, r6, r10-r12.

    .syntax unified
    .arm
    .arch armv4

#define REGION_ALL      0x3f            // base 0, size 4 GiB, enabled
#define REGION_7        0x80
#define REGION_7_FULL   0xc000          // access bits of region 7

    .section .text.enable_caches, "ax"

    .global enable_caches_pu_v4
enable_caches_pu_v4:
    mov     r0, #REGION_ALL
    mcr     p15, 0, r0, c6, c7, 0       // region 7, data
    mcr     p15, 0, r0, c6, c7, 1       // region 7, instruction
    mov     r0, #REGION_7
    mcr     p15, 0, r0, c2, c0, 0       // cacheable, data
    mcr     p15, 0, r0, c2, c0, 1       // cacheable, instruction
    mcr     p15, 0, r0, c3, c0, 0       // bufferable
    mov     r0, #REGION_7_FULL
    mcr     p15, 0, r0, c5, c0, 1       // access, instruction
    mcr     p15, 0, r0, c5, c0, 0       // access, data
    mov     r0, #0
    mcr     p15, 0, r0, c7, c10, 4      // drain the write buffer
    mcr     p15, 0, r0, c7, c5, 0       // ICIALLU
    mcr     p15, 0, r0, c7, c6, 0       // invalidate D
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #0x2d               // protection unit, D cache, write buffer, bit 5
    orr     r0, r0, #0x1000             // I cache
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       // ICIALLU
    mcr     p15, 0, r0, c7, c6, 0       // invalidate D
    mov     pc, lr

    .global enable_caches_pu_v3
enable_caches_pu_v3:
    mov     r0, #REGION_ALL
    mcr     p15, 0, r0, c6, c7, 0       // region 7
    mov     r0, #REGION_7
    mcr     p15, 0, r0, c2, c0, 0       // cacheable
    mcr     p15, 0, r0, c3, c0, 0       // bufferable
    mov     r0, #REGION_7_FULL
    mcr     p15, 0, r0, c5, c0, 0       // access
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       // flush the cache
    mrc     p15, 0, r0, c1, c0, 0
    orr     r0, r0, #0xd                // protection unit, cache, write buffer
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       // flush the cache
    mov     pc, lr

    .section .text.disable_caches, "ax"

    .global disable_caches_pu_v4
disable_caches_pu_v4:
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #0xd
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c10, 4      // drain the write buffer
    mcr     p15, 0, r0, c7, c6, 0       // invalidate D
    mcr     p15, 0, r0, c7, c5, 0       // ICIALLU
    mov     pc, lr

    .global disable_caches_pu_v3
disable_caches_pu_v3:
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #0xd
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       // flush the cache
    mov     pc, lr

    .section .text.clean_caches, "ax"

// clean_caches_pu_v4: clean and invalidate every line by segment and index.
    .global clean_caches_pu_v4
clean_caches_pu_v4:
    tst     r4, #1
    movne   pc, lr
    mov     r1, #7                      // segment
1:  mov     r2, #63                     // index
2:  mov     r0, r2, lsl #26
    orr     r0, r0, r1, lsl #5
    mcr     p15, 0, r0, c7, c14, 2      // clean+invalidate D by index
    subs    r2, r2, #1
    bpl     2b
    subs    r1, r1, #1
    bpl     1b
    mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 0       // ICIALLU
    mcr     p15, 0, r0, c7, c10, 4      // drain the write buffer
    mov     pc, lr

    .global clean_caches_v3
clean_caches_v3:
    tst     r4, #1
    movne   pc, lr
    mov     r0, #0
    mcr     p15, 0, r0, c7, c0, 0       // flush the cache
    mov     pc, lr

// Cache control of the cores with a protection unit instead of an MMU: ARM740T (v3-style
// unified cache) and ARM940T/ARM946E-S. One region (7) covers the whole 4 GiB, cached and
// buffered with full access.
// Every routine: no stack; preserves r4, r7, r8, r9, sp; clobbers r0-r3, r5, r6, r10-r12.

#include "arm_cp15.h"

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
    mcr     PU_REGION_7_D(r0)           // region 7, data
    mcr     PU_REGION_7_I(r0)           // region 7, instruction
    mov     r0, #REGION_7
    mcr     PU_CACHEABLE_D(r0)          // cacheable, data
    mcr     PU_CACHEABLE_I(r0)          // cacheable, instruction
    mcr     PU_BUFFERABLE(r0)           // bufferable
    mov     r0, #REGION_7_FULL
    mcr     PU_ACCESS_I(r0)             // access, instruction
    mcr     PU_ACCESS_D(r0)             // access, data
    mov     r0, #0
    mcr     CP15DSB(r0)                 // drain the write buffer
    mcr     ICIALLU(r0)
    mcr     INVALIDATE_D(r0)            // invalidate D
    mrc     SCTLR(r0)
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W | SCTLR_D)  // M: the protection unit
    orr     r0, r0, #SCTLR_I
    mcr     SCTLR(r0)
    mov     r0, #0
    mcr     ICIALLU(r0)
    mcr     INVALIDATE_D(r0)            // invalidate D
    mov     pc, lr

    .global enable_caches_pu_v3
enable_caches_pu_v3:
    mov     r0, #REGION_ALL
    mcr     PU_REGION_7_D(r0)           // region 7
    mov     r0, #REGION_7
    mcr     PU_CACHEABLE_D(r0)          // cacheable
    mcr     PU_BUFFERABLE(r0)           // bufferable
    mov     r0, #REGION_7_FULL
    mcr     PU_ACCESS_D(r0)             // access
    mov     r0, #0
    mcr     FLUSH_CACHE_V3(r0)          // flush the cache
    mrc     SCTLR(r0)
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)  // M: the protection unit
    mcr     SCTLR(r0)
    mov     r0, #0
    mcr     FLUSH_CACHE_V3(r0)          // flush the cache
    mov     pc, lr

    .section .text.disable_caches, "ax"

    .global disable_caches_pu_v4
disable_caches_pu_v4:
    mrc     SCTLR(r0)
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    mcr     SCTLR(r0)
    mov     r0, #0
    mcr     CP15DSB(r0)                 // drain the write buffer
    mcr     INVALIDATE_D(r0)            // invalidate D
    mcr     ICIALLU(r0)
    mov     pc, lr

    .global disable_caches_pu_v3
disable_caches_pu_v3:
    mrc     SCTLR(r0)
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    mcr     SCTLR(r0)
    mov     r0, #0
    mcr     FLUSH_CACHE_V3(r0)          // flush the cache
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
    mcr     CLEAN_INVALIDATE_D_INDEX(r0) // clean+invalidate D by index
    subs    r2, r2, #1
    bpl     2b
    subs    r1, r1, #1
    bpl     1b
    mov     r0, #0
    mcr     ICIALLU(r0)
    mcr     CP15DSB(r0)                 // drain the write buffer
    mov     pc, lr

    .global clean_caches_v3
clean_caches_v3:
    tst     r4, #1
    movne   pc, lr
    mov     r0, #0
    mcr     FLUSH_CACHE_V3(r0)          // flush the cache
    mov     pc, lr

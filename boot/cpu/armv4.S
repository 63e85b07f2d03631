// Cache and MMU control of the ARMv4 and ARMv5 cores with an MMU (and the shared MMU tail of
// every pre-ARMv7 MMU variant). Written for ARMv4: no BX, no ARMv5 instructions.
// Every routine: no stack; preserves r4, r7, r8, r9, sp; clobbers r0-r3, r5, r6, r10-r12.

#include "arm_cp15.h"

    .syntax unified
    .arm
    .arch armv4

#define RAM_SECTION_V4  0x1e            // section, B, C, bit 4 (must be one before ARMv6)

    .section .text.enable_caches, "ax"

// enable_caches_v4: identity-mapped MMU over section_table, caches and write buffer on.
// In: r4 = kernel_dest (bit 0 clear). Uses r11 for the return address.
    .global enable_caches_v4
enable_caches_v4:
    mov     r11, lr
    mov     r0, r4
    mov     r1, #RAM_SECTION_V4
    bl      build_section_table         // r0 = table
    mov     r1, r0
    mov     r0, #0
    mcr     CP15DSB(r0)                 // drain the write buffer: the table is in memory
    mcr     TLBIALL(r0)
    mrc     SCTLR(r0)
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #(SCTLR_P | SCTLR_D)  // should-be-one bits
    bl      mmu_on_tail
    mov     r0, #0
    mcr     TLBIALL(r0)
    mov     pc, r11

// mmu_on_tail: r0 = control value, r1 = table. M, C and W on, TTBR0 = table, every domain
// manager. Clobbers r0, r2.
    .global mmu_on_tail
mmu_on_tail:
    orr     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    mcr     TTBR0(r1)
    mvn     r2, #0
    mcr     DACR(r2)                    // all manager, no permission checks
    b       1f
    // The write, the read-back and the return in one 32-byte block: no instruction fetch
    // crosses a line while the translation changes under it.
    .balign 32
1:  mcr     SCTLR(r0)
    mrc     SCTLR(r0)
    sub     pc, lr, r0, lsr #32         // returns only once the read has completed

    .section .text.disable_caches, "ax"

// disable_caches_v4: MMU, data cache and write buffer off; caches and TLB invalidated.
    .global disable_caches_v4
disable_caches_v4:
    mrc     SCTLR(r0)
    bic     r0, r0, #(SCTLR_M | SCTLR_C | SCTLR_W)
    mcr     SCTLR(r0)
    mov     r0, #0
    mcr     INVALIDATE_ID(r0)           // invalidate I+D
    mcr     TLBIALL(r0)
    mov     pc, lr

    .section .text.clean_caches, "ax"

// clean_caches_v4: writes the data cache back by reading a cache-sized stretch of the running
// code (the cores have no clean operation), then invalidates both caches.
// In: r3 = MIDR (from the dispatcher). Nothing while caches_deferred.
    .global clean_caches_v4
clean_caches_v4:
    tst     r4, #1
    movne   pc, lr
    mov     r1, #0x10000                // 64 KiB
    mov     r2, #32
    mrc     CTR(r0)                     // MIDR on cores without one
    cmp     r0, r3
    beq     1f
    mov     r5, r0, lsr #18
    and     r5, r5, #7
    mov     r1, #0x400
    mov     r1, r1, lsl r5              // cache size
    tst     r0, #0x4000
    addne   r1, r1, r1, lsr #1          // times 1.5
    mov     r5, r0, lsr #12
    and     r5, r5, #3
    mov     r2, #8
    mov     r2, r2, lsl r5              // line length
1:  adr     r0, clean_caches_v4
    bic     r0, r0, #63
    add     r1, r1, r0                  // end of the stretch
2:  ldr     r5, [r0], r2
    cmp     r0, r1
    bne     2b
    mov     r0, #0
    mcr     ICIALLU(r0)
    mcr     INVALIDATE_D(r0)            // invalidate D
    mcr     CP15DSB(r0)                 // drain the write buffer
    mov     pc, lr

// clean_caches_v5tej: test, clean and invalidate until the data cache is clean.
    .global clean_caches_v5tej
clean_caches_v5tej:
    tst     r4, #1
    movne   pc, lr
1:  mrc     TEST_CLEAN_INVALIDATE_D(APSR_nzcv)
    bne     1b
    mov     r0, #0
    mcr     ICIALLU(r0)
    mcr     CP15DSB(r0)                 // drain the write buffer
    mov     pc, lr

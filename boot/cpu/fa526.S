// Cache and MMU control of the Faraday FA526.
// Every routine: no stack; preserves r4, r7, r8, r9, sp; clobbers r0-r3, r5, r6, r10-r12.

#include "arm_cp15.h"

    .syntax unified
    .arm
    .arch armv4

#define RAM_SECTION_V4  0x1e

    .section .text.enable_caches, "ax"

// enable_caches_fa526: like ARMv4, but the caches are invalidated first and only the
// instruction cache bit is added before the MMU tail.
    .global enable_caches_fa526
enable_caches_fa526:
    mov     r11, lr
    mov     r0, r4
    mov     r1, #RAM_SECTION_V4
    bl      build_section_table         // r0 = table
    mov     r1, r0
    mov     r0, #0
    mcr     INVALIDATE_ID(r0)           // invalidate I+D
    mcr     CP15DSB(r0)                 // drain the write buffer
    mcr     TLBIALL(r0)
    mrc     SCTLR(r0)
    orr     r0, r0, #SCTLR_I
    bl      mmu_on_tail
    mov     r0, #0
    mcr     TLBIALL(r0)
    mov     pc, r11

    .section .text.clean_caches, "ax"

    .global clean_caches_fa526
clean_caches_fa526:
    tst     r4, #1
    movne   pc, lr
    mov     r0, #0
    mcr     CLEAN_INVALIDATE_D(r0)      // clean+invalidate D
    mcr     ICIALLU(r0)
    mcr     CP15DSB(r0)                 // drain the write buffer
    mov     pc, lr

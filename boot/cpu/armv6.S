// Cache and MMU control of the ARMv6 (ARM11) cores.
// Every routine: no stack; preserves r4, r7, r8, r9, sp; clobbers r0-r3, r5, r6, r10-r12.

#include "arm_cp15.h"

    .syntax unified
    .arm
    .arch armv6

    .section .text.enable_caches, "ax"

// enable_caches_v6: alignment checks off and the unaligned access model on, then as ARMv4.
    .global enable_caches_v6
enable_caches_v6:
    mrc     SCTLR(r0)
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    mcr     SCTLR(r0)
    b       enable_caches_v4

    .section .text.clean_caches, "ax"

// clean_caches_v6: clean and invalidate the data and unified caches, invalidate the instruction
// cache. While caches_deferred only the instruction cache and the barrier.
    .global clean_caches_v6
clean_caches_v6:
    mov     r0, #0
    tst     r4, #1
    mcreq   CLEAN_INVALIDATE_D(r0)      // clean+invalidate D
    mcr     ICIALLU(r0)
    mcreq   CLEAN_INVALIDATE_UNIFIED(r0) // clean+invalidate unified
    mcr     CP15DSB(r0)
    mov     pc, lr

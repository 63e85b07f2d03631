// Cache and MMU control of ARMv7 cores (the CPUID-scheme row of the processor table).
// Every routine: no stack; preserves r4, r7, r8, r9, sp; clobbers r0-r3, r5, r6, r10-r12.

#include "arm_cp15.h"

    .syntax unified
    .arm
    .arch armv7-a

#define RAM_SECTION_V7  0x0e            // section, B, C; executable

// The CP15 barrier operations are undefined until CP15BEN is set. The barrier after setting it
// is the CP15 one, which the bit has just enabled: CPUID-scheme ARMv6 cores (ARM11 MPCore)
// share this row and have no ISB instruction. \tmp clobbered.
.macro enable_cp15_barriers tmp
    mrc     SCTLR(\tmp)
    tst     \tmp, #SCTLR_CP15BEN
    bne     .Lbarriers_on\@
    orr     \tmp, \tmp, #SCTLR_CP15BEN
    mcr     SCTLR(\tmp)
    mov     \tmp, #0
    mcr     CP15ISB(\tmp)
.Lbarriers_on\@:
.endm

    .section .text.enable_caches, "ax"

// enable_caches_v7: caches on; with VMSA also the identity-mapped MMU over section_table.
// In: r4 = kernel_dest (bit 0 clear). Uses r10 (VMSA present), r11 (return address).
    .global enable_caches_v7
enable_caches_v7:
    mov     r11, lr
    enable_cp15_barriers r0
    mrc     ID_MMFR0(r10)
    ands    r10, r10, #ID_MMFR0_VMSA
    movne   r0, r4
    movne   r1, #RAM_SECTION_V7
    blne    build_section_table         // r0 = table; clobbers r1-r3, r5, r6, r12
    mov     r5, r0
    mov     r0, #0
    mcr     CP15DSB(r0)                 // the table is in memory before the walk
    cmp     r10, #0
    mcrne   TLBIALL(r0)
    mrc     SCTLR(r0)
    bic     r0, r0, #SCTLR_TRE
    orr     r0, r0, #(SCTLR_I | SCTLR_RR)
    orr     r0, r0, #(SCTLR_C | SCTLR_W | SCTLR_P | SCTLR_CP15BEN)
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    cmp     r10, #0
    beq     1f
    orr     r0, r0, #SCTLR_M
    mrc     TTBCR(r1)
    bic     r1, r1, #TTBCR_EAE          // short descriptors
    bic     r1, r1, #(TTBCR_N | TTBCR_PD0)
    mcr     TTBR0(r5)
    mvn     r2, #2                      // DACR: domain 0 client, the rest manager
    mcr     DACR(r2)
    mcr     TTBCR(r1)
1:  mov     r1, #0
    mcr     CP15ISB(r1)
    mcr     SCTLR(r0)
    mrc     SCTLR(r0)                   // read back: the write has taken effect
    mcr     CP15ISB(r1)
    mov     pc, r11

    .section .text.disable_caches, "ax"

// disable_caches_v7: MMU and data cache off; the instruction cache stays on.
    .global disable_caches_v7
disable_caches_v7:
    mrc     SCTLR(r0)
    bic     r0, r0, #(SCTLR_M | SCTLR_C)
    mcr     SCTLR(r0)
    mov     r0, #0
    mcr     TLBIALL(r0)
    mcr     BPIALL(r0)
    mcr     CP15DSB(r0)
    mcr     CP15ISB(r0)
    mov     pc, lr

    .section .text.clean_caches, "ax"

// clean_caches_v7: r0 = start, r1 = end. Writes back and invalidates the data cache (by line
// over [start, end) unless whole-cache maintenance exists), then invalidates the instruction
// cache. With caches_deferred set only the instruction-cache work and the barriers run.
    .global clean_caches_v7
clean_caches_v7:
    enable_cp15_barriers r2
    tst     r4, #1                      // caches_deferred
    bne     3f
    mrc     ID_MMFR1(r2)
    tst     r2, #ID_MMFR1_L1_HARVARD_WHOLE
    beq     1f
    mov     r2, #0
    mcr     CLEAN_INVALIDATE_D(r2)      // clean+invalidate D, whole cache
    b       3f
1:  cmp     r1, r0                      // an empty range has no line to clean; an end of 0
    beq     3f                          // is the top of memory
    mrc     CTR(r2)
    mov     r2, r2, lsr #16
    and     r2, r2, #0xf                // DminLine: log2 of words
    mov     r3, #4
    mov     r3, r3, lsl r2              // smallest data cache line, bytes
    sub     r2, r3, #1
    bic     r0, r0, r2                  // first line
    sub     r1, r1, #1
    bic     r1, r1, r2                  // last line
2:  mcr     DCCIMVAC(r0)
    cmp     r0, r1
    add     r0, r0, r3
    bne     2b                          // ends after the last line, even at the top of memory
3:  mov     r2, #0
    mcr     CP15DSB(r2)
    mcr     ICIALLU(r2)
    mcr     CP15DSB(r2)
    mcr     CP15ISB(r2)
    mov     pc, lr

// Cache and MMU control of ARMv7 cores (the CPUID-scheme row of the processor table).
// Every routine: no stack; preserves r4, r7, r8, r9, sp; clobbers r0-r3, r5, r6, r10-r12.

    .syntax unified
    .arm
    .arch armv7-a

#define SCTLR_M         0x1
#define SCTLR_A         0x2
#define SCTLR_C         0x4
#define SCTLR_CP15BEN   0x20
#define SCTLR_I_RR      0x5000
#define SCTLR_C_BITS    0x3c            // C, W, bit 4, CP15BEN
#define SCTLR_U         0x400000
#define SCTLR_TRE       0x10000000
#define RAM_SECTION_V7  0x0e            // section, B, C; executable

// The CP15 barrier operations are undefined until CP15BEN is set. The barrier after setting it
// is the CP15 one, which the bit has just enabled: CPUID-scheme ARMv6 cores (ARM11 MPCore)
// share this row and have no ISB instruction. \tmp clobbered.
.macro enable_cp15_barriers tmp
    mrc     p15, 0, \tmp, c1, c0, 0
    tst     \tmp, #SCTLR_CP15BEN
    bne     .Lbarriers_on\@
    orr     \tmp, \tmp, #SCTLR_CP15BEN
    mcr     p15, 0, \tmp, c1, c0, 0
    mov     \tmp, #0
    mcr     p15, 0, \tmp, c7, c5, 4    // CP15ISB
.Lbarriers_on\@:
.endm

    .section .text.enable_caches, "ax"

// enable_caches_v7: caches on; with VMSA also the identity-mapped MMU over section_table.
// In: r4 = kernel_dest (bit 0 clear). Uses r10 (VMSA present), r11 (return address).
    .global enable_caches_v7
enable_caches_v7:
    mov     r11, lr
    enable_cp15_barriers r0
    mrc     p15, 0, r10, c0, c1, 4      // ID_MMFR0
    ands    r10, r10, #0xf              // VMSA support
    movne   r0, r4
    movne   r1, #RAM_SECTION_V7
    blne    build_section_table         // r0 = table; clobbers r1-r3, r5, r6, r12
    mov     r5, r0
    mov     r0, #0
    mcr     p15, 0, r0, c7, c10, 4      // CP15DSB: the table is in memory before the walk
    cmp     r10, #0
    mcrne   p15, 0, r0, c8, c7, 0       // TLBIALL
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #SCTLR_TRE
    orr     r0, r0, #SCTLR_I_RR
    orr     r0, r0, #SCTLR_C_BITS
    bic     r0, r0, #SCTLR_A
    orr     r0, r0, #SCTLR_U
    cmp     r10, #0
    beq     1f
    orr     r0, r0, #SCTLR_M
    mrc     p15, 0, r1, c2, c0, 2       // TTBCR
    bic     r1, r1, #0x80000000         // EAE: short descriptors
    bic     r1, r1, #0x17               // N = 0, PD0 = 0
    mcr     p15, 0, r5, c2, c0, 0       // TTBR0
    mvn     r2, #2                      // DACR: domain 0 client, the rest manager
    mcr     p15, 0, r2, c3, c0, 0
    mcr     p15, 0, r1, c2, c0, 2
1:  mov     r1, #0
    mcr     p15, 0, r1, c7, c5, 4       // CP15ISB
    mcr     p15, 0, r0, c1, c0, 0
    mrc     p15, 0, r0, c1, c0, 0       // read back: the write has taken effect
    mcr     p15, 0, r1, c7, c5, 4       // CP15ISB
    mov     pc, r11

    .section .text.disable_caches, "ax"

// disable_caches_v7: MMU and data cache off; the instruction cache stays on.
    .global disable_caches_v7
disable_caches_v7:
    mrc     p15, 0, r0, c1, c0, 0
    bic     r0, r0, #(SCTLR_M | SCTLR_C)
    mcr     p15, 0, r0, c1, c0, 0
    mov     r0, #0
    mcr     p15, 0, r0, c8, c7, 0       // TLBIALL
    mcr     p15, 0, r0, c7, c5, 6       // BPIALL
    mcr     p15, 0, r0, c7, c10, 4      // CP15DSB
    mcr     p15, 0, r0, c7, c5, 4       // CP15ISB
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
    mrc     p15, 0, r2, c0, c1, 5       // ID_MMFR1
    tst     r2, #0xf0000                // whole-cache maintenance of the Harvard L1
    beq     1f
    mov     r2, #0
    mcr     p15, 0, r2, c7, c14, 0      // clean+invalidate D, whole cache
    b       3f
1:  cmp     r1, r0                      // an empty range has no line to clean; an end of 0
    beq     3f                          // is the top of memory
    mrc     p15, 0, r2, c0, c0, 1       // CTR
    mov     r2, r2, lsr #16
    and     r2, r2, #0xf                // DminLine: log2 of words
    mov     r3, #4
    mov     r3, r3, lsl r2              // smallest data cache line, bytes
    sub     r2, r3, #1
    bic     r0, r0, r2                  // first line
    sub     r1, r1, #1
    bic     r1, r1, r2                  // last line
2:  mcr     p15, 0, r0, c7, c14, 1      // DCCIMVAC
    cmp     r0, r1
    add     r0, r0, r3
    bne     2b                          // ends after the last line, even at the top of memory
3:  mov     r2, #0
    mcr     p15, 0, r2, c7, c10, 4      // CP15DSB
    mcr     p15, 0, r2, c7, c5, 0       // ICIALLU
    mcr     p15, 0, r2, c7, c10, 4      // CP15DSB
    mcr     p15, 0, r2, c7, c5, 4       // CP15ISB
    mov     pc, lr

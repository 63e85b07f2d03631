// HYP-mode stub: puts HYP mode into a neutral state before the start-up code leaves it, and
// serves the HVC calls with which supervisor-mode code reaches HYP mode again.
// No stack; nothing written but the processor's own registers.

#include "arm_psr.h"

    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt

    .section .text.hyp_stub, "ax"

// prepare_hyp_mode: does nothing outside HYP mode. Clobbers r0-r3, r12; keeps r4-r11, sp
// (the start-up code holds its entry values in r5-r7 across it).
    .global prepare_hyp_mode
prepare_hyp_mode:
    mrs     r0, cpsr
    and     r0, r0, #PSR_MODE_MASK
    cmp     r0, #PSR_MODE_HYP
    movne   pc, lr
    adr     r0, hyp_vector_table
    mcr     p15, 4, r0, c12, c0, 0      // HVBAR
    mov     r0, #0
    mcr     p15, 4, r0, c1, c1, 0       // HCR: no traps, no stage 2
    mcr     p15, 4, r0, c1, c1, 2       // HCPTR
    mcr     p15, 4, r0, c1, c1, 3       // HSTR
    mcr     p15, 4, r0, c1, c0, 0       // HSCTLR: HYP MMU and caches off, ARM, little-endian
    mrc     p15, 4, r0, c1, c1, 1       // HDCR
    and     r0, r0, #0x1f               // keep HPMN only
    mcr     p15, 4, r0, c1, c1, 1
    mrc     p15, 0, r0, c1, c0, 0       // SCTLR of the lower modes
    orr     r0, r0, #0x20               // CP15BEN
    bic     r0, r0, #0x180              // ITD, SED
    bic     r0, r0, #0x180000           // WXN, UWXN
    mcr     p15, 0, r0, c1, c0, 0
    mrc     p15, 0, r0, c0, c0, 0       // MIDR -> VPIDR
    mcr     p15, 4, r0, c0, c0, 0
    mrc     p15, 0, r0, c0, c0, 5       // MPIDR -> VMPIDR
    mcr     p15, 4, r0, c0, c0, 5
    mrc     p15, 0, r0, c0, c1, 1       // ID_PFR1
    tst     r0, #0xf0000000             // GIC system-register interface
    moveq   pc, lr
    mrc     p15, 4, r0, c12, c9, 5      // ICC_HSRE
    orr     r0, r0, #0x9                // SRE, Enable
    mcr     p15, 4, r0, c12, c9, 5
    isb
    mrc     p15, 4, r0, c12, c9, 5
    tst     r0, #0x1
    movne   r0, #0
    mcrne   p15, 4, r0, c12, c11, 0     // ICH_HCR: virtual CPU interface off
    mov     pc, lr

// hvc_set_vector_base: r0 = the new HYP vector base. Clobbers r0, r1.
    .global hvc_set_vector_base
hvc_set_vector_base:
    mov     r1, r0
    mov     r0, #0
    hvc     #0
    mov     pc, lr

// hvc_jump: r0 = address to continue at in HYP mode. Nothing in the boot calls it.
    .global hvc_jump
hvc_jump:
    mov     r1, r0
    mov     r0, #1
    hvc     #0
    mov     pc, lr

    .balign 32
    .global hyp_vector_table
hyp_vector_table:
    b       .                           // not used
    b       .                           // undefined instruction
    b       .                           // HVC from HYP mode
    b       .                           // prefetch abort
    b       .                           // data abort
    b       hvc_handler                 // HYP trap: HVC from a lower mode
    b       .                           // IRQ
    b       .                           // FIQ
hvc_error_code:
    .long   0x0badca11

// hvc_handler: r0 = function, r1 = argument.
hvc_handler:
    cmp     r0, #0
    bne     1f
    mcr     p15, 4, r1, c12, c0, 0      // HVBAR = r1
    eret
1:  cmp     r0, #1
    bxeq    r1                          // continue at r1 in HYP mode
    ldr     r0, hvc_error_code
    eret

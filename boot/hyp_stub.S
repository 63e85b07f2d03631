// HYP-mode stub: puts HYP mode into a neutral state before the start-up code leaves it, and
// serves the HVC calls with which supervisor-mode code reaches HYP mode again.
// No stack; nothing written but the processor's own registers.

#include "arm_cp15.h"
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
    mcr     HVBAR(r0)
    mov     r0, #0
    mcr     HCR(r0)                     // no traps, no stage 2
    mcr     HCPTR(r0)
    mcr     HSTR(r0)
    mcr     HSCTLR(r0)                  // HYP MMU and caches off, ARM, little-endian
    mrc     HDCR(r0)
    and     r0, r0, #HDCR_HPMN          // keep HPMN only
    mcr     HDCR(r0)
    mrc     SCTLR(r0)                   // SCTLR of the lower modes
    orr     r0, r0, #SCTLR_CP15BEN
    bic     r0, r0, #(SCTLR_ITD | SCTLR_SED)
    bic     r0, r0, #(SCTLR_WXN | SCTLR_UWXN)
    mcr     SCTLR(r0)
    mrc     MIDR(r0)                    // MIDR -> VPIDR
    mcr     VPIDR(r0)
    mrc     MPIDR(r0)                   // MPIDR -> VMPIDR
    mcr     VMPIDR(r0)
    mrc     ID_PFR1(r0)
    tst     r0, #ID_PFR1_GIC
    moveq   pc, lr
    mrc     ICC_HSRE(r0)
    orr     r0, r0, #(ICC_HSRE_SRE | ICC_HSRE_ENABLE)
    mcr     ICC_HSRE(r0)
    isb
    mrc     ICC_HSRE(r0)
    tst     r0, #ICC_HSRE_SRE
    movne   r0, #0
    mcrne   ICH_HCR(r0)                 // virtual CPU interface off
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
    mcr     HVBAR(r1)
    eret
1:  cmp     r0, #1
    bxeq    r1                          // continue at r1 in HYP mode
    ldr     r0, hvc_error_code
    eret

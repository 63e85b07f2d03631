// Entry of the demo kernel: offset 0 of the raw binary, entered in ARM state at any address.
//
// Nothing here may depend on where the image runs: every address is formed from the PC. The
// stack lies directly above the checksum trailer (DEMO_STACK_BYTES), inside the memory the
// image declares as its zero fill; nothing else is written outside the image.

#include "demo_layout.h"

    .syntax unified
    .arm

#define MODE_MASK   0x1f
#define MODE_HYP    0x1a
#define IRQ_FIQ     0xc0

#define SYS_WRITE0  0x04
#define SYS_EXIT    0x18
#define ADP_Stopped_RunTimeErrorUnknown 0x20023

    .section .text.entry, "ax"
    .global _start
    .type _start, %function
_start:
    b       reset                       // DEMO_HDR_BRANCH
    .word   DEMO_MAGIC                  // DEMO_HDR_MAGIC
    .word   0                           // DEMO_HDR_IMAGE_LEN: patched by the build
    .word   DEMO_STACK_BYTES            // DEMO_HDR_STACK

reset:
    mrs     r7, cpsr                    // before anything can change it
    mov     r4, r0
    mov     r5, r1
    mov     r6, r2
    // Mask IRQ and FIQ at once: the report shows the masks found at entry, and a stray
    // interrupt must not reach a vector nobody installed. The mode (HYP too) stays.
    orr     r0, r7, #IRQ_FIQ
    msr     cpsr_c, r0

    adr     r8, _start                  // where the image runs
    ldr     r9, .Lcode_end
.Lcode_end_pc:
    add     r9, pc, r9                  // &__code_end
    sub     r9, r9, r8                  // bytes of code before the padding

    // Stack top = (trailer end + stack size) rounded down to 8. A header whose length cannot
    // be right (damaged in transit) puts the stack above the code instead; the checksum then
    // fails on the length and nothing else in the image matters.
    ldr     r10, [r8, #DEMO_HDR_IMAGE_LEN]
    ldr     r11, .Lmax_image
    cmp     r10, r9
    blo     1f
    cmp     r10, r11
    bhi     1f
    tst     r10, #3
    beq     2f
1:  mov     r10, r9
2:  add     r0, r8, r10
    add     r0, r0, #4
    add     r0, r0, #DEMO_STACK_BYTES
    bic     sp, r0, #7

    bl      install_vectors

    // struct entry_state (demo.c)
    sub     sp, sp, #24
    stmia   sp, {r4, r5, r6, r7, r8, r9}
    mov     r0, sp
    bl      demo_main
    b       .                           // demo_main ends the emulation

    .balign 4
.Lcode_end:
    .word   __code_end - (.Lcode_end_pc + 8)
.Lmax_image:
    .word   DEMO_MAX_IMAGE_LEN

// Points the exception vector base at our own table, where the core has one: HVBAR in HYP
// mode, VBAR on cores with the Security Extensions (found through ID_PFR1, which exists when
// the main ID register uses the CPUID scheme). Older cores keep their vectors; a fault there
// ends the run by timeout instead of a report. r7 = entry CPSR; clobbers r0, r1.
install_vectors:
    adr     r1, vectors
    tst     r1, #31                     // the base must be 32-byte aligned
    bxne    lr
    and     r0, r7, #MODE_MASK
    cmp     r0, #MODE_HYP
    bne     1f
    mcr     p15, 4, r1, c12, c0, 0      // HVBAR
    b       2f
1:  mrc     p15, 0, r0, c0, c0, 0       // MIDR
    and     r0, r0, #0x000f0000
    cmp     r0, #0x000f0000
    bxne    lr
    mrc     p15, 0, r0, c0, c1, 1       // ID_PFR1
    tst     r0, #0xf0                   // Security Extensions
    bxeq    lr
    mcr     p15, 0, r1, c12, c0, 0      // VBAR
2:  mov     r0, #0
    mcr     p15, 0, r0, c7, c5, 4       // CP15 ISB: CPUID-scheme ARMv6 cores have no ISB instruction
    bx      lr

// One table serves both bases: PL1 and HYP differ only in the names of 0x08 and 0x14.
    .balign 32
vectors:
    b       vec_reset
    b       vec_undef
    b       vec_call
    b       vec_pabort
    b       vec_dabort
    b       vec_hyp_trap
    b       vec_irq
    b       vec_fiq

vec_reset:      adr r1, msg_reset;      b fault
vec_undef:      adr r1, msg_undef;      b fault
vec_call:       adr r1, msg_call;       b fault
vec_pabort:     adr r1, msg_pabort;     b fault
vec_dabort:     adr r1, msg_dabort;     b fault
vec_hyp_trap:   adr r1, msg_hyp_trap;   b fault
vec_irq:        adr r1, msg_irq;        b fault
vec_fiq:        adr r1, msg_fiq;        b fault

// Reports the exception and stops with a failure, using no memory: SYS_EXIT with a reason
// other than ApplicationExit gives exit code 1. r1 = message.
fault:
    mov     r0, #SYS_WRITE0
    svc     0x123456
    mov     r0, #SYS_EXIT
    ldr     r1, =ADP_Stopped_RunTimeErrorUnknown
    svc     0x123456
    b       .
    .ltorg

    .balign 4
msg_reset:      .asciz "orvek-demo: FAIL exception=reset\n"
    .balign 4
msg_undef:      .asciz "orvek-demo: FAIL exception=undefined-instruction\n"
    .balign 4
msg_call:       .asciz "orvek-demo: FAIL exception=svc-or-hvc\n"
    .balign 4
msg_pabort:     .asciz "orvek-demo: FAIL exception=prefetch-abort\n"
    .balign 4
msg_dabort:     .asciz "orvek-demo: FAIL exception=data-abort\n"
    .balign 4
msg_hyp_trap:   .asciz "orvek-demo: FAIL exception=hyp-trap\n"
    .balign 4
msg_irq:        .asciz "orvek-demo: FAIL exception=irq\n"
    .balign 4
msg_fiq:        .asciz "orvek-demo: FAIL exception=fiq\n"
    .balign 4

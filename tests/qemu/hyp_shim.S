// HYP-stub shim: started by QEMU in HYP mode, it calls the HYP-mode routines of an image that
// QEMU's loader left in RAM, at their run-time addresses, and prints what it sees as lines of
// "key=value" words (values in hex) on the semihosting console; the test reads them.
// Assembled per run with PREPARE, SET_VECTOR_BASE, JUMP and HYP_VECTOR_TABLE (run-time
// addresses of the image's prepare_hyp_mode, hvc_set_vector_base, hvc_jump and
// hyp_vector_table) and GIC (1: the GIC system registers exist and are seeded and reported).
// Lines, in order: "start" (HYP registers seeded), "prepare" (after prepare_hyp_mode in HYP
// mode), "svc" (after the exception return to supervisor mode), "unknown" (HVC function 2),
// "set-image" (function 0 back to the image's own table), "jump" and "jump-back" (function 1
// to an A32 address: the state there, then an exception return to the caller), "jump" and
// "jump-thumb-back" (the same to a T32 address), "set-shim" (function 0 to the shim's table),
// "trap" (the next HVC, taken by the shim's table, which seeds the HYP registers again),
// "prepare-svc" (prepare_hyp_mode in supervisor mode), "trap" (the HYP state after it),
// "done". Exit code 0 after "done"; an unexpected exception prints an "exception" line and
// exits with 0x10 + its vector offset (supervisor side) or 0x40 + its vector offset (HYP side).
// A HYP exception while the image's table is installed loops there: the run times out.
    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt

    .equ    SYS_WRITE0, 0x04
    .equ    SYS_EXIT_EXTENDED, 0x20
    .equ    SEED_FN, 0x5eed
    .equ    SCTLR_SEED_SET, 0x00181180  // UWXN, WXN, SED, ITD and I (a bit that must be kept)
    .equ    SCTLR_SEED_CLEAR, 0x00000020  // CP15BEN

    .text
// Prints the NUL-terminated string that follows the call and returns after it (word
// aligned). Keeps every register but lr.
    .macro SAY text
    bl      say
    .asciz  "\text"
    .balign 4
    .endm

// Prints " key=<reg in hex>". Keeps every register but lr (and r0 when reg is not r0).
    .macro FIELD key, reg
    .ifnc   \reg, r0
    mov     r0, \reg
    .endif
    SAY     " \key="
    bl      hex
    .endm

    .macro EOL
    SAY     "\n"
    .endm

_start:
    adrl    sp, hyp_stack_top
    adrl    r0, shim_hyp_vectors        // until prepare_hyp_mode installs the image's table
    mcr     p15, 4, r0, c12, c0, 0      // HVBAR
    mrc     p15, 0, r0, c1, c0, 0       // SCTLR of the lower modes
    ldr     r1, =SCTLR_SEED_SET
    orr     r0, r0, r1
    bic     r0, r0, #SCTLR_SEED_CLEAR
    mcr     p15, 0, r0, c1, c0, 0
    bl      seed_hyp
    isb
    SAY     "start"
    bl      hyp_state
    EOL

    ldr     r4, =PREPARE
    blx     r4
    SAY     "prepare"
    bl      hyp_state
    EOL

    // Leave HYP mode as the boot core does: supervisor mode, A, I and F masked.
    mov     r0, #0x1d3
    msr     spsr_cxsf, r0               // SPSR_hyp: HYP mode reaches it only as its own SPSR
    adrl    r0, in_svc
    msr     ELR_hyp, r0
    eret

in_svc:
    adrl    sp, svc_stack_top
    adrl    r0, shim_svc_vectors        // an exception in supervisor mode is reported
    mcr     p15, 0, r0, c12, c0, 0      // VBAR
    isb
    SAY     "svc"
    mrs     r0, cpsr
    FIELD   cpsr, r0
    EOL

    // Unknown function; r1 is the shim's table, so that a stub that took r1 as a vector base
    // would send the next HVC there.
    mov     r0, #2
    adrl    r1, shim_hyp_vectors
    mov     r5, r1
    hvc     #0
    mov     r4, r0
    SAY     "unknown"
    FIELD   r0, r4
    FIELD   r1, r1
    FIELD   r1_in, r5
    EOL

    ldr     r0, =HYP_VECTOR_TABLE       // function 0 still served by the image's table
    ldr     r4, =SET_VECTOR_BASE
    blx     r4
    SAY     "set-image"
    FIELD   r0, r0
    EOL

    adrl    r0, jump_target
    ldr     r4, =JUMP
    blx     r4
    SAY     "jump-back"
    FIELD   r0, r0
    EOL

    adrl    r0, thumb_target + 1
    ldr     r4, =JUMP
    blx     r4
    SAY     "jump-thumb-back"
    FIELD   r0, r0
    EOL

    adrl    r0, shim_hyp_vectors
    ldr     r4, =SET_VECTOR_BASE
    blx     r4
    SAY     "set-shim"
    FIELD   r0, r0
    EOL

    ldr     r0, =SEED_FN                // taken by the shim's table, which seeds HYP registers
    hvc     #0

    // prepare_hyp_mode outside HYP mode: nothing may change, SCTLR included.
    mrc     p15, 0, r0, c1, c0, 0
    ldr     r1, =SCTLR_SEED_SET
    orr     r0, r0, r1
    bic     r0, r0, #SCTLR_SEED_CLEAR
    mcr     p15, 0, r0, c1, c0, 0
    isb
    mrc     p15, 0, r5, c1, c0, 0
    ldr     r4, =PREPARE
    blx     r4
    mrc     p15, 0, r6, c1, c0, 0
    mrs     r7, cpsr
    SAY     "prepare-svc"
    FIELD   sctlr_before, r5
    FIELD   sctlr, r6
    FIELD   cpsr, r7
    EOL
    mov     r0, #0                      // the shim's table reports the HYP state
    hvc     #0

    SAY     "done\n"
    mov     r0, #0
    b       exit

// r0 = exit code.
exit:
    adrl    r1, exit_block
    str     r0, [r1, #4]
    mov     r0, #SYS_EXIT_EXTENDED
    svc     0x123456
    b       .
    .balign 4
exit_block:
    .word   0x20026, 0                  // ADP_Stopped_ApplicationExit, code

// Non-zero values in every register prepare_hyp_mode sets (HYP mode).
seed_hyp:
    ldr     r0, =0x00080000             // HCR.TSC: traps only SMC, which nothing issues
    mcr     p15, 4, r0, c1, c1, 0
    ldr     r0, =0x00000c00             // HCPTR: CP10, CP11 (no floating point is used)
    mcr     p15, 4, r0, c1, c1, 2
    ldr     r0, =0x00008000             // HSTR: CRn 15 only
    mcr     p15, 4, r0, c1, c1, 3
    ldr     r0, =0x00001006             // HSCTLR: I, C, A
    mcr     p15, 4, r0, c1, c0, 0
    ldr     r0, =0x00000fe6             // HDCR: every trap bit and HPME, HPMN = 6
    mcr     p15, 4, r0, c1, c1, 1
    ldr     r0, =0x12345678
    mcr     p15, 4, r0, c0, c0, 0       // VPIDR
    ldr     r0, =0x80000f0f
    mcr     p15, 4, r0, c0, c0, 5       // VMPIDR
.if GIC
    mrc     p15, 4, r0, c12, c9, 5      // ICC_HSRE: SRE and Enable off where they can be
    bic     r0, r0, #0x9
    mcr     p15, 4, r0, c12, c9, 5
    isb
    mov     r0, #1                      // ICH_HCR.En
    mcr     p15, 4, r0, c12, c11, 0
.endif
    isb
    bx      lr

// Prints the HYP-mode registers as fields of the current line (HYP mode).
hyp_state:
    push    {r0, lr}
    mrs     r0, cpsr
    FIELD   cpsr, r0
    mrc     p15, 4, r0, c12, c0, 0
    FIELD   hvbar, r0
    mrc     p15, 4, r0, c1, c1, 0
    FIELD   hcr, r0
    mrc     p15, 4, r0, c1, c1, 2
    FIELD   hcptr, r0
    mrc     p15, 4, r0, c1, c1, 3
    FIELD   hstr, r0
    mrc     p15, 4, r0, c1, c0, 0
    FIELD   hsctlr, r0
    mrc     p15, 4, r0, c1, c1, 1
    FIELD   hdcr, r0
    mrc     p15, 0, r0, c1, c0, 0
    FIELD   sctlr, r0
    mrc     p15, 0, r0, c0, c0, 0
    FIELD   midr, r0
    mrc     p15, 0, r0, c0, c0, 5
    FIELD   mpidr, r0
    mrc     p15, 4, r0, c0, c0, 0
    FIELD   vpidr, r0
    mrc     p15, 4, r0, c0, c0, 5
    FIELD   vmpidr, r0
    mrc     p15, 0, r0, c0, c1, 1
    FIELD   id_pfr1, r0
.if GIC
    mrc     p15, 4, r0, c12, c9, 5
    FIELD   icc_hsre, r0
    mrc     p15, 4, r0, c12, c11, 0
    FIELD   ich_hcr, r0
.endif
    pop     {r0, pc}

// hvc_jump targets: report the state in which they run, then return to hvc_jump's caller
// through the exception return state the HVC left.
jump_target:
    mov     r4, #0xa0
    b       jumped
    .thumb
    .balign 4
thumb_target:
    movs    r4, #0x7b                   // only in Thumb state does this leave 0x7b
    adr     r0, jumped
    bx      r0
    .arm
    .balign 4
jumped:
    mrs     r5, cpsr
    SAY     "jump"
    FIELD   state, r4
    FIELD   cpsr, r5
    mrs     r0, ELR_hyp
    FIELD   elr, r0
    mrs     r0, spsr
    FIELD   spsr, r0
    mrc     p15, 4, r0, c12, c0, 0
    FIELD   hvbar, r0
    EOL
    mov     r0, #0x1                    // a value the stub would not leave
    eret

// The shim's HYP vector table: the HYP trap prints the HYP state, seeds the HYP registers
// when r0 = SEED_FN and returns; every other vector ends the run.
    .balign 32
shim_hyp_vectors:
    b       hyp_vector_00
    b       hyp_vector_04
    b       hyp_vector_08
    b       hyp_vector_0c
    b       hyp_vector_10
    b       hyp_trap
    b       hyp_vector_18
    b       hyp_vector_1c

    .irp    n, 00, 04, 08, 0c, 10, 18, 1c
hyp_vector_\n:
    mov     r4, #0x\n
    b       hyp_exception
    .endr

hyp_exception:
    adrl    sp, hyp_stack_top
    SAY     "exception side=hyp"
    FIELD   vector, r4
    mrs     r0, ELR_hyp
    FIELD   elr, r0
    mrc     p15, 4, r0, c5, c2, 0
    FIELD   hsr, r0
    EOL
    add     r0, r4, #0x40
    b       exit

hyp_trap:
    push    {r0-r7, lr}
    mov     r4, r0
    SAY     "trap vector=00000014"
    FIELD   fn, r4
    mrs     r0, ELR_hyp
    FIELD   elr, r0
    mrs     r0, spsr
    FIELD   spsr, r0
    mrc     p15, 4, r0, c5, c2, 0
    FIELD   hsr, r0
    bl      hyp_state
    EOL
    ldr     r0, =SEED_FN
    cmp     r4, r0
    bleq    seed_hyp
    pop     {r0-r7, lr}
    eret

// The supervisor-side vector table: every exception ends the run.
    .balign 32
shim_svc_vectors:
    .irp    n, 00, 04, 08, 0c, 10, 14, 18, 1c
    b       svc_vector_\n
    .endr
    .irp    n, 00, 04, 08, 0c, 10, 14, 18, 1c
svc_vector_\n:
    mov     r4, #0x\n
    b       svc_exception
    .endr

svc_exception:
    mov     r5, lr
    mrs     r6, cpsr
    cps     #0x13                       // print from supervisor mode, on its stack
    adrl    sp, svc_stack_top
    SAY     "exception side=svc"
    FIELD   vector, r4
    FIELD   lr, r5
    FIELD   cpsr, r6
    EOL
    add     r0, r4, #0x10
    b       exit

// Prints the string after the call (see SAY).
say:
    push    {r0-r3}
    mov     r1, lr
    mov     r0, #SYS_WRITE0
    svc     0x123456
1:  ldrb    r3, [lr], #1
    cmp     r3, #0
    bne     1b
    add     lr, lr, #3
    bic     lr, lr, #3
    pop     {r0-r3}
    bx      lr

// Prints r0 as eight hex digits; keeps every register.
hex:
    push    {r0-r4, lr}
    adrl    r1, hex_buffer
    mov     r2, #8
1:  mov     r3, r0, lsr #28
    cmp     r3, #10
    addlo   r3, r3, #'0'
    addhs   r3, r3, #'a' - 10
    strb    r3, [r1], #1
    mov     r0, r0, lsl #4
    subs    r2, r2, #1
    bne     1b
    strb    r2, [r1]
    adrl    r1, hex_buffer
    mov     r0, #SYS_WRITE0
    svc     0x123456
    pop     {r0-r4, pc}

    .ltorg
    .balign 4
hex_buffer:
    .space  12
    .balign 8
    .space  1024
hyp_stack_top:
    .space  1024
svc_stack_top:

// Mode shim: plays a boot loader that enters the image in any privileged mode, with marker
// values in every register but the three the boot convention defines, in particular in the
// banked registers of all the other modes (r8-r14 of FIQ mode, r13, r14 and the SPSR of the
// others). An image that keeps an entry value in a register the mode switch trades for
// another bank hands the kernel a marker.
// Assembled per run with IMAGE (load address), BOOT_DATA, MACHINE_TYPE and MODE (the mode
// number to enter in). MODE 0x1a (HYP) needs QEMU to start the shim in HYP mode; every other
// mode starts from supervisor mode as QEMU starts the CPU without the virtualization
// extensions. The image's copy, the tree and the interrupt masks are QEMU's (all masked).
//
// Markers: 0xbad0MMNN, MM the mode and NN the register number. Every SPSR gets HYP as its mode
// field (SPSR_MARK), which an image reading an SPSR it never wrote would take for a HYP entry.
    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt

    .equ    MODE_FIQ, 0x11
    .equ    MODE_IRQ, 0x12
    .equ    MODE_SVC, 0x13
    .equ    MODE_ABT, 0x17
    .equ    MODE_HYP, 0x1a
    .equ    MODE_UND, 0x1b
    .equ    MODE_SYS, 0x1f
    .equ    SPSR_MARK, 0x000001da       // A, I, F masked; mode HYP

.macro mark reg, mode, n
    ldr     \reg, =(0xbad00000 | (\mode << 8) | \n)
.endm

// From within `mode`: its own r13, r14 and SPSR (system mode has none), and r8-r12 for the
// two banks of those (FIQ's, and the one every other mode shares, written from system mode).
.macro fill_current mode
  .if \mode == MODE_FIQ || \mode == MODE_SYS
    mark    r8, \mode, 8
    mark    r9, \mode, 9
    mark    r10, \mode, 10
    mark    r11, \mode, 11
    mark    r12, \mode, 12
  .endif
    mark    sp, \mode, 13
    mark    lr, \mode, 14
  .if \mode != MODE_SYS
    ldr     r0, =SPSR_MARK
    msr     spsr_cxsf, r0
  .endif
.endm

// From HYP mode, through the banked-register moves: r13, r14 and the SPSR of a PL1 mode.
.macro fill_banked name, mode
    mark    r0, \mode, 13
    msr     sp_\name, r0
    mark    r0, \mode, 14
    msr     lr_\name, r0
    ldr     r0, =SPSR_MARK
    msr     spsr_\name, r0
.endm

    .text
_start:
.if MODE == MODE_HYP
    .irp    n, 8, 9, 10, 11, 12
    mark    r0, MODE_FIQ, \n
    msr     r\n\()_fiq, r0
    .endr
    fill_banked fiq, MODE_FIQ
    fill_banked irq, MODE_IRQ
    fill_banked svc, MODE_SVC
    fill_banked abt, MODE_ABT
    fill_banked und, MODE_UND
    mark    r0, MODE_SYS, 13
    msr     sp_usr, r0
    // HYP mode's own: r8-r12 and lr are the user bank's, sp and the SPSR its own.
    mark    r8, MODE_SYS, 8
    mark    r9, MODE_SYS, 9
    mark    r10, MODE_SYS, 10
    mark    r11, MODE_SYS, 11
    mark    r12, MODE_SYS, 12
    mark    lr, MODE_SYS, 14
    mark    sp, MODE_HYP, 13
    ldr     r0, =SPSR_MARK
    msr     spsr_cxsf, r0
.else
    // The entry mode last but one, so that its own r13, r14 are markers too; supervisor mode
    // last, from where the switch to the entry mode is made.
    .irp    m, MODE_FIQ, MODE_IRQ, MODE_ABT, MODE_UND, MODE_SYS, MODE_SVC
    cps     #\m
    fill_current \m
    .endr
    cps     #MODE
.endif
    mark    r0, MODE, 0                 // not read by the image
    mark    r3, MODE, 3
    mark    r4, MODE, 4
    mark    r5, MODE, 5
    mark    r6, MODE, 6
    mark    r7, MODE, 7
    ldr     r1, =MACHINE_TYPE
    ldr     r2, =BOOT_DATA
    ldr     pc, =IMAGE
    .ltorg

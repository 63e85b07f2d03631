// Boot shim: plays the boot loader. QEMU's loader device leaves the image at STAGE; the shim
// copies its SIZE bytes (a multiple of 32) to IMAGE, sets the entry registers and jumps to it.
// Copying, rather than loading the image in place, lets the image go where QEMU keeps its own
// tree when it starts without a kernel (the start of RAM).
// Assembled per run with IMAGE, STAGE, SIZE, BOOT_DATA, MACHINE_TYPE and MODE defined:
// MODE 0: enter in the state QEMU starts the CPU in (supervisor, interrupts masked);
// MODE 1: the same with asynchronous aborts unmasked.
    .syntax unified
    .arm
    .text
_start:
    ldr     r4, =STAGE
    ldr     r5, =IMAGE
    ldr     r6, =STAGE + SIZE
1:  ldmia   r4!, {r0-r3, r7-r10}
    stmia   r5!, {r0-r3, r7-r10}
    cmp     r4, r6
    blo     1b
.if MODE == 1
    cpsie   a
.endif
    mov     r0, #0
    ldr     r1, =MACHINE_TYPE
    ldr     r2, =BOOT_DATA
    ldr     r3, =IMAGE
    bx      r3
    .ltorg

// Written over the PE entry point of a copy of the image for the benchmark: when the firmware
// starts that copy, it reads the semihosting clock (the emulator's processor time, 10 ms steps),
// prints "orvek-bench: start=<hex>" and returns EFI_SUCCESS. Position-independent; the text
// it prints is built on the stack because the firmware may map the image's code read-only.
    .syntax unified
    .arm
    .section .text, "ax"
    .global clock_probe
clock_probe:
    push    {r4, lr}                    // the firmware runs in SVC mode: an SVC taken there overwrites lr
    sub     sp, sp, #32
    mov     r0, #0x10                   // SYS_CLOCK
    mov     r1, #0
    svc     0x123456
    adr     r1, prefix                  // copy "orvek-bench: start=" to the stack
    mov     r2, sp
1:  ldrb    r3, [r1], #1
    strb    r3, [r2], #1
    cmp     r3, #'='
    bne     1b
    add     r2, r2, #8                  // eight digits, last one first
    mov     r3, #'\n'
    strb    r3, [r2]
    mov     r3, #0
    strb    r3, [r2, #1]
    mov     r4, #8
2:  and     r3, r0, #0xf
    cmp     r3, #10
    addlo   r3, r3, #'0'
    addhs   r3, r3, #('a' - 10)
    strb    r3, [r2, #-1]!
    mov     r0, r0, lsr #4
    subs    r4, r4, #1
    bne     2b
    mov     r0, #0x04                   // SYS_WRITE0
    mov     r1, sp
    svc     0x123456
    mov     r0, #0                      // EFI_SUCCESS
    add     sp, sp, #32
    pop     {r4, lr}
    bx      lr
prefix:
    .ascii  "orvek-bench: start="
    .balign 4

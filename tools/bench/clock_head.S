// Replaces the first bytes of a kernel for the benchmark: on entry it reads the semihosting
// clock (the emulator's processor time, 10 ms steps), prints "orvek-bench: clock=<hex>" and ends
// the emulator. Position-independent; writes only into its own bytes.
    .syntax unified
    .arm
    .section .text, "ax"
    .global clock_head
clock_head:
    mov     r0, #0x10                   // SYS_CLOCK
    mov     r1, #0
    svc     0x123456
    adr     r1, digits_end
    mov     r2, #8
1:  and     r3, r0, #0xf
    cmp     r3, #10
    addlo   r3, r3, #'0'
    addhs   r3, r3, #('a' - 10)
    strb    r3, [r1, #-1]!
    mov     r0, r0, lsr #4
    subs    r2, r2, #1
    bne     1b
    mov     r0, #0x04                   // SYS_WRITE0
    adr     r1, message
    svc     0x123456
    mov     r0, #0x18                   // SYS_EXIT, application exit
    ldr     r1, exit_reason
    svc     0x123456
2:  b       2b
exit_reason:
    .long   0x20026
message:
    .ascii  "orvek-bench: clock="
digits:
    .ascii  "00000000"
digits_end:
    .asciz  "\n"
    .balign 4

// Replaces the first bytes of a kernel for the benchmark: on entry it reads the generic timer's
// virtual count and frequency and the semihosting clock (the emulator's processor time, 10 ms
// steps), prints "orvek-bench: clock=<hex> counter=<hex> frequency=<hex>" and ends the
// emulator. The count comes first: under -icount it is the number of instructions run since
// reset. Position-independent; writes only into its own bytes. Needs the generic timer
// (ARMv7 with the extension), which the benchmark's emulated core has.
    .syntax unified
    .arm
    .arch armv7-a
    .section .text, "ax"
    .global clock_head
clock_head:
    mrrc    p15, 1, r4, r5, c14         // CNTVCT: r4 low word, r5 high word
    mrc     p15, 0, r6, c14, c0, 0      // CNTFRQ
    mov     r0, #0x10                   // SYS_CLOCK
    mov     r1, #0
    svc     0x123456
    adr     r1, clock_end
    bl      put_hex
    mov     r0, r4
    adr     r1, counter_end
    bl      put_hex
    mov     r0, r5
    adr     r1, counter_end - 8
    bl      put_hex
    mov     r0, r6
    adr     r1, frequency_end
    bl      put_hex
    mov     r0, #0x04                   // SYS_WRITE0
    adr     r1, message
    svc     0x123456
    mov     r0, #0x18                   // SYS_EXIT, application exit
    ldr     r1, exit_reason
    svc     0x123456
2:  b       2b

// Writes r0 as eight hex digits ending before r1. Clobbers r0-r3.
put_hex:
    mov     r2, #8
1:  and     r3, r0, #0xf
    cmp     r3, #10
    addlo   r3, r3, #'0'
    addhs   r3, r3, #('a' - 10)
    strb    r3, [r1, #-1]!
    mov     r0, r0, lsr #4
    subs    r2, r2, #1
    bne     1b
    mov     pc, lr

exit_reason:
    .long   0x20026
message:
    .ascii  "orvek-bench: clock="
    .ascii  "00000000"
clock_end:
    .ascii  " counter="
    .ascii  "0000000000000000"
counter_end:
    .ascii  " frequency="
    .ascii  "00000000"
frequency_end:
    .asciz  "\n"
    .balign 4

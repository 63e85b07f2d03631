// Hand-off shim: plays the UEFI boot stub's last step. The image already lies where the
// firmware would have loaded it; the shim puts the processor into the state the firmware left,
// then calls the hand-off entry with r0 = KERNEL_DEST, r1 = TREE, r2 = TREE_SIZE.
// Assembled per run with ENTRY (run-time address of the hand-off entry), KERNEL_DEST, TREE,
// TREE_SIZE, TABLE (16 KiB-aligned scratch for the shim's translation table) and MODE:
// MODE 0: supervisor mode as QEMU starts it, MMU and caches off;
// MODE 1: supervisor mode, identity-mapped short-descriptor MMU and caches on;
// MODE 2: as 0 with IRQ and asynchronous aborts unmasked (FIQ stays masked);
// MODE 3: HYP mode as QEMU starts it with the virtualization extensions, HYP MMU off;
// MODE 4: HYP mode with an identity-mapped LPAE HYP MMU and caches on;
// MODE 5: as 4 with HSCTLR.TE set, so that exceptions to HYP mode would be taken in Thumb
// state unless the hand-off entry clears it.
    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt
    .text
_start:
.if MODE == 1
    // 4096 sections of 1 MiB, each mapped to itself with full access; RAM (the 256 MiB at
    // 1 GiB) write-back cacheable, everything else strongly ordered.
    ldr     r0, =TABLE
    mov     r1, #0
    ldr     r2, =0xc02              // section, AP = full access
1:  mov     r3, r1, lsl #20
    orr     r3, r3, r2
    cmp     r1, #0x400
    blo     2f
    cmp     r1, #0x500
    orrlo   r3, r3, #0xc            // C, B
2:  str     r3, [r0, r1, lsl #2]
    add     r1, r1, #1
    cmp     r1, #0x1000
    blo     1b
    dsb
    mov     r1, #0
    mcr     p15, 0, r1, c2, c0, 2   // TTBCR: short descriptors, TTBR0 for everything
    mcr     p15, 0, r0, c2, c0, 0   // TTBR0
    ldr     r1, =0x55555555         // every domain client: the entries' permissions apply
    mcr     p15, 0, r1, c3, c0, 0
    mcr     p15, 0, r1, c8, c7, 0   // TLBIALL
    mcr     p15, 0, r1, c7, c5, 0   // ICIALLU
    dsb
    isb
    mrc     p15, 0, r1, c1, c0, 0
    ldr     r2, =0x1005             // M, C, I
    orr     r1, r1, r2
    mcr     p15, 0, r1, c1, c0, 0
    isb
.endif
.if MODE == 2
    cpsie   ai
.endif
.if MODE == 4 || MODE == 5
    // Four 1 GiB blocks mapped to themselves: the one that holds RAM normal write-back
    // memory (attribute 1), the others device memory (attribute 0).
    ldr     r0, =TABLE
    mov     r1, #0
    mov     r3, #0
1:  mov     r2, r1, lsl #30
    orr     r2, r2, #0x740          // AF, inner shareable, AP[1] (read/write at HYP)
    orr     r2, r2, #0x1            // block
    cmp     r1, #1
    orreq   r2, r2, #0x4            // AttrIndx 1
    str     r2, [r0, r1, lsl #3]
    add     r4, r0, r1, lsl #3
    str     r3, [r4, #4]
    add     r1, r1, #1
    cmp     r1, #4
    blo     1b
    dsb
    ldr     r1, =0x0000ff00         // attribute 0 device, attribute 1 normal write-back
    mcr     p15, 4, r1, c10, c2, 0  // HMAIR0
    ldr     r1, =0x80803500         // T0SZ 0, walks inner shareable write-back
    mcr     p15, 4, r1, c2, c0, 2   // HTCR
    mcrr    p15, 4, r0, r3, c2      // HTTBR
    isb
    mcr     p15, 4, r1, c8, c7, 0   // TLBIALLH
    mcr     p15, 0, r1, c7, c5, 0   // ICIALLU
    dsb
    isb
    mrc     p15, 4, r1, c1, c0, 0
    ldr     r2, =0x1005             // M, C, I
.if MODE == 5
    orr     r2, r2, #0x40000000     // TE
.endif
    orr     r1, r1, r2
    mcr     p15, 4, r1, c1, c0, 0
    isb
.endif
    ldr     r0, =KERNEL_DEST
    ldr     r1, =TREE
    ldr     r2, =TREE_SIZE
    ldr     r3, =ENTRY
    blx     r3
    b       .                       // the entry never returns
    .ltorg

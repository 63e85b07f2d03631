// The identity-mapped first-level translation table shared by the MMU variants.

#include "image_constants.h"

    .syntax unified
    .arm

#define SECTION_AP_FULL     0xc00
#define SECTION_UNCACHED    0x12        // section, bit 4, C and B clear
#define SECTION_B           0x4

    .section .text.enable_caches, "ax"

// build_section_table: r0 = kernel_dest, r1 = RAM section flags -> r0 = table address.
// table = (kernel_dest - 16 KiB) rounded down to 16 KiB; the 256 MiB from the table's 256 KiB
// boundary are RAM, everything else uncached; the running code's section and the next are
// always RAM. No stack; preserves r4, r7-r11, sp, lr; clobbers r1-r3, r5, r6, r12.
    .global build_section_table
build_section_table:
    sub     r0, r0, #SECTION_TABLE_SIZE
    mov     r0, r0, lsr #SECTION_TABLE_SHIFT
    mov     r0, r0, lsl #SECTION_TABLE_SHIFT // table
    mov     r3, r0, lsr #MAPPED_RAM_ALIGN_SHIFT
    mov     r3, r3, lsl #MAPPED_RAM_ALIGN_SHIFT // window base
    add     r5, r3, #MAPPED_RAM_WINDOW  // window end (32-bit, may wrap)
    orr     r1, r1, #SECTION_AP_FULL
    mov     r6, #0                      // section base
    mov     r12, r0
1:  cmp     r6, r3
    blo     2f
    cmp     r6, r5
    orrlo   r2, r6, r1                  // RAM
    blo     3f
2:  orr     r2, r6, #SECTION_AP_FULL
    orr     r2, r2, #SECTION_UNCACHED
3:  str     r2, [r12], #4
    adds    r6, r6, #0x100000
    bne     1b                          // 4096 sections, until the base wraps to 0
    orr     r1, r1, #SECTION_B
    adr     r2, build_section_table
    mov     r2, r2, lsr #20             // section index of the running code
    orr     r3, r1, r2, lsl #20
    str     r3, [r0, r2, lsl #2]
    add     r2, r2, #1
    mov     r2, r2, lsl #20             // next section; wraps past the top of memory
    orr     r3, r1, r2
    mov     r2, r2, lsr #20
    str     r3, [r0, r2, lsl #2]
    mov     pc, lr

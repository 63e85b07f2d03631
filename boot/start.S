// Start-up sequence: from the boot loader's jump to the kernel entry.
//
// Runs before any stack, adjusted data or trusted memory exists, so it keeps its state in
// registers. Every routine called from here preserves them:
//   r4  kernel_dest; bit 0 is caches_deferred
//   r7  machine_type
//   r8  boot_data
//   r9  entry_status (the CPSR at entry, or 0x1a after the UEFI hand-off left HYP mode; only
//       its mode field is ever tested), except during a move, where r9 is the relocation
//       offset and entry_status waits in SPSR_svc
//   sp  stack_top of the running copy, once set
// These hold from the switch to supervisor mode on. Before it the entry mode may be FIQ mode,
// which banks r8-r12 (and every mode but system mode banks r13, r14), so the entry values wait
// in r5-r7, which no mode banks, and nothing called before the switch touches those.
// The cache routines clobber r0-r3, r5, r6, r10-r12; prepare_hyp_mode r0-r3, r12; C functions
// follow the procedure-call standard (r0-r3, r12, lr).

#include "arm_cp15.h"
#include "arm_psr.h"
#include "image_constants.h"

    .syntax unified
    .arm

#define R_ARM_RELATIVE 23

// Reads the little-endian payload size one byte at a time (its position needs no alignment).
// \out = size; \ptr is advanced past it; \tmp clobbered.
.macro read_payload_size out, ptr, tmp
    ldrb    \out, [\ptr], #1
    ldrb    \tmp, [\ptr], #1
    orr     \out, \out, \tmp, lsl #8
    ldrb    \tmp, [\ptr], #1
    orr     \out, \out, \tmp, lsl #16
    ldrb    \tmp, [\ptr], #1
    orr     \out, \out, \tmp, lsl #24
.endm

// \out = run-time address of the target of a start_up_offsets word; \tmp clobbered.
.macro start_up_address out, word, tmp=lr
    adr     \out, \word
    ldr     \tmp, [\out]
    add     \out, \out, \tmp
.endm

    .section .text.decompressor_start, "ax"
    .global decompressor_start
    .type decompressor_start, %function
decompressor_start:
    // 1. Mode. Entry values in unbanked registers until supervisor mode is reached.
    mrs     r6, cpsr                    // entry_status
    mov     r7, r1                      // machine_type
    mov     r5, r2                      // boot_data
    bl      prepare_hyp_mode            // acts only in HYP mode; clobbers r0-r3, r12
    tst     r6, #3                      // user mode: both low mode bits clear
    bne     1f
    mov     r0, #0x17                   // semihosting: enter supervisor mode
    svc     0x123456
1:  svc_masked_psr r0
    and     r1, r6, #PSR_MODE_MASK
    cmp     r1, #PSR_MODE_HYP
    bne     2f
    .arch armv7-a
    .arch_extension virt
    hyp_eret_to_svc r0, r1, 3f
    .arch armv4t
2:  msr     cpsr_c, r0                  // the asynchronous-abort mask keeps its value
3:  mov     r8, r5                      // boot_data, in the r8 supervisor mode shares
    mov     r9, r6                      // entry_status

    // A file cut short lacks the mark the link puts last in its data. Nothing of the data
    // (offset table, relative words, library tables) is used before this check.
    start_up_address r0, offset_data_end_mark
    ldr     r0, [r0]
    ldr     r1, data_end_mark_value
    cmp     r0, r1
    bne     image_truncated

    // Adjust the offset table and the relative words before the probe: Debian's libfdt reads
    // its stack-protector guard through the GOT.
    bl      apply_load_offset

    // 2. Kernel destination.
    adr     r0, decompressor_start
    and     r0, r0, #0xf8000000         // guessed_start
    start_up_address sp, offset_stack_top
    mov     r1, r8
    bl      probe_memory_start
    add     r4, r0, #KERNEL_OFFSET
    // Before anything relies on the size word or writes where the boot data lies.
    mov     r0, r4
    mov     r1, r8
    start_up_address r2, offset_kernel_payload
    start_up_address r3, offset_payload_size_word
    bl      check_before_move           // halts on a false size word or boot data in the way

    // 3. Cache decision: defer while the kernel lies above the running code and below the limit.
    adr     r0, decompressor_start
    cmp     r0, r4
    bhs     4f
    start_up_address r1, offset_cache_defer_limit
    cmp     r4, r1
    orrlo   r4, r4, #1                  // caches_deferred
    blo     overlap_check
4:  bl      enable_caches               // clobbers r0-r3, r5, r6, r10-r12

    // 4. Also where a moved copy resumes.
    .global overlap_check
overlap_check:
    start_up_address sp, offset_stack_top
    start_up_address r5, offset_file_end
    start_up_address r0, offset_payload_size_word
    read_payload_size r6, r0, r1
    bic     r3, r4, #1                  // kernel_dest without caches_deferred
    add     r0, sp, #(ORVEK_HEAP_SIZE + SECTION_TABLE_SIZE)
    cmp     r3, r0
    bhs     fixup_and_decompress        // at least 16 KiB above the heap's end
    add     r0, r3, r6
    adr     r1, fixup_and_decompress
    cmp     r0, r1
    bls     fixup_and_decompress        // the kernel overwrites only code that has run

    // 5. Move above the kernel's end.
    .global move_above_kernel
move_above_kernel:
    // The copy needs every register: entry_status waits in the SPSR of supervisor mode, the
    // only mode a move runs in (it happens on the boot-loader road alone).
    msr     spsr_cxsf, r9
    add     r9, r4, r6
    add     r9, r9, #MOVE_HEADROOM
    bic     r9, r9, #0xff               // destination
    adr     r6, overlap_check
    bic     r6, r6, #31                 // source start
    mov     r0, r9
    add     r1, sp, #ORVEK_HEAP_SIZE    // the running copy's heap end ...
    sub     r1, r1, r6
    add     r1, r1, r9                  // ... as it will lie in the copy
    mov     r2, r8
    bl      check_move_destination      // halts when boot data lies there
    mrs     r0, spsr
    and     r0, r0, #PSR_MODE_MASK
    cmp     r0, #PSR_MODE_HYP
    bne     5f
    adr     r1, hyp_vector_table_ref
    ldr     r0, [r1]
    add     r0, r0, r1                  // run-time hyp_vector_table
    sub     r0, r0, r6
    add     r0, r0, r9                  // ... as it will lie in the copy
    bl      hvc_set_vector_base         // clobbers r0, r1
5:  sub     r5, r5, r6
    add     r5, r5, #31
    bic     r5, r5, #31                 // length
    add     r9, r9, r5                  // destination end
    add     r5, r5, r6                  // source end
    // Top down, 32 bytes a step: the destination lies above the source, so an overlapping
    // source is read before it is overwritten.
6:  ldmdb   r5!, {r0-r3, r10-r12, lr}
    stmdb   r9!, {r0-r3, r10-r12, lr}
    cmp     r5, r6
    bhi     6b
    sub     r9, r9, r6                  // relocation offset
    add     r0, r6, r9                  // the copy ...
    add     r1, sp, r9                  // ... up to its stack_top
    bl      clean_caches                // keeps r4, r7-r9, sp
    adr     r0, overlap_check
    add     r0, r0, r9
    mrs     r9, spsr                    // entry_status again
    mov     pc, r0                      // resume in the copy

    // 6. Common tail; the UEFI hand-off joins here.
    .global fixup_and_decompress
fixup_and_decompress:
    bl      apply_load_offset           // r0 = load_offset; clobbers r1-r3, r5, r6, r10-r12
    start_up_address r1, offset_link_layout, r2
    ldr     r2, [r1, #LAYOUT_BSS_START]
    ldr     r3, [r1, #LAYOUT_BSS_END]
    add     r2, r2, r0                  // BSS start
    add     r3, r3, r0                  // BSS end
    mov     r0, #0
    mov     r1, #0
    mov     r5, #0
    mov     r6, #0
    // 16 bytes a store; the last may reach up to 12 bytes into the (empty) stack above.
7:  stmia   r2!, {r0, r1, r5, r6}
    cmp     r2, r3
    blo     7b
    tst     r4, #1
    beq     8f
    bic     r4, r4, #1
    bl      enable_caches
8:  mov     r0, r8
    bl      record_boot_data
    mov     r0, r4
    mov     r1, sp                      // the heap starts where the stack starts
    add     r2, sp, #ORVEK_HEAP_SIZE
    mov     r3, r7
    bl      run_decompressor
    start_up_address r0, offset_payload_size_word
    read_payload_size r6, r0, r1
    mov     r0, r4
    add     r1, r4, r6
    bl      clean_caches
    bl      disable_caches
    and     r0, r9, #PSR_MODE_MASK
    cmp     r0, #PSR_MODE_HYP
    bne     jump_to_kernel
    adr     r1, kernel_entry_vectors_ref
    ldr     r0, [r1]
    add     r0, r0, r1
    bl      hvc_set_vector_base
    .arch armv7-a
    .arch_extension virt
    hvc     #0                          // HYP trap: enters jump_to_kernel in HYP mode
    .arch armv4t
9:  b       9b                          // an HVC that returns stops here

// The file ends short of its data. The fatal-error path needs only a stack and its own code,
// which the link places directly behind this sequence, so the message still comes out.
image_truncated:
    start_up_address sp, offset_stack_top
    adr     r0, message_truncated
    bl      halt_with_message           // never returns

// apply_load_offset: makes every link-time address of the offset table and of the relative
// relocation list a run-time one. The amount already applied is kept in applied_load_offset,
// so it can run again after a move (or after an earlier fix-up) and add only the difference.
// In: nothing. Out: r0 = load_offset. Clobbers r1-r3, r5, r6, r10-r12; keeps r4, r7-r9.
// No stack.
apply_load_offset:
    start_up_address r1, offset_link_layout, r2
    ldr     r0, [r1, #LAYOUT_LINK_ADDRESS]
    sub     r0, r1, r0                  // load_offset
    ldr     r10, [r1, #LAYOUT_APPLIED_LOAD_OFFSET]
    add     r10, r10, r0                // &applied_load_offset
    ldr     r11, [r10]
    subs    r11, r0, r11                // still to add
    moveq   pc, lr
    str     r0, [r10]
    ldr     r2, [r1, #LAYOUT_GOT_START]
    ldr     r3, [r1, #LAYOUT_GOT_END]
    add     r2, r2, r0                  // GOT start
    add     r3, r3, r0                  // GOT end
    mov     r12, r2
10: cmp     r12, r3
    ldrlo   r5, [r12]
    addlo   r5, r5, r11
    strlo   r5, [r12], #4
    blo     10b
    ldr     r5, [r1, #LAYOUT_REL_START]
    ldr     r6, [r1, #LAYOUT_REL_END]
    add     r5, r5, r0                  // relocation list
    add     r6, r6, r0
11: cmp     r5, r6
    movhs   pc, lr
    ldmia   r5!, {r1, r12}              // r_offset, r_info
    and     r12, r12, #0xff
    cmp     r12, #R_ARM_RELATIVE
    bne     11b
    add     r1, r1, r0
    cmp     r1, r2                      // GOT words were adjusted above
    blo     12f
    cmp     r1, r3
    blo     11b
12: ldr     r12, [r1]
    add     r12, r12, r11
    str     r12, [r1]
    b       11b

// apply_load_offset_for_stub: apply_load_offset for the UEFI stub's C++, which calls it before
// its first library call; keeps what the procedure-call standard asks callers to keep.
    .global apply_load_offset_for_stub
    .type apply_load_offset_for_stub, %function
apply_load_offset_for_stub:
    push    {r4-r11, lr}
    bl      apply_load_offset
    pop     {r4-r11, pc}

// start_up_offsets: each word holds its distance to the target.
    .global start_up_offsets
start_up_offsets:
offset_stack_top:           .long stack_top - .
offset_file_end:            .long __file_end - .
offset_cache_defer_limit:   .long cache_defer_limit - .
offset_payload_size_word:   .long payload_size_word - .
hyp_vector_table_ref:       .long hyp_vector_table - .
kernel_entry_vectors_ref:   .long kernel_entry_vectors - .
offset_link_layout:         .long link_layout - .
offset_kernel_payload:      .long kernel_payload - .
offset_data_end_mark:       .long data_end_mark - .
data_end_mark_value:        .long DATA_END_MARK
message_truncated:          .asciz "Boot image is truncated"
    .balign 4

    .section .data.applied_load_offset, "aw"
    .balign 4
    .global applied_load_offset
applied_load_offset:
    .long   0

// Kernel entry, shared by both paths.
    .section .text.kernel_entry, "ax"
    .balign 32
    .global kernel_entry_vectors
kernel_entry_vectors:
    b       .                           // not used
    b       .                           // undefined instruction
    b       jump_to_kernel_hyp          // HVC from HYP mode
    b       .                           // prefetch abort
    b       .                           // data abort
    b       jump_to_kernel              // HYP trap: HVC from a lower mode
    b       .                           // IRQ
    b       .                           // FIQ

// r0 = 0, r1 = machine_type, r2 = boot_data, then the kernel in ARM state.
    .global jump_to_kernel
jump_to_kernel:
    mov     r0, #0
    mov     r1, r7
    mov     r2, r8
    bic     r4, r4, #1
    mov     pc, r4

// HYP mode with its own MMU on: HYP MMU and data cache off first.
    .global jump_to_kernel_hyp
jump_to_kernel_hyp:
    .arch armv7-a
    .arch_extension virt
    mrc     HSCTLR(r0)
    bic     r0, r0, #(HSCTLR_M | HSCTLR_C)
    mcr     HSCTLR(r0)
    isb
    .arch armv4t
    b       jump_to_kernel

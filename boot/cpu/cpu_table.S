// Processor table: one row per processor family, looked up by the main ID register on every
// call. enable_caches, disable_caches and clean_caches each continue in the matching row's slot.
//
// Contract of every routine reached through the table: no stack, no memory written but
// section_table; preserves r4 (kernel_dest, caches_deferred), r7, r8, r9 (relocation offset)
// and sp; clobbers r0-r3, r5, r6, r10-r12. lr is the caller's return address.

    .syntax unified
    .arm

// cpu_slot routine: one instruction of a row. no_op_slot returns at once.
.macro cpu_slot routine
  .ifc \routine,no_op_slot
    mov     pc, lr
  .else
    b       \routine
  .endif
.endm

// cpu_row id_value, id_mask, on, off, clean: a row matches when
// ((MIDR ^ id_value) & id_mask) == 0.
.macro cpu_row id_value, id_mask, on, off, clean
  .ifb \clean
    .error "cpu_row needs five fields"
  .endif
    .long   \id_value
    .long   \id_mask
    cpu_slot \on
    cpu_slot \off
    cpu_slot \clean
.endm

#define SLOT_ON     8
#define SLOT_OFF    12
#define SLOT_CLEAN  16
#define ROW_SIZE    20

    .section .text.cpu_dispatch, "ax"

// dispatch_by_cpu_id: r12 = slot offset. Reads MIDR into r3 (handed on to the routine), walks
// the table and continues in the slot; r0 and r1 (the clean range) are left for the routine.
// Clobbers r2, r3, r5, r6, r12.
    .global dispatch_by_cpu_id
dispatch_by_cpu_id:
    mrc     p15, 0, r3, c0, c0, 0       // MIDR
    adr     r2, cpu_cache_table
1:  ldr     r5, [r2]
    ldr     r6, [r2, #4]
    eor     r5, r5, r3
    tst     r5, r6
    addne   r2, r2, #ROW_SIZE
    bne     1b
    add     pc, r2, r12

    .global enable_caches
enable_caches:                          // needs caches_deferred clear
    mov     r12, #SLOT_ON
    b       dispatch_by_cpu_id

    .global disable_caches
disable_caches:
    mov     r12, #SLOT_OFF
    b       dispatch_by_cpu_id

    .global clean_caches
clean_caches:                           // r0 = start, r1 = end
    mov     r12, #SLOT_CLEAN
    b       dispatch_by_cpu_id

    .balign 4
    .global cpu_cache_table
cpu_cache_table:
    //       id_value    id_mask     on                off                clean
    cpu_row  0x000F0000, 0x000F0000, enable_caches_v7, disable_caches_v7, clean_caches_v7  // CPUID scheme: ARMv7
    cpu_row  0x00000000, 0x00000000, no_op_slot,       no_op_slot,        no_op_slot       // everything else

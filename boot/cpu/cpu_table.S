// Processor table: one row per processor family, looked up by the main ID register on every
// call. enable_caches, disable_caches and clean_caches each continue in the matching row's slot.
//
// Contract of every routine reached through the table: no stack, no memory written but
// section_table; preserves r4 (kernel_dest, caches_deferred), r7, r8, r9 (entry_status, or
// the relocation offset during a move) and sp; clobbers r0-r3, r5, r6, r10-r12. lr is the
// caller's return address.

#include "arm_cp15.h"
#include "cpu_table.h"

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

// cpu_row name, id_value, id_mask, on, off, clean: a row matches when
// ((MIDR ^ id_value) & id_mask) == 0. name labels the row cpu_row_<name>, by which the tests
// find it; the row must come out in the layout of cpu_table.h.
.macro cpu_row name, id_value, id_mask, on, off, clean
  .ifb \clean
    .error "cpu_row needs six fields"
  .endif
cpu_row_\name:
    .long   \id_value
    .long   \id_mask
  .if . - cpu_row_\name != CPU_SLOT_ON
    .error "cpu_row \name: enable_caches slot not at CPU_SLOT_ON"
  .endif
    cpu_slot \on
  .if . - cpu_row_\name != CPU_SLOT_OFF
    .error "cpu_row \name: disable_caches slot not at CPU_SLOT_OFF"
  .endif
    cpu_slot \off
  .if . - cpu_row_\name != CPU_SLOT_CLEAN
    .error "cpu_row \name: clean_caches slot not at CPU_SLOT_CLEAN"
  .endif
    cpu_slot \clean
  .if . - cpu_row_\name != CPU_ROW_SIZE
    .error "cpu_row \name: row is not CPU_ROW_SIZE bytes"
  .endif
.endm

    .section .text.cpu_dispatch, "ax"

// dispatch_by_cpu_id: r12 = slot offset. Reads MIDR into r3 (handed on to the routine), walks
// the table and continues in the slot; r0 and r1 (the clean range) are left for the routine.
// Clobbers r2, r3, r5, r6, r12.
    .global dispatch_by_cpu_id
dispatch_by_cpu_id:
    mrc     MIDR(r3)
    adr     r2, cpu_cache_table
1:  ldr     r5, [r2, #CPU_ROW_ID_VALUE]
    ldr     r6, [r2, #CPU_ROW_ID_MASK]
    eor     r5, r5, r3
    tst     r5, r6
    addne   r2, r2, #CPU_ROW_SIZE
    bne     1b
    add     pc, r2, r12

    .global enable_caches
enable_caches:                          // needs caches_deferred clear
    mov     r12, #CPU_SLOT_ON
    b       dispatch_by_cpu_id

    .global disable_caches
disable_caches:
    mov     r12, #CPU_SLOT_OFF
    b       dispatch_by_cpu_id

    .global clean_caches
clean_caches:                           // r0 = start, r1 = end
    mov     r12, #CPU_SLOT_CLEAN
    b       dispatch_by_cpu_id

    .balign 4
    .global cpu_cache_table
cpu_cache_table:
    //       name             id_value    id_mask     on                   off                   clean
    cpu_row  arm_before_arm7, 0x41000000, 0xff00f000, no_op_slot,          no_op_slot,           no_op_slot          // ARM, IDs before ARM7
    cpu_row  arm7_early_ids,  0x41007000, 0xfff8fe00, no_op_slot,          no_op_slot,           no_op_slot          // early ARM7 IDs
    cpu_row  arm720t,         0x41807200, 0xffffff00, enable_caches_v4,    disable_caches_v4,    no_op_slot          // ARM720T
    cpu_row  arm740t,         0x41007400, 0xff00ff00, enable_caches_pu_v3, disable_caches_pu_v3, clean_caches_v3     // ARM740T
    cpu_row  arm940t_arm946e, 0x41009400, 0xff00ff00, enable_caches_pu_v4, disable_caches_pu_v4, clean_caches_pu_v4  // ARM940T, ARM946E-S
    cpu_row  arm926ej_s,      0x41069260, 0xff0ffff0, enable_caches_v4,    disable_caches_v4,    clean_caches_v5tej  // ARM926EJ-S
    cpu_row  arm7_other,      0x00007000, 0x0000f000, no_op_slot,          no_op_slot,           no_op_slot          // other ARM7 family
    cpu_row  sa110_sa1100,    0x4401a100, 0xffffffe0, enable_caches_v4,    disable_caches_v4,    clean_caches_v4     // SA-110, SA-1100
    cpu_row  sa1110,          0x6901b110, 0xfffffff0, enable_caches_v4,    disable_caches_v4,    clean_caches_v4     // SA-1110
    cpu_row  marvell_69x,     0x56056900, 0xffffff00, enable_caches_v4,    disable_caches_v4,    clean_caches_v4     // Marvell, parts 0x690-0x69f
    cpu_row  marvell_v1_8xx,  0x56158000, 0xfffff000, enable_caches_v4,    disable_caches_v4,    clean_caches_v5tej  // Marvell, variant 1, parts 0x800-0x8ff
    cpu_row  marvell_v5te,    0x56050000, 0xff0f0000, enable_caches_v4,    disable_caches_v4,    clean_caches_v5tej  // Marvell ARMv5TE, other parts
    cpu_row  fa526,           0x66015261, 0xff01fff1, enable_caches_fa526, disable_caches_v4,    clean_caches_fa526  // Faraday FA526
    cpu_row  armv4t,          0x00020000, 0x000f0000, enable_caches_v4,    disable_caches_v4,    clean_caches_v4     // ARMv4T
    cpu_row  armv5te,         0x00050000, 0x000f0000, enable_caches_v4,    disable_caches_v4,    clean_caches_v4     // ARMv5TE
    cpu_row  armv5tej,        0x00060000, 0x000f0000, enable_caches_v4,    disable_caches_v4,    clean_caches_v5tej  // ARMv5TEJ
    cpu_row  armv6,           0x0007b000, 0x000ff000, enable_caches_v6,    disable_caches_v4,    clean_caches_v6     // ARMv6, ARM11
    cpu_row  armv7,           0x000f0000, 0x000f0000, enable_caches_v7,    disable_caches_v7,    clean_caches_v7     // CPUID scheme: ARMv7
    cpu_row  unknown,         0x00000000, 0x00000000, no_op_slot,          no_op_slot,           no_op_slot          // everything else

// uefi_handoff_entry: the boot core's entry for the UEFI stub, called after the firmware's boot
// services are gone. It settles the processor state the firmware left and joins the start-up
// sequence's common tail; it never returns.
//
// In: r0 = kernel_dest (bit 0 clear), r1 = device tree, r2 = its size in bytes. Any mode the
// firmware used, MMU and caches on (identity-mapped) or off. No stack of the caller is used.
// Holds r4 = kernel_dest (caches_deferred in bit 0), r8 = boot_data and r9 = entry_status as
// start.S does, and r7 = the tree's size until the tree is cleaned, machine_type after that.
// entry_status lives in r9 and in no SPSR: system mode, which firmware may call in, has none.

#include "arm_cp15.h"
#include "arm_psr.h"

    .syntax unified
    .arm
    .arch armv7-a
    .arch_extension virt

    .section .text.uefi_handoff, "ax"
    .global uefi_handoff_entry
    .type uefi_handoff_entry, %function
uefi_handoff_entry:
    mov     r4, r0
    mov     r8, r1
    mov     r7, r2
    // Write back what the firmware's caches may still hold of the code that runs from here on.
    adr     r0, stretch_start_offset
    ldr     r1, [r0]
    add     r0, r0, r1
    adr     r1, uefi_handoff_end
    bl      clean_caches                // caches_deferred is clear: full data-cache work
    mrs     r9, cpsr                    // entry_status
    and     r1, r9, #PSR_MODE_MASK
    cmp     r1, #PSR_MODE_HYP
    bne     not_hyp
    mrc     HSCTLR(r1)
    tst     r1, #HSCTLR_M
    beq     hyp_mmu_off

    // HYP with the HYP MMU on: stay, keep the firmware's translation and caches; exceptions in
    // ARM state, and the kernel-entry vectors ready for the final HVC.
    bic     r1, r1, #HSCTLR_TE
    mcr     HSCTLR(r1)
    adr     r1, kernel_entry_vectors_offset
    ldr     r2, [r1]
    add     r1, r1, r2
    mcr     HVBAR(r1)
    isb
    b       clean_tree

    // HYP with the HYP MMU off: neutral HYP state, then supervisor mode with IRQ, FIQ and
    // asynchronous aborts masked; the kernel is entered in HYP mode again at the end.
hyp_mmu_off:
    bl      prepare_hyp_mode            // clobbers r0-r3, r12
    svc_masked_psr r0
    hyp_eret_to_svc r0, r1, 1f
1:  mov     r9, #PSR_MODE_HYP           // entry_status: HYP, every other bit 0
    orr     r4, r4, #1                  // caches_deferred
    b       clean_tree

    // Any other mode: the firmware's mode and masks stay; caches already on stay on.
not_hyp:
    mrc     SCTLR(r1)
    tst     r1, #SCTLR_M
    orreq   r4, r4, #1                  // MMU off: turn the caches on after the fix-up

clean_tree:
    mov     r0, r8
    add     r1, r8, r7
    bl      clean_caches                // skips its data-cache work while caches_deferred
    adr     r0, handoff_stack_top_offset
    ldr     r1, [r0]
    add     sp, r0, r1
    mvn     r7, #0                      // machine_type 0xffffffff
    b       fixup_and_decompress

    .balign 4
handoff_stack_top_offset:   .long stack_top - .
stretch_start_offset:       .long dispatch_by_cpu_id - .
kernel_entry_vectors_offset: .long kernel_entry_vectors - .
uefi_handoff_end:

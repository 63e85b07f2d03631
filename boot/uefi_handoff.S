// Second entry of the boot core, for the UEFI stub. Not yet wired: stops here.

    .syntax unified
    .arm
    .section .text.uefi_handoff, "ax"
    .global uefi_handoff_entry
uefi_handoff_entry:
    b       uefi_handoff_entry

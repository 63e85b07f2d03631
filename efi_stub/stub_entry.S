// PE entry point of the UEFI application. The stub's steps are not built yet: it reports
// EFI_UNSUPPORTED to the firmware without touching anything.

    .syntax unified
    .arm
    .section .text.uefi_image_entry, "ax"
    .global uefi_image_entry
uefi_image_entry:
    mov     r0, #0x80000000
    orr     r0, r0, #3                  // EFI_UNSUPPORTED
    bx      lr

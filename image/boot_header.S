// The first instructions of the image: what a boot loader jumps into at offset 0. The rest of
// the boot header and the PE/COFF header follow in the linker script (image.ld), whose data
// statements are computed at link time and never leave a relocation on a header word.

    .syntax unified
    .arm
    .section .boot_header, "ax"

    .global image_start
image_start:
// entry_nops: the first word opens with "MZ"; the pair of EORs cancels out, so the eight words
// change no register and no flag.
    eor     r5, r5, #0x4d000
    eor     r5, r5, #0x4d000
    .rept 6
    mov     r0, r0
    .endr
    .global entry_branch
entry_branch:
    b       decompressor_start

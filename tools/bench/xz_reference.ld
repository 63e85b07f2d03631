/* The reference program lives high in the virt machine's RAM, clear of the kernel's
   destination (0x40008000) and the dictionary (0x48000000). */
ENTRY(reference_start)
SECTIONS
{
    . = 0x4e000000;
    .text : { *(.text.start) *(.text .text.* .glue_7 .glue_7t .v4_bx) }
    .rodata : { *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*) }
    .payload : { KEEP(*(.payload)) }
    .data : { *(.got .got.plt .data .data.*) }
    .bss (NOLOAD) : { __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end = .; }
    . = ALIGN(8) + 0x4000;
    reference_stack_top = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) }
}

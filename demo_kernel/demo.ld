/* Demo kernel: one executable output section holding code and read-only data, linked at 0 as
 * a position-independent executable so that any absolute address would show as a dynamic
 * relocation (which the build rejects). Writable data has nowhere to go. */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(_start)

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
        *(.rodata .rodata.* .rodata1)
        . = ALIGN(16);
        __code_end = .;
    }

    .rel.dyn : { __rel_dyn_start = .; *(.rel.dyn) *(.rel.*) __rel_dyn_end = .; }
    .got : { __got_start = .; *(.got.plt) *(.igot.plt) *(.got) *(.igot) __got_end = .; }
    .data : { __data_start = .; *(.data .data.* .bss .bss.* COMMON) __data_end = .; }

    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp) }
}

ASSERT(__rel_dyn_end == __rel_dyn_start, "demo kernel: absolute address needing a run-time relocation")
ASSERT(__data_end == __data_start, "demo kernel: writable data (it must run from any address without set-up)")

/*
 * Link arrangement of the boot image. Linked at 0 as a position-independent executable: the
 * file offset, the image offset and the PE relative address of every byte are the same number.
 *
 *   0x0000  boot header, PE/COFF header, padding           (.head)
 *   0x1000  code: start-up first, the cache/kernel-entry stretch in its fixed order, then C/C++
 *           extension table, read-only data, relocation list, the XZ payload and its size word
 *   4 KiB   .data: the global offset table first, then initialised data, padded to 512 bytes
 *   ....    not in the file: BSS, 4 KiB stack, heap
 *
 * Run through the C preprocessor by the build, for the shared constants.
 */
#include "image_constants.h"
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(image_start)


SECTIONS
{
    . = 0;
    image_base = .;

    /* Boot header (the first nine words are code, see boot_header.S), then the PE/COFF
       header UEFI firmware reads. */
    .head : {
        KEEP(*(.boot_header))
        ASSERT(. == 0x24, "boot_header.S must end at entry_branch + 4");
        LONG(0x016f2818)                    /* image_magic */
        LONG(0)                             /* image_start: runs wherever it is placed */
        LONG(__file_end)                    /* image_end */
        LONG(0x04030201)                    /* endian_marker */
        LONG(0x45454545)                    /* table_marker */
        LONG(extension_table)               /* table_offset */
        LONG(0x40)                          /* pe_header_offset */

        /* PE signature, COFF file header */
        LONG(0x00004550)                    /* "PE\0\0" */
        SHORT(0x01c2)                       /* Machine: 32-bit ARM */
        SHORT(2)                            /* NumberOfSections */
        LONG(0) LONG(0) LONG(0)             /* TimeDateStamp, symbols */
        SHORT(0x90)                         /* SizeOfOptionalHeader */
        SHORT(0x0306)                       /* executable, no line numbers, 32-bit, no debug */

        /* PE32 optional header */
        SHORT(0x010b)                       /* PE32 */
        BYTE(0x02) BYTE(0x14)               /* linker version */
        LONG(__data_start - 0x1000)         /* SizeOfCode */
        LONG(__data_virtual_size)           /* SizeOfInitializedData */
        LONG(0)                             /* SizeOfUninitializedData */
        LONG(uefi_image_entry)              /* AddressOfEntryPoint: even, ARM state */
        LONG(0x1000)                        /* BaseOfCode */
        LONG(__data_start)                  /* BaseOfData */
        LONG(0)                             /* ImageBase */
        LONG(0x1000)                        /* SectionAlignment */
        LONG(0x200)                         /* FileAlignment */
        SHORT(0) SHORT(0) SHORT(3) SHORT(0) /* OS version; image version 3.0 */
        SHORT(0) SHORT(0)                   /* subsystem version */
        LONG(0)                             /* Win32VersionValue */
        LONG(__data_start + __data_virtual_size) /* SizeOfImage */
        LONG(0x1000)                        /* SizeOfHeaders */
        LONG(0)                             /* CheckSum */
        SHORT(10)                           /* Subsystem: EFI application */
        SHORT(0)                            /* DllCharacteristics */
        LONG(0) LONG(0) LONG(0) LONG(0)     /* stack and heap reserve/commit */
        LONG(0)                             /* LoaderFlags */
        LONG(6)                             /* NumberOfRvaAndSizes */
        /* Six empty data directories: no base relocations, the image finds its addresses itself */
        LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)
        LONG(0) LONG(0) LONG(0) LONG(0) LONG(0) LONG(0)

        /* Section headers */
        LONG(0x7865742e) LONG(0x00000074)   /* ".text" */
        LONG(__data_start - 0x1000)         /* VirtualSize */
        LONG(0x1000)                        /* VirtualAddress */
        LONG(__data_start - 0x1000)         /* SizeOfRawData */
        LONG(0x1000)                        /* PointerToRawData */
        LONG(0) LONG(0) SHORT(0) SHORT(0)   /* no relocations or line numbers */
        LONG(0x60000020)                    /* code, execute, read */

        LONG(0x7461642e) LONG(0x00000061)   /* ".data" */
        LONG(__data_virtual_size)           /* VirtualSize: reaches past the heap */
        LONG(__data_start)                  /* VirtualAddress */
        LONG(__file_end - __data_start)     /* SizeOfRawData */
        LONG(__data_start)                  /* PointerToRawData */
        LONG(0) LONG(0) SHORT(0) SHORT(0)
        LONG(0xc0000040)                    /* initialised data, read, write */

        ASSERT(. == 0x138, "PE header must end at 0x138");
        LONG(0xe320f000) LONG(0xe320f000)   /* two no-ops, then zeros up to the code */
        . = 0x1000;
    }

    .text 0x1000 : {
        __text_start = .;
        KEEP(*(.text.decompressor_start))
        /* The fatal-error path, directly behind the start-up code: it is what a file cut
           short can still run to report itself. */
        *(.text.halt_with_message .text.emit_string .text.emit_char)
        /* link_layout: link-time addresses the start-up code reads; load_offset is its run-time
           address minus word 0. Written here so that no relocation ever touches it. */
        . = ALIGN(4);
        link_layout = .;
        ASSERT(. - link_layout == LAYOUT_LINK_ADDRESS, "link_layout: LAYOUT_LINK_ADDRESS");
        LONG(link_layout)
        ASSERT(. - link_layout == LAYOUT_BSS_START, "link_layout: LAYOUT_BSS_START");
        LONG(__bss_start)
        ASSERT(. - link_layout == LAYOUT_BSS_END, "link_layout: LAYOUT_BSS_END");
        LONG(__bss_end)
        ASSERT(. - link_layout == LAYOUT_GOT_START, "link_layout: LAYOUT_GOT_START");
        LONG(__got_start)
        ASSERT(. - link_layout == LAYOUT_GOT_END, "link_layout: LAYOUT_GOT_END");
        LONG(__got_end)
        ASSERT(. - link_layout == LAYOUT_REL_START, "link_layout: LAYOUT_REL_START");
        LONG(__rel_dyn_start)
        ASSERT(. - link_layout == LAYOUT_REL_END, "link_layout: LAYOUT_REL_END");
        LONG(__rel_dyn_end)
        ASSERT(. - link_layout == LAYOUT_APPLIED_LOAD_OFFSET, "link_layout: LAYOUT_APPLIED_LOAD_OFFSET");
        LONG(applied_load_offset)
        ASSERT(. - link_layout == LAYOUT_SIZE, "link_layout: LAYOUT_SIZE");
        KEEP(*(.text.enable_caches))
        /* From the processor-table lookup to the end of the hand-off entry: one contiguous
           stretch, cleaned as a whole by the UEFI hand-off before anything else. */
        __clean_stretch_start = .;
        KEEP(*(.text.cpu_dispatch))
        KEEP(*(.text.disable_caches))
        KEEP(*(.text.clean_caches))
        KEEP(*(.text.kernel_entry))
        KEEP(*(.text.uefi_handoff))
        __clean_stretch_end = .;
        KEEP(*(.text.hyp_stub))
        KEEP(*(.text.uefi_image_entry))
        *(.text.unlikely .text.unlikely.*)
        *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx)
        . = ALIGN(4);
    }

    /* Read by boot loaders only: one size entry, then the end word. */
    .extension_table : {
        extension_table = .;
        LONG(6)                             /* entry_length, in words */
        LONG(0x57545a51)                    /* entry_tag "QZTW" */
        LONG(payload_size_word)             /* size_word_offset */
        LONG(kernel_zero_fill_size)         /* zero_fill_size, from the packed kernel */
        LONG(KERNEL_OFFSET)                 /* kernel_offset */
        LONG(ORVEK_HEAP_SIZE)               /* heap_size */
        LONG(0)                             /* end of table */
    }

    .rodata : {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    }

    /* Relative relocations the start-up code applies when the image runs away from 0. */
    .rel.dyn : {
        __rel_dyn_start = .;
        *(.rel.dyn) *(.rel.*)
        __rel_dyn_end = .;
    }

    .payload : ALIGN(4) {
        KEEP(*(.payload))
    }

    .got ALIGN(0x1000) : {
        __data_start = .;
        __got_start = .;
        *(.got.plt) *(.igot.plt) *(.got) *(.igot)
        __got_end = .;
    }

    .data : {
        KEEP(*(.data.applied_load_offset))
        /* Pointer tables of the libraries: the relocation list adjusts them, so they live in
           the writable section (firmware may map the code section read-only). */
        *(.data.rel.ro .data.rel.ro.*)
        *(.data .data.*)
        /* Raw data is whole 512-byte file blocks (the section always has contents, so the
           padding is in the file). Its last word is the end mark, which the start-up code and
           the stub look for before they use any of the data. */
        . = ALIGN(4);
        . = ALIGN(ABSOLUTE(.) + 4, 0x200) - 4;
        data_end_mark = .;
        LONG(DATA_END_MARK)
        __file_end = .;
    }

    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        __bss_end = .;
    }

    .stack (NOLOAD) : {
        . += STACK_SIZE;
        stack_top = .;
    }

    .heap (NOLOAD) : {
        . += ORVEK_HEAP_SIZE;
        heap_limit = .;
    }

    /DISCARD/ : {
        *(.ARM.exidx*) *(.ARM.extab*) *(.comment) *(.note*) *(.interp)
        /* The dynamic-linking tables of the PIE link: nothing reads them (the start-up code
           walks .rel.dyn by its bounds, without a symbol table or .dynamic). */
        *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic)
    }

    .ARM.attributes 0 : { *(.ARM.attributes) }
    .debug_info 0 : { *(.debug_info) }
    .debug_abbrev 0 : { *(.debug_abbrev) }
    .debug_line 0 : { *(.debug_line) }
    .debug_str 0 : { *(.debug_str) }
    .debug_line_str 0 : { *(.debug_line_str) }
    .debug_aranges 0 : { *(.debug_aranges) }
    .debug_rnglists 0 : { *(.debug_rnglists) }
    .debug_loclists 0 : { *(.debug_loclists) }
    .debug_frame 0 : { *(.debug_frame) }

    /* The loaded image must own its BSS, stack and the whole heap. */
    __data_virtual_size = ALIGN(heap_limit, 0x200) - __data_start;
    cache_defer_limit = __bss_end + CACHE_DEFER_REACH;
}

/* The shifts the table routine uses stand for the sizes the C++ uses. */
ASSERT(1 << SECTION_TABLE_SHIFT == SECTION_TABLE_SIZE, "SECTION_TABLE_SHIFT");
ASSERT(1 << MAPPED_RAM_ALIGN_SHIFT == MAPPED_RAM_ALIGN, "MAPPED_RAM_ALIGN_SHIFT");

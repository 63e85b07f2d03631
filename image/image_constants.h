// Build-time constants shared by the start-up code, the boot core's C++, the UEFI stub, the link
// arrangement and the Python tools (plain #defines: the linker script is preprocessed with this
// file too, and tools/c_defines.py reads it). Change a value here and nowhere else.
#pragma once

// Where the kernel goes: kernel_dest = start of RAM + KERNEL_OFFSET. The start-up code adds it
// to the probed start of RAM, the stub to its 2 MiB-aligned kernel base, the dictionary
// placement subtracts it to find RAM again; the extension table tells boot loaders.
#define KERNEL_OFFSET 0x8000

// The first-level translation table of the MMU rows: SECTION_TABLE_SIZE bytes, aligned to its
// size, directly below kernel_dest (rounded down). The start-up code keeps the heap that far
// below the kernel, build_section_table places it, the dictionary placement keeps it clear.
#define SECTION_TABLE_SIZE 0x4000
#define SECTION_TABLE_SHIFT 14  // log2 of SECTION_TABLE_SIZE

// The RAM the table maps cached: MAPPED_RAM_WINDOW bytes of sections from the table's
// MAPPED_RAM_ALIGN boundary, everything else uncached. build_section_table writes it; the
// dictionary placement only picks memory inside it (mapped_ram_window).
#define MAPPED_RAM_WINDOW 0x10000000  // 256 MiB
#define MAPPED_RAM_ALIGN 0x40000      // 256 KiB
#define MAPPED_RAM_ALIGN_SHIFT 18     // log2 of MAPPED_RAM_ALIGN

// decompressor_heap, the decoder's only memory besides the dictionary; the link reserves it and
// the extension table records it. An image may be built with another size.
#ifndef ORVEK_HEAP_SIZE
#define ORVEK_HEAP_SIZE 0x10000
#endif
#define STACK_SIZE 0x1000    // decompressor_stack, below the heap
#define MOVE_HEADROOM 0x900  // gap between the kernel's end and a moved copy
// cache_defer_limit = end of BSS + this: a kernel destination above the running code and below
// the limit defers the caches until after the fix-up (start.S, step 3).
#define CACHE_DEFER_REACH 0x103ff8
// The last word of the file (the end of the initialised data): a file cut short lacks it. No
// byte of it is 0, so a cut anywhere in the word shows too.
#define DATA_END_MARK 0x21444e45  // "END!"

// link_layout: the words the linker script writes for the start-up code, which reads them by
// these offsets before anything is relocated. The linker script asserts each offset.
#define LAYOUT_LINK_ADDRESS 0  // link_layout itself: load_offset = run-time address - this
#define LAYOUT_BSS_START 4
#define LAYOUT_BSS_END 8
#define LAYOUT_GOT_START 12
#define LAYOUT_GOT_END 16
#define LAYOUT_REL_START 20  // .rel.dyn
#define LAYOUT_REL_END 24
#define LAYOUT_APPLIED_LOAD_OFFSET 28  // &applied_load_offset
#define LAYOUT_SIZE 32

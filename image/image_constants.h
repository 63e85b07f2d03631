// Build-time constants shared by the start-up code and the link arrangement (plain #defines:
// the linker script is preprocessed with this file too).
#pragma once

#define KERNEL_OFFSET 0x8000          // kernel_dest = start of RAM + this
#define SECTION_TABLE_SIZE 0x4000     // first-level translation table below kernel_dest
#ifndef ORVEK_HEAP_SIZE
#define ORVEK_HEAP_SIZE 0x10000       // decompressor_heap
#endif
#define STACK_SIZE 0x1000            // decompressor_stack
#define MOVE_HEADROOM 0x900           // gap between the kernel's end and a moved copy
// The last word of the file (the end of the initialised data): a file cut short lacks it. No
// byte of it is 0, so a cut anywhere in the word shows too.
#define DATA_END_MARK 0x21444e45      // "END!"

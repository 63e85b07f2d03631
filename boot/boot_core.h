// C-level interface of the boot core: what the start-up code calls and what the libraries reach.
// Everything here is position-independent. Code that runs before the offset-table fix-up (the
// memory-start probe) uses no global data; the rest reaches its variables through the GOT.
#pragma once

#include <stdint.h>

#include "image_constants.h"
#include "payload_framing.h"

#ifdef __cplusplus
extern "C" {
#endif

// Memory-start probe. Called by the start-up code with the guessed RAM start (running address
// rounded down to 128 MiB) and the boot data pointer from r2; returns the start of RAM.
uint32_t probe_memory_start(uint32_t guessed_start, const void *boot_data);
// One cell: that cell; two cells: (first << 32) | second. Cells are big-endian.
uint64_t read_cells(const void *cells, uint32_t count);
// The root node's "#address-cells" / "#size-cells", 1 when missing or short.
uint32_t root_cell_count(const void *tree, const char *name);

// Checks before the move, called by the start-up code (no global data either). The first
// halts with the corrupt-data message unless payload_size_word (at size_word, directly behind
// the stream that starts at payload) equals the uncompressed size the stream's index records;
// then, like the second, with a message naming the boot data (device tree, its initial RAM
// disk, tag list) that lies where the kernel goes (with the translation table below it) or
// where the image would move to ([start, end)).
void check_before_move(uint32_t kernel_dest, const void *boot_data, const uint8_t *payload,
                       const uint8_t *size_word);
void check_move_destination(uint32_t start, uint32_t end, const void *boot_data);

// Decompression driver: decodes the payload into kernel_dest with the given heap. Returns 0;
// any failure halts with a message.
int run_decompressor(uint32_t kernel_dest, uint32_t heap_start, uint32_t heap_end,
                     uint32_t machine_type);
typedef void (*xz_error_routine)(const char *message);
int unpack_xz_payload(const uint8_t *input, uint32_t input_size, uint8_t *output,
                      xz_error_routine error);

// Where the boot data (device tree or tag list) lies, for placing the XZ dictionary clear of it
// and for the decompression's own check of the kernel's destination. The start-up code calls
// it once, after the BSS clear and before run_decompressor.
void record_boot_data(uint32_t boot_data);
uint32_t recorded_boot_data_address(void);

// For the UEFI stub, before it leaves the boot services: what the decompression would find
// wrong with the payload's framing (header, footer, index, payload_size_word), read without
// decoding. Needs the adjusted offset table.
int check_payload_framing(void);

// Bump heap over decompressor_heap.
void *bump_alloc(uint32_t size);
void bump_release(void *block);

// Fatal errors: "\n\n", message, "\n\n -- System halted", then a halt.
__attribute__((noreturn)) void halt_with_message(const char *message);
__attribute__((noreturn)) void division_by_zero_trap(void);
__attribute__((noreturn)) void overflow_trap(uint32_t, uint32_t, uint32_t);

void emit_string(const char *text);
void emit_char(char c);

#ifdef __cplusplus
}

// Where the boot core's translation table goes: the 16 KiB-aligned block directly below
// kernel_dest (0 for a kernel_dest below it).
inline uint32_t section_table_address(uint32_t kernel_dest) {
    return kernel_dest >= SECTION_TABLE_SIZE
               ? (kernel_dest - SECTION_TABLE_SIZE) & ~static_cast<uint32_t>(SECTION_TABLE_SIZE - 1)
               : 0;
}
#endif

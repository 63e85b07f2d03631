// Helpers kept for callers other than the boot itself: nothing on the stub's boot road calls
// any of them. Each belongs by subject to a step elsewhere (options, memory, random seed,
// processor), and uses that step's services.
#pragma once

#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// ---- Option numbers (base 0 unless given) -------------------------------------------------

// An optional '-', then parse_unsigned; the low 32 bits, negated after the '-'.
int32_t parse_signed(const char *text, const char **end, uint32_t base);

// 0: nothing read; 1: a number; 2: a number and ',' (stepped over); 3: a number and a '-'
// (left under the cursor).
int read_int_option(const char **cursor, int32_t *value);

// values[0] = count, values[1...] = the numbers of a list of integers and ranges "a-b".
const char *read_int_list(const char *text, int32_t capacity, int32_t *values);

// A number with an optional K, M, G, T, P or E suffix (either case).
uint64_t parse_size_with_suffix(const char *text, const char **end);

// 1 while no "efi=" option with a value has been parsed (spare_efi_flag is 0), else 0.
int test_spare_efi_flag();

// ---- Memory -------------------------------------------------------------------------------

// Copies image_size bytes from *address to a new range of allocation_size bytes, at
// preferred_address if the firmware gives it, else at a first fit; *address becomes the new
// start. The old range is not released.
EFI_STATUS move_image(uint32_t *address, uint32_t image_size, uint32_t allocation_size,
                      uint32_t preferred_address, uint32_t alignment, uint32_t minimum);

// ---- Random bytes -------------------------------------------------------------------------

// Fills size bytes at buffer from the RNG protocol's default algorithm.
EFI_STATUS read_rng_bytes(uint32_t size, void *buffer);

// ---- Image protection ---------------------------------------------------------------------

// Makes [base, base + size) code read-only and executable for its first code_size bytes and
// data non-executable after them, through EFI_MEMORY_ATTRIBUTE_PROTOCOL when the firmware has
// it. code_size must not exceed size. Failures print warnings only.
void protect_image_region(uint32_t base, uint32_t size, uint32_t code_size);

#pragma GCC visibility pop

// Bounded formatter of the UEFI stub, in the manner of snprintf: integer, character, string and
// pointer conversions with flags, width, precision and the qualifiers h, hh, l and ll; no
// floating point. UTF-16 sources (%ls, %lc) are written as UTF-8, and a cut never leaves a
// partial UTF-8 sequence of them in the buffer.
//
// The stub is a 32-bit program: int, long and pointers are 32 bits, long long 64 bits. The code
// runs before the image's relocations are applied, so it keeps no data of its own and calls
// nothing but strnlen.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// Hidden, so that callers in other files reach these relative to the code, never through the
// GOT, which is not yet adjusted when the stub runs.
#pragma GCC visibility push(hidden)
#ifdef __cplusplus
extern "C" {
#endif

// Formats into buffer, storing at most size bytes including the terminating NUL (nothing at all
// when size is 0), and returns the length of the complete output without the NUL. An unsupported
// conversion ends the output where it stands.
uint32_t format_args_into(char *buffer, uint32_t size, const char *format, va_list arguments);
uint32_t format_into(char *buffer, uint32_t size, const char *format, ...);

// Building blocks, exposed for the tests.

// Reads a width or precision at *cursor: decimal digits (32-bit wrapping arithmetic), or "*" for
// the next int argument; anything else gives 0 and leaves the cursor.
int32_t read_field_number(const char **cursor, va_list *arguments);
// Writes the four decimal digits of x mod 10000 just before end; returns x / 10000.
uint32_t put_digit_group(char *end, uint32_t x);
// Writes the four decimal digits of value (< 10000), leading zeros included, just before end.
void put_four_digits(char *end, uint32_t value);

#ifdef __cplusplus
}
#endif
#pragma GCC visibility pop

// The stub's console. Nothing here allocates: the message buffer and the UTF-16 chunk are on the
// stack, and the texts are literals reached relative to the code.
#include "console.h"

#include <stdarg.h>

#include "efi_calls.h"
#include "format.h"
#include "stub_state.h"

namespace {

constexpr char marker_byte = 0x01;

// Units gathered before a chunk goes out: one character adds at most two (CR LF, or a
// surrogate pair), so a chunk holds at most 127 units and its terminating 0.
constexpr uint32_t chunk_flush_after = 125;
constexpr uint32_t chunk_units = 130;

bool is_level_digit(char c) { return c >= '0' && c <= '7'; }

// The levels of log_stub_error and log_stub_warning: their markers' digits.
constexpr int32_t error_level = LEVEL_ERROR[1] - '0';
constexpr int32_t warning_level = LEVEL_WARNING[1] - '0';

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

uint32_t leading_ones(uint8_t b) {
    uint32_t n = 0;
    while (n < 8 && (b & (0x80u >> n))) n++;
    return n;
}

// Decodes the sequence that lead opens at text[0]. Returns the bytes taken (0 when the sequence
// is refused) and the code point in *value. Stops at the first byte that is not a continuation,
// so it never reads past the terminating NUL.
uint32_t decode_sequence(const uint8_t *text, uint32_t *value) {
    const uint32_t j = leading_ones(text[0]);
    if (j < 2 || j > 4) return 0;
    uint32_t v = text[0] & (0x7Fu >> j);
    uint32_t continuations = 0;
    while (continuations < j - 1 && is_continuation(text[1 + continuations])) {
        v = (v << 6) | (text[1 + continuations] & 0x3Fu);
        continuations++;
    }
    if (continuations != j - 1) return 0;
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) || v < 0x80) return 0;
    const uint32_t needed = v < 0x800 ? 1 : v < 0x10000 ? 2 : 3;
    if (needed != continuations) return 0;  // overlong
    *value = v;
    return j;
}

}  // namespace

EFI_STATUS write_console_utf16(const CHAR16 *text) { return efi::output_string(text); }

void write_console_utf8(const char *text) {
    CHAR16 chunk[chunk_units];
    uint32_t i = 0;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    while (*p != 0) {
        const uint8_t b = *p;
        if (b == 0x0A) chunk[i++] = 0x000D;
        uint32_t value = 0;
        uint32_t taken = decode_sequence(p, &value);
        if (taken == 0) {
            // Not a valid sequence start: the byte stands for the character of its value.
            chunk[i++] = b;
            taken = 1;
        } else if (value < 0x10000) {
            chunk[i++] = CHAR16(value);
        } else {
            chunk[i++] = CHAR16(0xD800 + ((value - 0x10000) >> 10));
            chunk[i++] = CHAR16(0xDC00 + (value & 0x3FF));
        }
        p += taken;
        if (i > chunk_flush_after || *p == 0) {
            chunk[i] = 0;
            write_console_utf16(chunk);
            i = 0;
        }
    }
}

namespace {

// The message of log_stub_message, log_stub_error and log_stub_warning: prefix and text are
// formatted into one buffer, as if they were a single format.
int32_t log_leveled(int32_t level, const char *prefix, const char *text, va_list arguments) {
    if (stub_log_level <= level) return 0;
    if (level != -1) write_console_utf8("EFI stub: ");

    char buffer[console_message_size];
    uint32_t length = 0;
    while (prefix[length] != 0) {
        buffer[length] = prefix[length];
        length++;
    }
    length += format_args_into(buffer + length, console_message_size - length, text, arguments);

    write_console_utf8(buffer);
    if (length > console_message_size - 1) {
        write_console_utf8("[Message truncated]\n");
        return -1;
    }
    return int32_t(length);
}

}  // namespace

int32_t log_stub_message(const char *format, ...) {
    const bool marked = format[0] == marker_byte;
    int32_t level = -1;
    if (marked && is_level_digit(format[1])) level = format[1] - '0';
    const char *text = format;
    if (marked && (is_level_digit(format[1]) || format[1] == 'c')) text += 2;

    va_list arguments;
    va_start(arguments, format);
    const int32_t result = log_leveled(level, "", text, arguments);
    va_end(arguments);
    return result;
}

int32_t log_stub_error(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = log_leveled(error_level, "ERROR: ", format, arguments);
    va_end(arguments);
    return result;
}

int32_t log_stub_warning(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int32_t result = log_leveled(warning_level, "WARNING: ", format, arguments);
    va_end(arguments);
    return result;
}

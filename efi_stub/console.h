// The stub's console: level-filtered messages over the bounded formatter, and UTF-8 text sent to
// the firmware's console output as UTF-16.
//
// A message format may begin with a level marker, the byte 0x01 and one character: '0'-'7' give
// the message that level (3 error, 4 warning, 6 info, 7 debug); 'c' is removed and leaves the
// message unleveled. The stub's info and debug messages open with one of the LEVEL_ markers
// below; its errors and warnings go through log_stub_error and log_stub_warning.
#pragma once

#include <stdint.h>

#include "efi.h"

// Level markers, string literals so that they join the message literal that follows them into
// one format: log_stub_message(LEVEL_INFO "...\n"). The digit is a literal of its own,
// so that it is not read as part of the escape.
// clang-format off
#define LEVEL_ERROR "\x01" "3"
#define LEVEL_WARNING "\x01" "4"
#define LEVEL_INFO "\x01" "6"
#define LEVEL_DEBUG "\x01" "7"
// clang-format on

static_assert(sizeof LEVEL_ERROR == 3 && LEVEL_ERROR[0] == 0x01 && LEVEL_ERROR[1] == '3', "");
static_assert(sizeof LEVEL_WARNING == 3 && LEVEL_WARNING[0] == 0x01 && LEVEL_WARNING[1] == '4', "");
static_assert(sizeof LEVEL_INFO == 3 && LEVEL_INFO[0] == 0x01 && LEVEL_INFO[1] == '6', "");
static_assert(sizeof LEVEL_DEBUG == 3 && LEVEL_DEBUG[0] == 0x01 && LEVEL_DEBUG[1] == '7', "");

#pragma GCC visibility push(hidden)

// Size of the buffer a message is formatted into: at most 255 bytes of text and a NUL.
constexpr uint32_t console_message_size = 256;

// Prints the message unless stub_log_level is at or below its level; a leveled message gets
// "EFI stub: " before it. Returns 0 when the level suppressed it, -1 when the formatted text did
// not fit in 255 bytes (the first 255 are printed, then "[Message truncated]\n"), otherwise the
// length of the formatted text without the prefix.
int32_t log_stub_message(const char *format, ...);

// log_stub_message(LEVEL_ERROR "ERROR: " format, ...) and
// log_stub_message(LEVEL_WARNING "WARNING: " format, ...), with the marker and the prefix kept
// once here instead of in every message; the result counts the prefix as part of the text.
int32_t log_stub_error(const char *format, ...);
int32_t log_stub_warning(const char *format, ...);

// Prints NUL-terminated UTF-8, with a carriage return before every line feed, in chunks of at
// most 127 UTF-16 units. A byte that does not begin a valid, shortest-form sequence prints as
// the character of the same value.
void write_console_utf8(const char *text);

// ConOut's OutputString of a NUL-terminated UTF-16 text.
EFI_STATUS write_console_utf16(const CHAR16 *text);

#pragma GCC visibility pop

// Fuzz target of the stub console's UTF-8 to UTF-16 path: fuzzer-chosen bytes go through
// write_console_utf8, or as the "%s" argument of a leveled message through log_stub_message, to
// a console that records each OutputString call. Checks the units against a reference decoder
// written from the rules (shortest form, no surrogates, at most U+10FFFF; any other byte stands
// for itself; CR before every LF), that no chunk holds more than 127 units, that no chunk ends
// between a CR and its LF or inside a surrogate pair, and, through ASan, that nothing past the
// terminating NUL is read.
//
// Input: one byte choosing the path, then the text (up to the first 0 byte).
#include "console.h"
#include "stub_state.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

static_assert(sizeof(void *) == 4, "built -m32, like the stub");

namespace {

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

std::vector<std::u16string> chunks;

EFI_STATUS record_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *text) {
    std::u16string chunk;
    for (size_t i = 0; text[i]; i++) {
        CHECK(i < 127);  // the terminating 0 unit is within the chunk's 128
        chunk += text[i];
    }
    chunks.push_back(chunk);
    return EFI_SUCCESS;
}

// Longest accepted sequence at text[i]: returns its length (2-4) and the value, or 0.
size_t reference_sequence(const uint8_t *text, size_t n, size_t i, uint32_t *value) {
    static const struct {
        uint8_t lead_mask, lead_bits;
        size_t length;
        uint32_t minimum;
    } forms[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};
    for (const auto &form : forms) {
        if ((text[i] & form.lead_mask) != form.lead_bits) continue;
        if (i + form.length > n) return 0;
        uint32_t v = text[i] & uint8_t(~form.lead_mask);
        for (size_t k = 1; k < form.length; k++) {
            if ((text[i + k] & 0xC0) != 0x80) return 0;
            v = v << 6 | (text[i + k] & 0x3F);
        }
        if (v < form.minimum || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return 0;
        *value = v;
        return form.length;
    }
    return 0;
}

std::u16string reference_units(const uint8_t *text, size_t n) {
    std::u16string out;
    for (size_t i = 0; i < n;) {
        uint32_t v = 0;
        size_t length = reference_sequence(text, n, i, &v);
        if (length == 0) {
            if (text[i] == '\n') out += u'\r';
            out += char16_t(text[i]);
            i++;
        } else if (v >= 0x10000) {
            v -= 0x10000;
            out += char16_t(0xD800 | v >> 10);
            out += char16_t(0xDC00 | (v & 0x3FF));
            i += length;
        } else {
            out += char16_t(v);
            i += length;
        }
    }
    return out;
}

void check_chunks(const std::u16string &expected) {
    std::u16string joined;
    for (const std::u16string &chunk : chunks) {
        CHECK(!chunk.empty());
        CHECK(chunk.front() != u'\n');  // a line feed goes out with its carriage return
        CHECK(!(chunk.back() >= 0xD800 && chunk.back() < 0xDC00));
        joined += chunk;
    }
    CHECK(joined == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    static EFI_SYSTEM_TABLE system_table;
    con_out.OutputString = record_output;
    system_table.ConOut = &con_out;
    uefi_system_table = &system_table;
    if (size == 0) return 0;

    const bool as_message = data[0] & 1;
    const uint8_t *bytes = data + 1;
    size_t n = 0;
    while (n < size - 1 && bytes[n]) n++;
    // Exactly the text and its NUL on the heap, so that ASan sees any read past the NUL.
    char *text = static_cast<char *>(malloc(n + 1));
    memcpy(text, bytes, n);
    text[n] = 0;
    const uint8_t *u = reinterpret_cast<const uint8_t *>(text);

    chunks.clear();
    if (!as_message) {
        write_console_utf8(text);
        check_chunks(reference_units(u, n));
        if (n == 0) CHECK(chunks.empty());
    } else {
        stub_log_level = 7;
        // clang-format off
        const int32_t result = log_stub_message("\x01" "6" "%s", text);
        // clang-format on
        const size_t shown = n < 255 ? n : 255;
        std::u16string expected = u"EFI stub: " + reference_units(u, shown);
        if (n > 255) {
            CHECK(result == -1);
            expected += u"[Message truncated]\r\n";
        } else {
            CHECK(result == int32_t(n));
        }
        check_chunks(expected);
    }
    free(text);
    return 0;
}

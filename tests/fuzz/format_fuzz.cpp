// Fuzz target of the stub's bounded formatter: fuzzer-chosen format strings, arguments and
// buffer sizes. Checks that nothing is stored at or past the buffer size, that the NUL lands at
// min(length, size - 1), that the result is the length of the unbounded output, that the
// unbounded output is well-formed UTF-8, and that a cut keeps whole characters of wide text.
//
// Input: two bytes choosing the buffer size, the format (bytes masked to 7 bits, up to a 0),
// then the bytes the arguments are drawn from.
//
// Built -m32, like the stub: int, long and pointers are 32 bits. The arguments travel as 32
// 32-bit words, which on i386 is the layout a real call has: a 64-bit argument is two words,
// low word first. A small reading of the format's grammar tells which words are read as
// string pointers, so that those hold real strings.
#include "format.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

static_assert(sizeof(void *) == 4 && sizeof(long) == 4, "built -m32, like the stub");

namespace {

constexpr size_t slot_count = 32;
constexpr unsigned char untouched = 0xA5;

#define CHECK(condition)                    \
    do {                                    \
        if (!(condition)) __builtin_trap(); \
    } while (0)

struct byte_source {
    const uint8_t *data;
    size_t size;

    uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    uint16_t half() { return static_cast<uint16_t>(byte() | byte() << 8); }
    uint32_t word() { return half() | static_cast<uint32_t>(half()) << 16; }
};

enum class slot_kind { field_number, integer, narrow_character, wide_character, narrow, wide };

// Which argument words the formatter reads, and as what. Returns false for a format whose output
// would be too large to check quickly (a width or precision of more than three digits) or that
// needs more than slot_count words.
bool plan_slots(const char *format, std::vector<slot_kind> &kinds) {
    const char *p = format;
    auto field_number = [&]() {
        if (*p == '*') {
            kinds.push_back(slot_kind::field_number);
            ++p;
            return true;
        }
        int digits = 0;
        for (; *p >= '0' && *p <= '9'; ++p) ++digits;
        return digits <= 3;
    };
    while (*p != 0) {
        if (*p++ != '%') continue;
        if (*p == '%') {
            ++p;
            continue;
        }
        while (*p == '-' || *p == '0' || *p == '+' || *p == ' ' || *p == '#') ++p;
        if (!field_number()) return false;
        if (*p == '.') {
            ++p;
            if (!field_number()) return false;
        }
        int longs = 0;
        if (*p == 'h') {
            ++p;
            if (*p == 'h') ++p;
        } else if (*p == 'l') {
            ++p;
            longs = 1;
            if (*p == 'l') {
                ++p;
                longs = 2;
            }
        }
        switch (*p++) {
        case 'd':
        case 'i':
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            kinds.push_back(slot_kind::integer);
            if (longs == 2) kinds.push_back(slot_kind::integer);
            break;
        case 'p': kinds.push_back(slot_kind::integer); break;
        case 'c':
            kinds.push_back(longs == 1 ? slot_kind::wide_character : slot_kind::narrow_character);
            break;
        case 's': kinds.push_back(longs == 1 ? slot_kind::wide : slot_kind::narrow); break;
        default: return kinds.size() <= slot_count;  // the formatter stops here
        }
        if (kinds.size() > slot_count) return false;
    }
    return true;
}

uint16_t wide_unit(byte_source &source) {
    uint8_t selector = source.byte();
    uint16_t unit = source.half();
    switch (selector & 3) {
    case 0: return unit & 0x7F;                                     // ASCII
    case 1: return static_cast<uint16_t>(0xD800 | (unit & 0x7FF));  // a surrogate of either half
    default: return unit;
    }
}

uint32_t run(char *buffer, uint32_t size, const char *format, const uint32_t *s) {
    return format_into(buffer, size, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8],
                       s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17], s[18], s[19],
                       s[20], s[21], s[22], s[23], s[24], s[25], s[26], s[27], s[28], s[29], s[30],
                       s[31]);
}

// Length of the UTF-8 sequence that starts with lead; bytes above 0x7F come only from wide
// text, since the format, the narrow strings and %c are kept to 7 bits.
uint32_t sequence_length(unsigned char lead) {
    return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Well-formed UTF-8 of shortest form, without surrogates and at most U+10FFFF.
void check_utf8(const unsigned char *text, uint32_t length) {
    for (uint32_t i = 0; i < length;) {
        unsigned char lead = text[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        CHECK(lead >= 0xC2 && lead <= 0xF4);
        uint32_t k = sequence_length(lead);
        CHECK(i + k <= length);
        uint32_t code_point = lead & (0x7F >> k);
        for (uint32_t j = 1; j < k; ++j) {
            CHECK((text[i + j] & 0xC0) == 0x80);
            code_point = code_point << 6 | (text[i + j] & 0x3F);
        }
        const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        CHECK(code_point >= smallest[k] && code_point <= 0x10FFFF);
        CHECK(code_point < 0xD800 || code_point > 0xDFFF);
        i += k;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    byte_source source{data, size};
    uint16_t size_choice = source.half();

    std::vector<char> format;
    for (;;) {
        char c = static_cast<char>(source.byte() & 0x7F);
        format.push_back(c);
        if (c == 0) break;
    }

    std::vector<slot_kind> kinds;
    if (!plan_slots(format.data(), kinds)) return 0;

    // Strings live in exactly sized heap blocks, so that reading past their end is caught.
    std::vector<std::vector<char>> narrow_strings;
    std::vector<std::vector<uint16_t>> wide_strings;
    narrow_strings.reserve(slot_count);
    wide_strings.reserve(slot_count);
    uint32_t slots[slot_count] = {};
    for (size_t i = 0; i < kinds.size(); ++i) {
        switch (kinds[i]) {
        case slot_kind::field_number:
            slots[i] = static_cast<uint32_t>(static_cast<int8_t>(source.byte()));
            break;
        case slot_kind::integer:
        case slot_kind::wide_character: slots[i] = source.word(); break;
        case slot_kind::narrow_character: slots[i] = source.byte() & 0x7F; break;
        case slot_kind::narrow:
        case slot_kind::wide: {
            uint8_t selector = source.byte();
            if (selector % 8 == 0) break;  // a null pointer
            uint32_t length = selector % 24;
            if (kinds[i] == slot_kind::narrow) {
                std::vector<char> text(length + 1, 0);
                for (uint32_t j = 0; j < length; ++j)
                    text[j] = static_cast<char>(source.byte() & 0x7F);
                narrow_strings.push_back(std::move(text));
                slots[i] = static_cast<uint32_t>(
                    reinterpret_cast<uintptr_t>(narrow_strings.back().data()));
            } else {
                std::vector<uint16_t> text(length + 1, 0);
                for (uint32_t j = 0; j < length; ++j) text[j] = wide_unit(source);
                wide_strings.push_back(std::move(text));
                slots[i] =
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wide_strings.back().data()));
            }
            break;
        }
        }
    }

    // Size 0 stores nothing: a null buffer must survive it.
    uint32_t length = run(nullptr, 0, format.data(), slots);

    unsigned char *full = static_cast<unsigned char *>(malloc(length + 1));
    CHECK(run(reinterpret_cast<char *>(full), length + 1, format.data(), slots) == length);
    CHECK(full[length] == 0);
    check_utf8(full, length);

    uint32_t buffer_size = size_choice % (length + 3);
    unsigned char *buffer = static_cast<unsigned char *>(malloc(buffer_size));
    memset(buffer, untouched, buffer_size);
    CHECK(run(reinterpret_cast<char *>(buffer), buffer_size, format.data(), slots) == length);
    if (buffer_size != 0) {
        uint32_t end = length < buffer_size - 1 ? length : buffer_size - 1;
        CHECK(buffer[end] == 0);
        for (uint32_t i = 0; i < end;) {
            uint32_t k = sequence_length(full[i]);
            if (k == 1) {
                CHECK(buffer[i] == full[i]);
                ++i;
            } else if (i + k < buffer_size) {
                CHECK(memcmp(buffer + i, full + i, k) == 0);
                i += k;
            } else {
                // A character that does not fit whole leaves a 0 and nothing more of it.
                CHECK(buffer[i] == 0);
                for (uint32_t j = i + 1; j + 1 < buffer_size; ++j) CHECK(buffer[j] == untouched);
                break;
            }
        }
    }
    free(buffer);
    free(full);
    return 0;
}

// Tests of the stub's character classes and its number parser.
#include "char_classes.h"

#include <gtest/gtest.h>

#include <stddef.h>

namespace {

// The class table written as ranges of codes: each range is checked against every entry.
struct class_range {
    unsigned first;
    unsigned last;
    uint8_t bits;
};

constexpr class_range class_ranges[] = {
    {0x00, 0x08, 0x08}, {0x09, 0x0d, 0x28}, {0x0e, 0x1f, 0x08}, {0x20, 0x20, 0xa0},
    {0x21, 0x2f, 0x10}, {0x30, 0x39, 0x04}, {0x3a, 0x40, 0x10}, {0x41, 0x46, 0x41},
    {0x47, 0x5a, 0x01}, {0x5b, 0x60, 0x10}, {0x61, 0x66, 0x42}, {0x67, 0x7a, 0x02},
    {0x7b, 0x7e, 0x10}, {0x7f, 0x7f, 0x08}, {0x80, 0x9f, 0x00}, {0xa0, 0xa0, 0xa0},
    {0xa1, 0xbf, 0x10}, {0xc0, 0xd6, 0x01}, {0xd7, 0xd7, 0x10}, {0xd8, 0xde, 0x01},
    {0xdf, 0xf6, 0x02}, {0xf7, 0xf7, 0x10}, {0xf8, 0xff, 0x02},
};

}  // namespace

TEST(CharacterClasses, WholeTable) {
    unsigned next = 0;
    for (const class_range &range : class_ranges) {
        ASSERT_EQ(range.first, next) << "ranges must cover every code once";
        for (unsigned code = range.first; code <= range.last; ++code)
            EXPECT_EQ(character_classes[code], range.bits) << "code 0x" << std::hex << code;
        next = range.last + 1;
    }
    EXPECT_EQ(next, 256u);
}

TEST(CharacterClasses, TheTwoTestsMadeOnIt) {
    for (unsigned code = 0; code < 256; ++code) {
        char c = static_cast<char>(code);
        bool space = (code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0xa0;
        bool hex = (code >= '0' && code <= '9') || (code >= 'A' && code <= 'F') ||
                   (code >= 'a' && code <= 'f');
        EXPECT_EQ(is_white_space(c), space) << "code 0x" << std::hex << code;
        EXPECT_EQ(is_hex_digit(c), hex) << "code 0x" << std::hex << code;
    }
}

TEST(ParseUnsigned, Table) {
    struct row {
        const char *text;
        uint32_t base;
        uint64_t value;
        ptrdiff_t end;  // offset of the first character not taken
    };
    const row rows[] = {
        // Base 0 chooses the base from the text.
        {"0x1f", 0, 31, 4},
        {"0X1F", 0, 31, 4},
        {"0x", 0, 0, 1},  // no hexadecimal digit after "0x": octal 0, ending at the 'x'
        {"0xg", 0, 0, 1},
        {"017", 0, 15, 3},
        {"08", 0, 0, 1},
        {"0", 0, 0, 1},
        {"", 0, 0, 0},
        {"123abc", 0, 123, 3},
        {"0x10000000000000000", 0, 0, 19},  // 17 hexadecimal digits wrap
        // Bases given by the caller.
        {"19", 8, 1, 1},
        {"0x10", 8, 0, 1},
        {"0xg", 16, 0, 2},  // "0x" is stepped over even with no digit after it
        {"0x", 16, 0, 2},
        {"ff", 16, 255, 2},
        {"0XFFffz", 16, 0xFFFF, 6},
        {"FFFFFFFFFFFFFFFF", 16, UINT64_MAX, 16},
        {" 5", 10, 0, 0},
        {"-5", 10, 0, 0},
        {"+5", 10, 0, 0},
        {"0x10", 10, 0, 1},
        {"12a", 10, 12, 2},
        {"18446744073709551615", 10, UINT64_MAX, 20},
        {"18446744073709551616", 10, 0, 20},
        {"123456789012345678901", 10, 12776324570088369205ULL, 21},  // 21 digits wrap
        {"1012", 2, 5, 3},
        {"\xb2", 10, 0, 0},  // Latin-1 superscript two is not a digit
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "\"" << r.text << "\" base " << r.base);
        const char *end = nullptr;
        EXPECT_EQ(parse_unsigned(r.text, &end, r.base), r.value);
        EXPECT_EQ(end - r.text, r.end);
        EXPECT_EQ(parse_unsigned(r.text, nullptr, r.base), r.value);
    }
}

// Tests of the stub's bounded formatter. Built -m32, so int, long and pointers are 32 bits as on
// the target, and the host's snprintf serves as the oracle for the conversions the two share.
#include "format.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

static_assert(sizeof(long) == 4 && sizeof(void *) == 4, "the stub tests are built -m32");

#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

namespace {

constexpr unsigned char untouched = 0xA5;
constexpr uint32_t scratch_size = 600;

// Runs the format through both engines at every buffer size from 0 to two past the output's
// length and requires the same result, the same bytes and no byte stored at or past size.
template <typename... arg_types>
void expect_like_snprintf(const char *format, arg_types... args) {
    SCOPED_TRACE(testing::Message() << "format \"" << format << "\"");
    char full[scratch_size];
    int length = snprintf(full, sizeof full, format, args...);
    ASSERT_GE(length, 0);
    ASSERT_LT(length, static_cast<int>(scratch_size) - 2);

    // Size 0 stores nothing, not even a NUL: a null buffer must survive it.
    EXPECT_EQ(format_into(nullptr, 0, format, args...), static_cast<uint32_t>(length));

    for (uint32_t size = 0; size <= static_cast<uint32_t>(length) + 2; ++size) {
        unsigned char ours[scratch_size];
        unsigned char theirs[scratch_size];
        memset(ours, untouched, sizeof ours);
        memset(theirs, untouched, sizeof theirs);
        int expected = snprintf(reinterpret_cast<char *>(theirs), size, format, args...);
        uint32_t result = format_into(reinterpret_cast<char *>(ours), size, format, args...);
        EXPECT_EQ(result, static_cast<uint32_t>(expected)) << "size " << size;
        EXPECT_EQ(0, memcmp(ours, theirs, sizeof ours)) << "size " << size;
    }
}

// Formats into a large buffer and compares the output bytes (which may hold a 0 byte) and the
// result; size 0 must give the same result and store nothing.
template <typename... arg_types>
void expect_format(const std::string &expected, const char *format, arg_types... args) {
    SCOPED_TRACE(testing::Message() << "format \"" << format << "\"");
    char buffer[scratch_size];
    memset(buffer, untouched, sizeof buffer);
    uint32_t result = format_into(buffer, sizeof buffer, format, args...);
    EXPECT_EQ(result, expected.size());
    EXPECT_EQ(std::string(buffer, result < sizeof buffer ? result : 0), expected);
    EXPECT_EQ(buffer[result], 0);
    EXPECT_EQ(static_cast<unsigned char>(buffer[result + 1]), untouched);
    EXPECT_EQ(format_into(nullptr, 0, format, args...), expected.size());
}

// A xorshift generator, so that the digit tests cover values from all over the 64-bit range.
uint64_t next_random(uint64_t &state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

}  // namespace

TEST(FormatOracle, TextAndIntegerFlags) {
    expect_like_snprintf("");
    expect_like_snprintf("abcdef");
    expect_like_snprintf("a%%b%%");
    expect_like_snprintf("%d|%i|%u", 0, -3, 0u);
    expect_like_snprintf("%d %d %d %d", 42, -42, INT_MIN, INT_MAX);
    expect_like_snprintf("%5.3d|%-05d|%05d|%+d|% d|%+u", -7, 42, -42, 5, 5, 5u);
    expect_like_snprintf("% +d|%+ d|%+d|%+.0d|%.0d|%.0u|% .0d", 5, 5, 0, 0, 0, 0u, 0);
    expect_like_snprintf("%*d|%*d|%-*d|", -4, 7, 6, 7, 6, 7);
    expect_like_snprintf("%.*d|%.*d|%0*.*d|%08.3d|%08.*d", 4, 7, -1, 7, 6, -1, 42, 42, -2, 42);
    expect_like_snprintf("%0-5d|%-0+5d|%   d|%--3d|%00005d", 1, 2, 3, 4, 5);
    expect_like_snprintf("%+05d|% 05d|%+5d|%-+5d|%.10d|%12.10d", 5, 5, 5, -5, -123, 456);
    expect_like_snprintf("%5u|%-5u|%05u|%.3u|%x|%X|%o", 17u, 17u, 17u, 17u, 0xbeefu, 0xbeefu, 8u);
    expect_like_snprintf("%ld|%lu|%lx|%lX|%lo|%li", LONG_MIN, ULONG_MAX, 0xdeadbeefUL, 0xdeadbeefUL,
                         0xffffffffUL, -1L);
}

TEST(FormatOracle, Qualifiers) {
    expect_like_snprintf("%hhd|%hhu|%hd|%hu|%hhx|%hx|%hho|%hhi", 255, 511u, 65535, 70000u, -1,
                         0x12345u, 0x1ffu, 128);
    expect_like_snprintf("%hhd|%hd|%hhX", -129, -32769, 0xabcu);
    expect_like_snprintf("%lld|%llu|%llx|%llX|%llo|%lli", LLONG_MIN, ULLONG_MAX, 1ULL << 32,
                         0xfedcba9876543210ULL, ULLONG_MAX, -1234567890123LL);
    expect_like_snprintf("%lld|%+lld|% lld|%025lld|%-25lld|", LLONG_MAX, 1LL, 1LL, -99LL, -99LL);
    expect_like_snprintf("%d %lld %d", 1, 0x100000000LL,
                         2);  // a 64-bit argument between 32-bit ones
}

TEST(FormatOracle, AlternateForm) {
    expect_like_snprintf("%#o|%#o|%#.0o|%#5o|%#.5o|%#-6o|", 0u, 8u, 0u, 8u, 8u, 8u);
    expect_like_snprintf("%#x|%#X|%#06x|%#.0x|%#-8x|%#8.4x|%#08x", 255u, 255u, 31u, 0u, 31u, 31u,
                         0xabu);
    expect_like_snprintf("%#llx|%#llo|%#.0llo", 1ULL << 40, 1ULL << 40, 0ULL);
    expect_like_snprintf("%#d|%#u|%#i", 12, 12u, -12);  // "#" means nothing to decimal conversions
}

TEST(FormatOracle, CharactersAndStrings) {
    expect_like_snprintf("%c%c|%5c|%-3c|", 'A', 0x141, 'z', 'q');
    expect_like_snprintf("a%cb", 0);  // a 0 byte is produced and counted
    expect_like_snprintf("%s|%.3s|%8s|%-8s|%.*s|%.*s|%.0s|%s|", "hello", "hello", "hi", "hi", 2,
                         "hello", -1, "hello", "hello", "");
    expect_like_snprintf("%*s|%-*s|", -6, "ab", 6, "ab");
    expect_like_snprintf("x=%d y=%s z=%#x %c%%", -17, "str", 0x2au, '!');
}

TEST(FormatOracle, DecimalDigitsAcrossTheWholeRange) {
    // Values at the edges of the base-10000 groups and of the 16-bit parts of the value.
    // clang-format off
    const uint64_t edges[] = {
        1, 9, 10, 9999, 10000, 65535, 65536, 99999999, 100000000, 4294967295ULL, 4294967296ULL,
        281474976710655ULL, 281474976710656ULL, 9999999999999999ULL, 10000000000000000ULL,
        10000000000000000000ULL, 0x8000000000000000ULL, 0xffff0000ffff0000ULL,
        0x0000ffff0000ffffULL, ULLONG_MAX - 1, ULLONG_MAX,
    };
    // clang-format on
    for (uint64_t value : edges) {
        expect_like_snprintf("%llu", static_cast<unsigned long long>(value));
        expect_like_snprintf("%lld", static_cast<long long>(value));
    }

    uint64_t state = 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 3000; ++i) {
        uint64_t value = next_random(state);
        // Shorter values too: shift a random amount so every digit count appears.
        value >>= next_random(state) % 64;
        unsigned long long u = value;
        long long s = static_cast<long long>(value);
        char ours[64];
        char theirs[64];
        snprintf(theirs, sizeof theirs, "%llu %lld %llo %llx %u %d", u, s, u, u,
                 static_cast<unsigned>(value), static_cast<int>(value));
        format_into(ours, sizeof ours, "%llu %lld %llo %llx %u %d", u, s, u, u,
                    static_cast<unsigned>(value), static_cast<int>(value));
        ASSERT_STREQ(ours, theirs) << "value " << u;
    }
}

// What differs from snprintf, or what snprintf cannot do.
TEST(FormatRules, EarlyEnd) {
    expect_format("", "%-%");
    expect_format("ab", "ab%-%cd");
    expect_format("ab", "ab%05%cd");
    expect_format("abc", "abc%");
    expect_format("abc", "abc%-");
    expect_format("ab", "ab%5");
    expect_format("ab", "ab%5.");
    expect_format("ab", "ab%5.3l");
    expect_format("", "%5q tail");
    expect_format("x7q", "x%dq%5qy%d", 7, 8);
    expect_format("", "%hld", 1);  // after "h" an "l" is the conversion character
    expect_format("", "%lhd", 1);
    expect_format("", "%llld", 1LL);
    expect_format("", "%f", 1.0);
    expect_format("1", "%d%n", 1, nullptr);
}

TEST(FormatRules, Pointers) {
    const void *p = reinterpret_cast<const void *>(0x1234);
    const void *q = reinterpret_cast<const void *>(0xCAFEF00Du);
    expect_format("00001234", "%p", p);
    expect_format("0x00001234", "%#p", p);
    expect_format("1234", "%.2p", p);
    expect_format("00000000", "%p", nullptr);
    expect_format("", "%.0p", nullptr);
    expect_format("", "%#.0p", nullptr);
    expect_format("  00001234|00001234  |0000001234", "%10p|%-10p|%010p", p, p, p);
    expect_format("0x0000001234|00001234|00001234", "%#012p|%+p|% p", p, p, p);
    expect_format("cafef00d cafef00d cafef00d", "%hhp %llp %lp", q, q, q);
    expect_format("0x0", "%#x", 0u);  // the prefix goes with any digit field, even that of 0
    expect_format("0X0", "%#X", 0u);
    expect_format("0x000", "%#.3x", 0u);
}

TEST(FormatRules, NarrowStringsAndCharacters) {
    const char *null_text = nullptr;
    expect_format("(null)", "%s", null_text);
    expect_format("", "%.5s", null_text);
    expect_format("(null)", "%.6s", null_text);
    expect_format("(null)", "%.99s", null_text);
    expect_format("  (null)|     |", "%8s|%5.3s|", null_text, null_text);
    expect_format("(null)|", "%ls|", null_text);
    expect_format("|", "%.5ls|", null_text);
    expect_format("   ab|ab   |ab|ab|ab", "%05s|%-05s|%+s|% s|%#s", "ab", "ab", "ab", "ab", "ab");
    expect_format("    x|y", "%05c|%.3c", 'x', 'y');
    expect_format(std::string("a\0b", 3), "a%cb", 0);
    expect_format("A", "%hhc", 'A');
}

TEST(FormatRules, WideStrings) {
    const char16_t euro_text[] = {u'a', 0x00E9, 0x20AC, 0};
    expect_format("a\xC3\xA9\xE2\x82\xAC", "%ls", euro_text);
    expect_format("a\xC3\xA9", "%.3ls", euro_text);
    expect_format("a\xC3\xA9", "%.5ls", euro_text);
    expect_format("a\xC3\xA9\xE2\x82\xAC", "%.6ls", euro_text);
    expect_format("", "%.0ls", euro_text);

    const char16_t boundaries[] = {0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFF, 0};
    expect_format("\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", "%ls",
                  boundaries);

    const char16_t pair[] = {0xD83D, 0xDE00, 0};     // U+1F600
    const char16_t highest[] = {0xDBFF, 0xDFFF, 0};  // U+10FFFF
    const char16_t lone_high[] = {0xD800, 0};
    const char16_t lone_low[] = {0xDC00, 0};
    const char16_t high_then_a[] = {0xDBFF, u'A', 0};
    const char16_t reversed[] = {0xDC00, 0xD800, 0};
    const char16_t two_highs[] = {0xD800, 0xD801, 0xDC01, 0};
    const char16_t a_pair[] = {u'a', 0xD83D, 0xDE00, 0};
    expect_format("\xF0\x9F\x98\x80", "%ls", pair);
    expect_format("\xF4\x8F\xBF\xBF", "%ls", highest);
    expect_format("\xEF\xBF\xBD", "%ls", lone_high);
    expect_format("\xEF\xBF\xBD", "%ls", lone_low);
    expect_format(
        "\xEF\xBF\xBD"
        "A",
        "%ls", high_then_a);
    expect_format("\xEF\xBF\xBD\xEF\xBF\xBD", "%ls", reversed);
    expect_format("\xEF\xBF\xBD\xF0\x90\x90\x81", "%ls", two_highs);

    // Precision limits: a high surrogate needs 4 bytes left, even when it prints as U+FFFD.
    expect_format("", "%.3ls", lone_high);
    expect_format("\xEF\xBF\xBD", "%.4ls", lone_high);
    expect_format("\xEF\xBF\xBD", "%.3ls", lone_low);
    expect_format("", "%.3ls", pair);
    expect_format("a", "%.4ls", a_pair);
    expect_format("a\xF0\x9F\x98\x80", "%.5ls", a_pair);
    expect_format("", "%.3ls", high_then_a);
    expect_format(
        "\xEF\xBF\xBD"
        "A",
        "%.4ls", high_then_a);

    // Width and fill count UTF-8 bytes.
    const char16_t a_e[] = {u'a', 0x00E9, 0};
    expect_format("   a\xC3\xA9|a\xC3\xA9   |a\xC3\xA9", "%6ls|%-6ls|%2ls", a_e, a_e, a_e);
    expect_format("  a|", "%*.*ls|", 3, 2, a_e);
    expect_format("a\xC3\xA9", "%*ls", -3, a_e);
}

TEST(FormatRules, WideCharacters) {
    expect_format("\xEF\xBF\xBD", "%lc", 0xD800);
    expect_format("\xEF\xBF\xBD", "%lc", 0xDFFF);
    expect_format("\xE2\x82\xAC", "%lc", 0x20AC);
    expect_format("\xE2\x82\xAC", "%.1lc", 0x20AC);  // no precision limit
    expect_format("\xE2\x8D\x85", "%lc", 0x12345);   // the low 16 bits are the unit
    expect_format("A", "%lc", 'A');
    expect_format("", "%lc", 0);
    expect_format("[]", "[%lc]", 0x10000);  // low 16 bits 0: nothing
    expect_format(" \xC3\xA9|\xC3\xA9 |", "%3lc|%-3lc|", 0xE9, 0xE9);
    expect_format("\x41", "%c", 0x141);
}

TEST(FormatRules, EdgeCasesOfBufferSize) {
    char buffer[8];
    memset(buffer, untouched, sizeof buffer);
    EXPECT_EQ(format_into(buffer, 4, "abcdef"), 6u);
    EXPECT_EQ(std::string(buffer, 4), std::string("abc\0", 4));
    EXPECT_EQ(static_cast<unsigned char>(buffer[4]), untouched);

    memset(buffer, untouched, sizeof buffer);
    EXPECT_EQ(format_into(buffer, 0, "abcdef"), 6u);
    EXPECT_EQ(static_cast<unsigned char>(buffer[0]), untouched);

    memset(buffer, untouched, sizeof buffer);
    EXPECT_EQ(format_into(buffer, 1, "%d", 12345), 5u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(static_cast<unsigned char>(buffer[1]), untouched);

    // A character is written whole or not at all: 'a', U+00E9 and a NUL fit in 4; the euro
    // sign's three bytes do not, and a 0 byte closes the text instead.
    const char16_t euro_text[] = {u'a', 0x00E9, 0x20AC, 0};
    memset(buffer, untouched, sizeof buffer);
    EXPECT_EQ(format_into(buffer, 4, "%ls", euro_text), 6u);
    EXPECT_EQ(std::string(buffer, 4), std::string("a\xC3\xA9\0", 4));
    EXPECT_EQ(static_cast<unsigned char>(buffer[4]), untouched);

    // A cut three-byte sequence at position 2 of 5: a 0 at the cut, the byte after it left
    // alone, the terminator at the end.
    const char16_t two_euros[] = {u'a', u'b', 0x20AC, 0};
    memset(buffer, untouched, sizeof buffer);
    EXPECT_EQ(format_into(buffer, 5, "%ls", two_euros), 5u);
    EXPECT_EQ(buffer[2], 0);
    EXPECT_EQ(static_cast<unsigned char>(buffer[3]), untouched);
    EXPECT_EQ(buffer[4], 0);
}

// Whole characters only: at each buffer size the buffer holds the longest run of whole UTF-8
// characters that leaves room for the NUL, then the NUL, and nothing is stored at or past size.
TEST(FormatRules, WideTextIsCutAtCharacterBoundaries) {
    const char16_t text[] = {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'b', 0xDC00, 0x07FF, 0};
    struct row {
        const char *format;
        std::vector<std::string> characters;  // the output, in the units that must stay whole
    };
    const std::vector<row> rows = {
        {"%ls",
         {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "b", "\xEF\xBF\xBD", "\xDF\xBF"}},
        {"[%ls]",
         {"[", "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "b", "\xEF\xBF\xBD", "\xDF\xBF",
          "]"}},
        {"%18ls",
         {" ", " ", "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "b", "\xEF\xBF\xBD",
          "\xDF\xBF"}},
    };
    for (const row &r : rows) {
        std::string full;
        for (const std::string &c : r.characters) full += c;
        for (uint32_t size = 0; size <= full.size() + 2; ++size) {
            SCOPED_TRACE(testing::Message() << r.format << " size " << size);
            std::string kept;
            for (const std::string &c : r.characters) {
                if (size == 0 || kept.size() + c.size() > size - 1) break;
                kept += c;
            }
            unsigned char buffer[64];
            memset(buffer, untouched, sizeof buffer);
            EXPECT_EQ(format_into(reinterpret_cast<char *>(buffer), size, r.format, text),
                      full.size());
            for (uint32_t i = size; i < sizeof buffer; ++i)
                ASSERT_EQ(buffer[i], untouched) << "stored at " << i;
            if (size == 0) continue;
            EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer)), kept);
        }
    }
}

// The command-line conversion formats the UTF-16 options with "%.*ls" into n + 1 bytes, n being
// their UTF-8 length, and relies on getting all of them and a NUL.
TEST(FormatRules, CommandLineConversion) {
    const char16_t options[] = {u'r', u'o', u'o', u't', u'=', 0x00E9, u' ', 0xD83D, 0xDE00, 0};
    const uint32_t n = 12;
    char line[n + 1];
    memset(line, untouched, sizeof line);
    EXPECT_EQ(format_into(line, n + 1, "%.*ls", static_cast<int>(n), options), n);
    EXPECT_STREQ(line, "root=\xC3\xA9 \xF0\x9F\x98\x80");

    // A count shorter than the text: it stops before the character that does not fit whole.
    memset(line, untouched, sizeof line);
    EXPECT_EQ(format_into(line, 10, "%.*ls", 9, options), 8u);
    EXPECT_STREQ(line, "root=\xC3\xA9 ");
}

TEST(FormatRules, ArgumentListVersion) {
    struct local {
        static uint32_t call(char *buffer, uint32_t size, const char *format, ...) {
            va_list arguments;
            va_start(arguments, format);
            uint32_t result = format_args_into(buffer, size, format, arguments);
            va_end(arguments);
            return result;
        }
    };
    char buffer[32];
    EXPECT_EQ(local::call(buffer, sizeof buffer, "%s=%lld/%c", "k", -5LL, 'z'), 6u);
    EXPECT_STREQ(buffer, "k=-5/z");
}

TEST(FormatParts, ReadFieldNumber) {
    struct local {
        static int32_t read(const char *text, ptrdiff_t *advance, ...) {
            va_list arguments;
            va_start(arguments, advance);
            const char *cursor = text;
            int32_t value = read_field_number(&cursor, &arguments);
            va_end(arguments);
            *advance = cursor - text;
            return value;
        }
    };
    struct row {
        const char *text;
        int argument;
        int32_t value;
        ptrdiff_t advance;
    };
    const row rows[] = {
        {"123x", 0, 123, 3},
        {"0", 0, 0, 1},
        {"x12", 0, 0, 0},
        {"-5", 0, 0, 0},
        {"*7", 42, 42, 1},
        {"*", -9, -9, 1},
        {"2147483647", 0, INT_MAX, 10},
        {"4294967297d", 0, 1, 10},  // 32-bit wrapping arithmetic
    };
    for (const row &r : rows) {
        ptrdiff_t advance = -1;
        EXPECT_EQ(local::read(r.text, &advance, r.argument), r.value) << r.text;
        EXPECT_EQ(advance, r.advance) << r.text;
    }
}

TEST(FormatParts, DigitGroups) {
    char field[9] = "xxxxxxxx";
    put_four_digits(field + 8, 7);
    EXPECT_STREQ(field, "xxxx0007");
    put_four_digits(field + 4, 9999);
    EXPECT_STREQ(field, "99990007");

    // The largest first group of the decimal conversion.
    memcpy(field, "xxxxxxxx", 8);
    EXPECT_EQ(put_digit_group(field + 8, 884001615u), 88400u);
    EXPECT_STREQ(field, "xxxx1615");
    EXPECT_EQ(put_digit_group(field + 4, 10000u), 1u);
    EXPECT_STREQ(field, "00001615");
    EXPECT_EQ(put_digit_group(field + 8, UINT32_MAX), 429496u);
    EXPECT_STREQ(field, "00007295");
}

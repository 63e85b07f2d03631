// Tests of the stub console: level markers and the log-level filter, the "EFI stub: " prefix,
// the 255-byte cut, and the UTF-8 to UTF-16 path with its chunks, against the fake firmware's
// console capture.
#include "console.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_firmware.h"
#include "stub_state.h"

using fake::fake_firmware;

namespace {

// Sets the log level for one test and puts the previous one back.
class log_level_guard {
public:
    // The member initializer reads stub_log_level before the body overwrites it, so saved_ holds
    // the level from before this test. Guards may nest, since each one restores what it found.
    explicit log_level_guard(int32_t level) : saved_(stub_log_level) { stub_log_level = level; }
    // Runs on every way out of the scope, including the early return of a failed ASSERT, so a
    // changed level does not leak into the next test.
    ~log_level_guard() { stub_log_level = saved_; }

private:
    int32_t saved_;
};

// Spells text as bare code units. Control characters and the halves of a surrogate pair can then
// be listed one by one in the tables below.
std::u16string units(std::initializer_list<char16_t> list) { return std::u16string(list); }

// Renders UTF-16 as ASCII so that a failed comparison can be read: printable ASCII stays as it is
// and any other unit becomes its hex value, so u"a\r" gives "a<000D>". Surrogates are shown as
// separate units, not joined into a character.
std::string printable(const std::u16string &text) {
    std::string out;
    // The longest output is "<FFFF>", six characters and the NUL, because a char16_t never needs
    // more than four hex digits.
    char hex[8];
    for (char16_t u : text) {
        if (u >= 0x20 && u < 0x7f) {
            out += char(u);
        } else {
            snprintf(hex, sizeof hex, "<%04X>", unsigned(u));
            out += hex;
        }
    }
    return out;
}

// ---- Levels and the filter -----------------------------------------------------------------

struct level_case {
    const char *name;
    // The marker byte is written as a literal of its own in the table: a hex escape takes in every
    // hex digit that follows, so "\x01" joined to "7" or "c" in one literal would be a different
    // character.
    const char *format;
    int32_t log_level;
    const char *expected;  // console text, UTF-8
    // Counts the bytes of the formatted text alone. The marker, the prefix and the added carriage
    // return are left out, so "info\n" at level 6 gives 5 although the console shows 16
    // characters. A filtered message gives 0.
    int32_t result;
};
// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// Without it a failure would dump the raw bytes of the struct.
void PrintTo(const level_case &c, std::ostream *out) { *out << c.name; }

class LogStubMessageLevels : public testing::TestWithParam<level_case> {};

TEST_P(LogStubMessageLevels, FilterPrefixAndResult) {
    const level_case &c = GetParam();
    fake_firmware fw;
    log_level_guard level(c.log_level);
    // The case text is itself the format and no arguments follow, so a new case must not contain a
    // conversion such as %s.
    EXPECT_EQ(c.result, log_stub_message(c.format));
    EXPECT_EQ(c.expected, fw.console_text());
    // Empty console text alone would also fit a call that printed an empty string. The count
    // proves that a filtered or empty message never reaches the firmware. EmptyInfo does not come
    // here, since its prefix is still printed.
    if (*c.expected == 0) {
        EXPECT_EQ(0u, fw.count(fake::svc::OutputString));
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LogStubMessageLevels,
    testing::Values(
        // The default level, 7: levels 0-6 print, debug does not.
        level_case{"DebugAtDefault", "\x01" "7" "DEBUG: d\n", 7, "", 0},
        level_case{"InfoAtDefault", "\x01" "6" "info\n", 7, "EFI stub: info\r\n", 5},
        level_case{"WarningAtDefault", "\x01" "4" "WARNING: w\n", 7,
                   "EFI stub: WARNING: w\r\n", 11},
        level_case{"ErrorAtDefault", "\x01" "3" "ERROR: e\n", 7, "EFI stub: ERROR: e\r\n", 9},
        level_case{"LevelZeroAtDefault", "\x01" "0" "zero", 7, "EFI stub: zero", 4},
        level_case{"LevelFiveAtDefault", "\x01" "5" "five", 7, "EFI stub: five", 4},
        // "quiet", 4: only the errors (and 0-2).
        level_case{"ErrorQuiet", "\x01" "3" "ERROR: e\n", 4, "EFI stub: ERROR: e\r\n", 9},
        level_case{"WarningQuiet", "\x01" "4" "WARNING: w\n", 4, "", 0},
        level_case{"InfoQuiet", "\x01" "6" "info\n", 4, "", 0},
        level_case{"LevelTwoQuiet", "\x01" "2" "two", 4, "EFI stub: two", 3},
        // "efi=debug", 10: everything.
        level_case{"DebugAtDebug", "\x01" "7" "DEBUG: d\n", 10, "EFI stub: DEBUG: d\r\n", 9},
        level_case{"InfoAtDebug", "\x01" "6" "info", 10, "EFI stub: info", 4},
        // The filter is "level at or above the log level": the boundary on both sides.
        level_case{"LevelEqualsLogLevel", "\x01" "5" "five", 5, "", 0},
        level_case{"LevelJustBelowLogLevel", "\x01" "4" "four", 5, "EFI stub: four", 4},
        level_case{"LevelZeroAtZero", "\x01" "0" "zero", 0, "", 0},
        // No marker: always printed, never prefixed.
        level_case{"PlainAtDefault", "plain\n", 7, "plain\r\n", 6},
        level_case{"PlainQuiet", "plain", 4, "plain", 5},
        level_case{"PlainAtZero", "plain", 0, "plain", 5},
        level_case{"PlainAtDebug", "plain", 10, "plain", 5},
        // 0x01 'c': the marker goes, the text prints as an unleveled one.
        level_case{"ContinuationQuiet", "\x01" "c" "more\n", 4, "more\r\n", 5},
        level_case{"ContinuationAtZero", "\x01" "c" "more", 0, "more", 4},
        // 0x01 and anything else is not a marker: both bytes stay in the text.
        level_case{"DigitEightIsText", "\x01" "8" "x", 4, "\x01" "8x", 3},
        level_case{"LetterIsText", "\x01" "d" "x", 4, "\x01" "dx", 3},
        level_case{"MarkerByteAlone", "\x01", 0, "\x01", 1},
        level_case{"MarkerNotAtTheStart", "a\x01" "3b", 4, "a\x01" "3b", 4},
        level_case{"EmptyFormat", "", 7, "", 0},
        level_case{"EmptyInfo", "\x01" "6", 7, "EFI stub: ", 0}),
    [](const testing::TestParamInfo<level_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST(LogStubMessage, FormatsItsArgumentsAfterThePrefix) {
    fake_firmware fw;
    // The 32 bytes are "Free memory at " (15), "0x8000," (7), " -3" (3), " pages" (6) and the line
    // feed. Neither the prefix nor the carriage return adds to them.
    EXPECT_EQ(32, log_stub_message("\x01"
                                   "6"
                                   "Free memory at 0x%lx, %d %s\n",
                                   static_cast<unsigned long>(0x8000), -3, "pages"));
    EXPECT_EQ("EFI stub: Free memory at 0x8000, -3 pages\r\n", fw.console_text());
    // The prefix is printed on its own, before the message is formatted.
    ASSERT_EQ(2u, fw.console_chunks().size());
    EXPECT_EQ(u"EFI stub: ", fw.console_chunks()[0]);
}

TEST(LogStubMessage, WideArgumentsReachTheConsoleAsUtf16) {
    fake_firmware fw;
    // %ls takes a char16_t string here, not the wchar_t string of the standard printf. The result
    // counts UTF-8 bytes, 7, while the console receives only four UTF-16 units.
    EXPECT_EQ(7, log_stub_message("%ls!", u"a\u00e9\u20ac"));  // 1 + 2 + 3 bytes of UTF-8, then !
    EXPECT_EQ(u"a\u00e9\u20ac!", fw.console_utf16());
}

TEST(LogStubMessage, StartsAtLogLevelSeven) {
    EXPECT_EQ(7, default_stub_log_level);
    // Reads the live variable, so this holds in any test order only as long as tests that change
    // the level put it back, as log_level_guard does.
    EXPECT_EQ(default_stub_log_level, stub_log_level);
}

// ---- The 255-byte cut ----------------------------------------------------------------------

struct truncation_case {
    const char *name;
    const char *marker;  // "" or a level marker
    // Includes the line feed when newline is set, but neither the marker nor the prefix. It must
    // be at least 1 with newline, because the test overwrites the last byte.
    size_t length;       // of the formatted text
    bool newline;        // the text's last byte is a line feed
};
void PrintTo(const truncation_case &c, std::ostream *out) { *out << c.name; }

class LogStubMessageTruncation : public testing::TestWithParam<truncation_case> {};

// The expected text is built here by the same rules instead of being listed per case. No level is
// set, so the marked cases rely on the default of 7, at which levels 3 and 6 print.
TEST_P(LogStubMessageTruncation, At255BytesWholeAbove255CutAndMarked) {
    const truncation_case &c = GetParam();
    fake_firmware fw;
    std::string text;
    for (size_t i = 0; i < c.length; i++) text += char('a' + i % 26);
    // Replaces the last letter instead of appending, so the text keeps exactly c.length bytes.
    if (c.newline) text.back() = '\n';
    // The marker has to open the format to be recognised, while the long text comes in through %s,
    // so the cut applies to the formatted result.
    const std::string format = std::string(c.marker) + "%s";

    const int32_t result = log_stub_message(format.c_str(), text.c_str());

    std::string expected = *c.marker ? "EFI stub: " : "";
    // substr stops at the end of a shorter text, so the same line serves the cases on both sides
    // of the limit.
    std::string shown = text.substr(0, 255);
    // Only the last byte can be a line feed, so one replacement is enough. In Plain256NewlineCut
    // the line feed is byte 256 and is cut off, so no carriage return is expected before the
    // truncation notice.
    if (!shown.empty() && shown.back() == '\n') shown.replace(shown.size() - 1, 1, "\r\n");
    expected += shown;
    if (c.length > 255) {
        EXPECT_EQ(-1, result);
        expected += "[Message truncated]\r\n";
    } else {
        EXPECT_EQ(int32_t(c.length), result);
    }
    EXPECT_EQ(expected, fw.console_text());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, LogStubMessageTruncation,
    testing::Values(truncation_case{"Plain254", "", 254, false},
                    truncation_case{"Plain255", "", 255, false},
                    truncation_case{"Plain255EndingInNewline", "", 255, true},
                    truncation_case{"Plain256", "", 256, false},
                    truncation_case{"Plain256NewlineCut", "", 256, true},
                    truncation_case{"Plain1000", "", 1000, false},
                    truncation_case{"Info255PrefixNotCounted", "\x01" "6", 255, false},
                    truncation_case{"Error256", "\x01" "3", 256, true}),
    [](const testing::TestParamInfo<truncation_case> &info) {
        return std::string(info.param.name);
    });
// clang-format on

TEST(LogStubMessageTruncation, WidthBeyondTheBufferIsCutToo) {
    fake_firmware fw;
    // The formatted text is 299 spaces and then the 7. The first 255 bytes are all spaces, so the
    // digit is lost with the rest.
    EXPECT_EQ(-1, log_stub_message("%300d", 7));
    EXPECT_EQ(std::string(255, ' ') + "[Message truncated]\r\n", fw.console_text());
}

// log_stub_error and log_stub_warning print what the marked message they stand for prints, and
// return what it returns: the same filter, prefix and cut (their prefix is part of the 255
// bytes), at every log level around theirs.
template <typename Log>
std::pair<int32_t, std::string> logged(Log log) {
    // A fresh fake for each call keeps the two captures apart. Result and text come back as a
    // pair, so one EXPECT_EQ compares both.
    fake_firmware fw;
    const int32_t result = log();
    return {result, fw.console_text()};
}

TEST(LogStubErrorAndWarning, AreTheirMarkedMessage) {
    // Levels 0 and 3 filter out both messages, 4 lets only the error through, and from 5 up both
    // print.
    for (int32_t log_level : {0, 3, 4, 5, 7, 10}) {
        // "ERROR: " takes 7 bytes and "WARNING: " takes 9. With 246 bytes of text the warning is
        // exactly 255 and still whole; with 248 the error is 255 and whole while the warning is
        // 257 and cut. At 300 both are cut.
        for (size_t length : {size_t(1), size_t(240), size_t(246), size_t(248), size_t(300)}) {
            SCOPED_TRACE("log level " + std::to_string(log_level) + ", " + std::to_string(length) +
                         " bytes");
            log_level_guard level(log_level);
            const std::string text(length, 'e');
            const char *t = text.c_str();
            // LEVEL_ERROR joins the text as an adjacent string literal, so the marker becomes the
            // first part of the format.
            EXPECT_EQ(logged([t] { return log_stub_message(LEVEL_ERROR "ERROR: %s", t); }),
                      logged([t] { return log_stub_error("%s", t); }));
            EXPECT_EQ(logged([t] { return log_stub_message(LEVEL_WARNING "WARNING: %s", t); }),
                      logged([t] { return log_stub_warning("%s", t); }));
        }
    }
}

// ---- UTF-8 to UTF-16 -----------------------------------------------------------------------

struct utf8_case {
    const char *name;
    // Built from a plain literal, so it ends at the first NUL. Input with bytes behind a NUL needs
    // an array, as in ShortSequenceStopsAtTheNul.
    std::string bytes;  // without the terminating NUL
    std::u16string expected;
};
void PrintTo(const utf8_case &c, std::ostream *out) { *out << c.name; }

class WriteConsoleUtf8 : public testing::TestWithParam<utf8_case> {};

// F0 9F 98 80 decodes to U+1F600. Less 0x10000 that is 0xF600, whose upper ten bits, 0x3D, give
// D83D and whose lower ten, 0x200, give DE00. A refused lead yields one unit, and the bytes after
// it are decoded afresh: C0 AF becomes 00C0 and then 00AF, not the slash it would encode.
TEST_P(WriteConsoleUtf8, DecodesAsTheConsoleShowsIt) {
    const utf8_case &c = GetParam();
    fake_firmware fw;
    write_console_utf8(c.bytes.c_str());
    EXPECT_EQ(printable(c.expected), printable(fw.console_utf16()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteConsoleUtf8,
    testing::Values(
        utf8_case{"Ascii", "abc", u"abc"},
        utf8_case{"Del", "\x7f", units({0x7f})},
        utf8_case{"LineFeedGetsCarriageReturn", "a\nb", u"a\r\nb"},
        utf8_case{"EveryLineFeed", "\n\n", u"\r\n\r\n"},
        utf8_case{"CrLfBecomesCrCrLf", "a\r\nb", u"a\r\r\nb"},
        utf8_case{"TwoByteSmallest", "\xc2\x80", units({0x0080})},
        utf8_case{"TwoByte", "\xc3\xa9", units({0x00e9})},
        utf8_case{"TwoByteLargest", "\xdf\xbf", units({0x07ff})},
        utf8_case{"ThreeByteSmallest", "\xe0\xa0\x80", units({0x0800})},
        utf8_case{"ThreeByteEuro", "\xe2\x82\xac", units({0x20ac})},
        utf8_case{"BelowSurrogates", "\xed\x9f\xbf", units({0xd7ff})},
        utf8_case{"AboveSurrogates", "\xee\x80\x80", units({0xe000})},
        utf8_case{"ThreeByteLargest", "\xef\xbf\xbf", units({0xffff})},
        utf8_case{"FourByteSmallest", "\xf0\x90\x80\x80", units({0xd800, 0xdc00})},
        utf8_case{"FourByteEmoji", "\xf0\x9f\x98\x80", units({0xd83d, 0xde00})},
        utf8_case{"FourByteLargest", "\xf4\x8f\xbf\xbf", units({0xdbff, 0xdfff})},
        // Refused sequences: the lead byte prints as itself and decoding goes on after it.
        utf8_case{"OverlongSlash", "\xc0\xaf", units({0x00c0, 0x00af})},
        utf8_case{"OverlongTwoByteNul", "\xc0\x80", units({0x00c0, 0x0080})},
        utf8_case{"OverlongC1", "\xc1\xbf", units({0x00c1, 0x00bf})},
        utf8_case{"OverlongThreeByte", "\xe0\x80\xaf", units({0x00e0, 0x0080, 0x00af})},
        utf8_case{"OverlongThreeByteOf7ff", "\xe0\x9f\xbf", units({0x00e0, 0x009f, 0x00bf})},
        utf8_case{"OverlongFourByte", "\xf0\x8f\xbf\xbf", units({0x00f0, 0x008f, 0x00bf, 0x00bf})},
        utf8_case{"EncodedSurrogate", "\xed\xa0\x80", units({0x00ed, 0x00a0, 0x0080})},
        utf8_case{"EncodedLowSurrogate", "\xed\xbf\xbf", units({0x00ed, 0x00bf, 0x00bf})},
        utf8_case{"AboveUnicode", "\xf4\x90\x80\x80", units({0x00f4, 0x0090, 0x0080, 0x0080})},
        utf8_case{"F7Lead", "\xf7\xbf\xbf\xbf", units({0x00f7, 0x00bf, 0x00bf, 0x00bf})},
        utf8_case{"FiveByteLead", "\xf8\x88\x80\x80\x80",
                  units({0x00f8, 0x0088, 0x0080, 0x0080, 0x0080})},
        utf8_case{"FF", "\xff", units({0x00ff})},
        utf8_case{"StrayContinuation", "a\x80" "b", units({'a', 0x0080, 'b'})},
        utf8_case{"ShortBeforeAscii", "\xe2\x82" "A", units({0x00e2, 0x0082, 'A'})},
        utf8_case{"ShortBeforeLineFeed", "\xc3\n", units({0x00c3, '\r', '\n'})},
        utf8_case{"LeadThenValidSequence", "\xc3\xc3\xa9", units({0x00c3, 0x00e9})},
        utf8_case{"FourByteCutToThree", "\xf0\x9f\x98" "x", units({0x00f0, 0x009f, 0x0098, 'x'})},
        utf8_case{"ThreeByteWithFourthContinuation", "\xe2\x82\xac\x80", units({0x20ac, 0x0080})}),
    [](const testing::TestParamInfo<utf8_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST(WriteConsoleUtf8Bounds, ShortSequenceStopsAtTheNul) {
    // A continuation byte past the NUL would complete E2 82 into U+20AC if it were read.
    const char bytes[] = {'\xe2', '\x82', '\0', '\xac', '\0'};
    fake_firmware fw;
    write_console_utf8(bytes);
    // The unfinished sequence falls back to one unit per byte, and the output ends at the first
    // NUL.
    EXPECT_EQ(units({0x00e2, 0x0082}), fw.console_utf16());
}

TEST(WriteConsoleUtf8Bounds, EmptyTextCallsNothing) {
    fake_firmware fw;
    write_console_utf8("");
    EXPECT_EQ(0u, fw.count(fake::svc::OutputString));
}

// ---- Chunks --------------------------------------------------------------------------------

struct chunk_case {
    const char *name;
    std::string bytes;
    // Counts what the firmware receives, so an added carriage return is included: "hello\n" is 7
    // units.
    std::vector<size_t> chunk_lengths;  // in UTF-16 units
};
void PrintTo(const chunk_case &c, std::ostream *out) { *out << c.name; }

class WriteConsoleUtf8Chunks : public testing::TestWithParam<chunk_case> {};

// The lengths follow from a chunk being closed once it holds 126 units or more. A character that
// starts at unit 125 may still add two, which is how 125 letters and a line feed make a chunk of
// 127, while 124 letters and a line feed stop at 126.
TEST_P(WriteConsoleUtf8Chunks, AtMost127UnitsAndPairsStayTogether) {
    const chunk_case &c = GetParam();
    fake_firmware fw;
    write_console_utf8(c.bytes.c_str());
    std::vector<size_t> lengths;
    for (const std::u16string &chunk : fw.console_chunks()) lengths.push_back(chunk.size());
    EXPECT_EQ(c.chunk_lengths, lengths);
    for (const std::u16string &chunk : fw.console_chunks()) {
        // Has to be an ASSERT, because front() and back() below are undefined on an empty string.
        ASSERT_FALSE(chunk.empty());
        // Nothing splits a CR from its LF, or a surrogate pair.
        EXPECT_NE(u'\n', chunk.front());
        // A high surrogate in last place would mean that its low half went out in the next call.
        EXPECT_FALSE(chunk.back() >= 0xd800 && chunk.back() <= 0xdbff);
    }
}

std::string repeated(size_t n, char c = 'a') { return std::string(n, c); }

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteConsoleUtf8Chunks,
    testing::Values(chunk_case{"ThreeHundredAscii", repeated(300), {126, 126, 48}},
                    chunk_case{"ExactlyOneChunk", repeated(126), {126}},
                    chunk_case{"OneOverAChunk", repeated(127), {126, 1}},
                    chunk_case{"ShortText", "hello\n", {7}},
                    chunk_case{"CrLfCrossingTheLimit", repeated(125) + "\nb", {127, 1}},
                    chunk_case{"CrLfReachingTheLimit", repeated(124) + "\nb", {126, 1}},
                    chunk_case{"PairCrossingTheLimit",
                               repeated(125) + "\xf0\x9f\x98\x80"
                                               "b",
                               {127, 1}},
                    chunk_case{"MultiByteCountsAsOneUnit",
                               repeated(63, 'x') +
                                   [] {
                                       std::string s;
                                       // Each pass adds two bytes but one unit. With the 63
                                       // letters that makes 263 bytes and 163 units, split as 126
                                       // and 37, so chunks are measured in units and not in bytes.
                                       for (int i = 0; i < 100; i++) s += "\xc3\xa9";
                                       return s;
                                   }(),
                               {126, 37}}),
    [](const testing::TestParamInfo<chunk_case> &info) { return std::string(info.param.name); });

TEST(WriteConsoleUtf8Chunks, ChunkContentsInOrder) {
    fake_firmware fw;
    write_console_utf8((repeated(125) + "\nxyz").c_str());
    const std::vector<std::u16string> chunks = fw.console_chunks();
    ASSERT_EQ(2u, chunks.size());
    EXPECT_EQ(std::u16string(125, u'a') + u"\r\n", chunks[0]);
    EXPECT_EQ(u"xyz", chunks[1]);
}

// ---- The firmware call ---------------------------------------------------------------------

TEST(WriteConsoleUtf16, ReturnsOutputStringsStatus) {
    fake_firmware fw;
    EXPECT_EQ(EFI_SUCCESS, write_console_utf16(u"ok"));
    // The number is the position of the failing call counted from the start of this fake, so the
    // successful call above is the first and the next one fails.
    fw.fail(fake::svc::OutputString, 2, EFI_DEVICE_ERROR);
    EXPECT_EQ(EFI_DEVICE_ERROR, write_console_utf16(u"lost"));
    // A failed call leaves no text in the capture, yet it is still counted below.
    EXPECT_EQ(u"ok", fw.console_utf16());
    ASSERT_EQ(2u, fw.count(fake::svc::OutputString));
    // OutputString takes its own protocol instance as first argument, so this checks that the call
    // went to the console the system table names.
    EXPECT_EQ(uint64_t(uintptr_t(fw.system_table()->ConOut)),
              fw.calls_of(fake::svc::OutputString)[0].args[0]);
}

TEST(WriteConsoleUtf8, AFailedChunkDoesNotStopTheRest) {
    fake_firmware fw;
    fw.fail(fake::svc::OutputString, 1, EFI_DEVICE_ERROR);
    write_console_utf8(repeated(300).c_str());
    EXPECT_EQ(3u, fw.count(fake::svc::OutputString));
    // The first chunk of 126 is lost and the other two arrive: 126 + 48 = 174.
    EXPECT_EQ(std::u16string(174, u'a'), fw.console_utf16());
}

TEST(LogStubMessage, AFailingConsoleChangesNoResult) {
    fake_firmware fw;
    // With forever, every OutputString call from the first one on fails, not just a single one.
    fw.fail(fake::svc::OutputString, 1, EFI_DEVICE_ERROR, fake_firmware::forever);
    // The result is the length of the formatted text, 4, whatever the console returned.
    EXPECT_EQ(4, log_stub_message("\x01"
                                  "3"
                                  "lost"));
    // One call for the prefix and one for the message: a failed prefix does not keep the message
    // from being tried.
    EXPECT_EQ(2u, fw.count(fake::svc::OutputString));
}

}  // namespace

// The command line against the fake firmware: the conversion of LoadOptions (terminators, odd
// lengths, surrogates, the 1023-byte limit and its cut), the measurement of the load options
// through a fake TCG2, the options and their flags, the argument split, the "efi" list, the
// number parsers, the exact messages, and a sweep of a firmware failure over every call
// fetch_command_line makes, the measurement's included.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_line.h"
#include "efi.h"
#include "fake_firmware.h"
#include "fake_tcg2.h"
#include "graphics.h"
#include "spare_helpers.h"
#include "stub_state.h"

using fake::fake_firmware;
using fake::fake_tpm;
using fake::logged_call;
namespace svc = fake::svc;

namespace {

// Holds the part of the message before the byte count; too_long() appends the number and the line
// ending, so the whole text is compared exactly.
constexpr const char *too_long_prefix = "EFI stub: ERROR: Command line is too long: truncated to ";
// A refused measurement of the load options (row 1), refused with EFI_DEVICE_ERROR.
const std::string measure_warning =
    "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n";

// A snapshot of the seven global settings that parsing can change, taken so that one comparison
// also catches a flag that changed when it should not have. Both initial_flags and current_flags()
// fill it by position, so a new or moved member has to be moved in those two places as well.
struct option_flags {
    int no_kaslr, spare_efi, no_initrd, no_chunk, no_vamap, pci_dma_off, log_level;
    bool operator==(const option_flags &o) const {
        return no_kaslr == o.no_kaslr && spare_efi == o.spare_efi && no_initrd == o.no_initrd &&
               no_chunk == o.no_chunk && no_vamap == o.no_vamap && pci_dma_off == o.pci_dma_off &&
               log_level == o.log_level;
    }
};
// GoogleTest finds this operator by argument lookup and uses it to print both sides of a failed
// comparison; without it the output would be a dump of raw bytes.
std::ostream &operator<<(std::ostream &out, const option_flags &f) {
    return out << "{nokaslr " << f.no_kaslr << ", spare " << f.spare_efi << ", noinitrd "
               << f.no_initrd << ", nochunk " << f.no_chunk << ", novamap " << f.no_vamap
               << ", pci_dma_off " << f.pci_dma_off << ", log " << f.log_level << "}";
}

// The state that reset_state() must produce, with the log level written out as 7 instead of taken
// from default_stub_log_level, so a change of that default shows up in the tests. no_kaslr starts
// at 1, which means the option "nokaslr" leaves the flags equal to these.
constexpr option_flags initial_flags{1, 0, 0, 0, 0, 0, 7};

option_flags current_flags() {
    return {no_kaslr_flag, spare_efi_flag,   no_initrd_flag, no_chunk_flag,
            no_vamap_flag, pci_dma_off_flag, stub_log_level};
}

// The flags are globals and outlive a test, and some options only ever set a flag, so a leftover
// value would pass for a result of the next parse. Tests that parse several lines in a loop call
// this at the start of each round as well.
void reset_state() {
    no_kaslr_flag = 1;
    spare_efi_flag = 0;
    no_initrd_flag = 0;
    no_chunk_flag = 0;
    no_vamap_flag = 0;
    pci_dma_off_flag = 0;
    stub_log_level = default_stub_log_level;
    // All fields zero stands for no graphics request, which is also what the empty braces in the
    // option table expect.
    video_request = graphics_request{0, 0, 0, 0, 0};
}

// Resets the globals on both sides of a test: before it, so the outcome does not depend on what
// ran earlier, and after it, so later tests in the same program do not inherit a changed log level
// or flag.
class CommandLine : public ::testing::Test {
protected:
    void SetUp() override { reset_state(); }
    void TearDown() override { reset_state(); }
};

// Widens each char to one UTF-16 unit without decoding anything, so it suits 7-bit text only. The
// cases with other characters use u"" literals instead.
std::u16string ascii(const std::string &text) { return std::u16string(text.begin(), text.end()); }

// ---- Conversion ----------------------------------------------------------------------------

struct conversion_case {
    const char *name;
    // Bytes and not UTF-16 units, because some cases end in half a unit.
    std::vector<uint8_t> bytes;  // LoadOptions as the firmware hands them
    std::string line;            // the converted line
    // Counts the terminating NUL, so "ab" gives 3 and an empty line gives 1.
    uint32_t size;               // what convert_load_options reports
    std::string message;         // console text, "" for none
};

// Writes the low byte of each unit first, the order UEFI uses in memory: U+20AC becomes AC 20.
// Surrogates pass through unpaired, which lets a case hold a broken pair.
std::vector<uint8_t> units(const std::u16string &text) {
    std::vector<uint8_t> out;
    for (char16_t u : text) {
        out.push_back(uint8_t(u));
        out.push_back(uint8_t(u >> 8));
    }
    return out;
}

// Takes the vector by value, so the caller's bytes stay as they are while the copy gains half a
// unit.
std::vector<uint8_t> with_odd_byte(std::vector<uint8_t> bytes, uint8_t extra) {
    bytes.push_back(extra);
    return bytes;
}

// The kept count leaves out the NUL, so it is one less than the size of the same case: a cut to
// 600 bytes reports size 601.
std::string too_long(uint32_t kept) {
    return too_long_prefix + std::to_string(kept) + " bytes\r\n";
}

// The limit is 1023 bytes of UTF-8 plus the NUL, counted after conversion. A pair of surrogates
// counts 4 bytes: 1000 + 1 + 18 + 4 = 1023 still fits, while one more 'b' makes 1024 and forces a
// cut back to the last unquoted white space. With no such place the line becomes empty and the
// message says 0 bytes.
std::vector<conversion_case> conversion_cases() {
    std::string a1023(1023, 'a');
    // 600 + 1 + 423 bytes, one more than fits, so the line goes back to the space and keeps 600
    // bytes.
    std::string spaced = std::string(600, 'a') + " " + std::string(423, 'b');  // 1024 bytes
    // 500 + 2 + 600 + 3 = 1105 bytes. The only white space outside the quotes is the space after
    // the 'a's, so 500 bytes are kept.
    std::string quoted = std::string(500, 'a') + " \"" + std::string(600, 'c') + " d\"";
    // 10 + 1 + 1013 = 1024 bytes; the tab is the only place to cut, which leaves 10 bytes.
    std::string tabbed = std::string(10, 'a') + "\t" + std::string(1013, 'b');
    return {
        // clang-format off
        {"Empty", {}, "", 1, ""},
        {"Plain", units(u"root=/dev/vda quiet"), "root=/dev/vda quiet", 20, ""},
        {"StopsAtNulUnit", units(std::u16string(u"ab\0cd", 5)), "ab", 3, ""},
        {"StopsAtLineFeed", units(u"ab\ncd"), "ab", 3, ""},
        {"CarriageReturnKept", units(u"a\rb"), "a\rb", 4, ""},
        {"TwoByteCharacter", units(u"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9", 6, ""},
        {"ThreeByteCharacter", units(u"\u20ac"), "\xe2\x82\xac", 4, ""},
        {"SurrogatePair", units(u"x\U0001F600y"), "x\xf0\x9f\x98\x80y", 7, ""},
        {"LoneLowSurrogate", units(u"a\xdc00" u"b"), "a\xef\xbf\xbd" "b", 6, ""},
        {"HighSurrogateBeforeOther", units(u"a\xd800" u"b"), "a\xef\xbf\xbd" "b", 6, ""},
        {"HighSurrogateLastUnitDropped", units(u"ab\xd800"), "ab", 3, ""},
        {"HighSurrogateBeforeAsciiThenEnd", units(u"\xd800" u"ab"), "\xef\xbf\xbd" "ab", 6, ""},
        // Counted as 3 bytes, but the formatter takes a high surrogate only with 4 bytes of
        // room left, so the line ends before it while the size keeps the count.
        {"HighSurrogateBeforeLineFeed", units(u"a\xd800\nb"), "a", 5, ""},
        {"OddLastByteDropped", with_odd_byte(units(u"ab"), 'c'), "ab", 3, ""},
        {"OnlyOddByte", {'x'}, "", 1, ""},
        {"OddByteAfterHighSurrogate", with_odd_byte(units(u"a\xd800"), 0xdc), "a", 2, ""},
        {"Exactly1023", units(ascii(a1023)), a1023, 1024, ""},
        {"Exactly1023WithNul", units(ascii(a1023) + std::u16string(1, u'\0')), a1023, 1024, ""},
        {"1024CutAtSpace", units(ascii(spaced)), std::string(600, 'a'), 601, too_long(600)},
        {"1024CutAtTab", units(ascii(tabbed)), std::string(10, 'a'), 11, too_long(10)},
        {"1024NoWhiteSpace", units(ascii(a1023 + "a")), "", 1, too_long(0)},
        {"OnlyQuotedWhiteSpace",
         units(ascii("\"" + std::string(600, 'a') + " " + std::string(600, 'b') + "\"")), "", 1,
         too_long(0)},
        {"QuotedSpaceNotACut", units(ascii(quoted)), std::string(500, 'a'), 501, too_long(500)},
        {"LastUnquotedSpaceWins",
         units(ascii("a b c " + std::string(1100, 'x'))), "a b c", 6, too_long(5)},
        // U+00A0 is white space in the class table but only units below 0x80 may cut.
        {"NoBreakSpaceNotACut",
         units(ascii(std::string(500, 'a')) + u"\u00a0" + ascii(std::string(600, 'b'))), "", 1,
         too_long(0)},
        // 1020 bytes and a pair: the pair reaches 1024 and is cut with what follows the space.
        {"PairReachesLimit",
         units(ascii(std::string(1000, 'a') + " " + std::string(19, 'b')) + u"\U0001F600"),
         std::string(1000, 'a'), 1001, too_long(1000)},
        {"PairJustFits",
         units(ascii(std::string(1000, 'a') + " " + std::string(18, 'b')) + u"\U0001F600"),
         std::string(1000, 'a') + " " + std::string(18, 'b') + "\xf0\x9f\x98\x80", 1024, ""},
        {"TextAfterLineFeedNotCounted",
         units(ascii("a " + std::string(10, 'b') + "\n" + std::string(2000, 'c'))),
         "a " + std::string(10, 'b'), 13, ""},
        // clang-format on
    };
}

// Combines the resetting fixture with WithParamInterface because TestWithParam brings its own Test
// base, and a fixture may have only one.
class Conversion : public CommandLine, public ::testing::WithParamInterface<conversion_case> {};

// No TPM is installed here, so the console holds nothing but what the conversion itself prints,
// and the pool holds nothing but the line.
TEST_P(Conversion, ConvertsLoadOptions) {
    const conversion_case &c = GetParam();
    fake_firmware fw;
    fw.set_load_options_bytes(c.bytes.data(), uint32_t(c.bytes.size()));
    uint32_t size = 0;
    char *line = convert_load_options(&fw.loaded_image(), &size);
    ASSERT_NE(nullptr, line);
    EXPECT_EQ(c.line, std::string(line));
    EXPECT_EQ(c.size, size);
    EXPECT_EQ(c.message, fw.console_text());
    ASSERT_EQ(1u, fw.live_pool().size());
    // The block is exactly as large as the reported size, NUL included. In the case
    // HighSurrogateBeforeLineFeed that is 5 bytes for a line of one character, since the size
    // keeps the count made before formatting.
    EXPECT_EQ(c.size, fw.live_pool()[0].size);
    EXPECT_EQ(EfiLoaderData, fw.live_pool()[0].type);
    EXPECT_TRUE(fw.errors().empty());
}

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Conversion, ::testing::ValuesIn(conversion_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CommandLine, AbsentLoadOptionsGiveEmptyLine) {
    fake_firmware fw;
    fake_tpm tpm;
    // The TPM is present so that the missing measurement can be put down to the absent options and
    // not to an absent TPM.
    tpm.install_tcg2(fw);
    fw.loaded_image().LoadOptions = nullptr;
    fw.loaded_image().LoadOptionsSize = 40;  // a size without text: nothing is read
    uint32_t size = 0;
    char *line = convert_load_options(&fw.loaded_image(), &size);
    ASSERT_NE(nullptr, line);
    EXPECT_STREQ("", line);
    EXPECT_EQ(1u, size);
    EXPECT_EQ(0u, fw.count(svc::LocateProtocol));  // nothing measured
    EXPECT_TRUE(tpm.extended.empty());
}

// Every byte the firmware passed is measured as the load options' event, whatever TPM there is
// or is not; neither its absence nor its refusal changes the line.
TEST_F(CommandLine, MeasuresAllBytesOfLoadOptions) {
    // The three situations a measurement can meet: no TPM protocol, one that accepts the event,
    // and one that returns an error from the hash call.
    enum class tpm_setup { none, measures, refuses };
    // Four units, "ab", a line feed and "c". The line ends at the line feed, so the 8 bytes
    // measured differ from the 2 characters converted.
    const uint8_t raw[8] = {'a', 0, 'b', 0, '\n', 0, 'c', 0};
    // One byte holds no whole unit and gives an empty line, yet it is still measured. Seven bytes
    // hold three units and a half; the line feed is the third, so the half unit does not matter to
    // the line.
    const struct {
        uint32_t bytes;
        const char *line;
    } sizes[] = {{0, ""}, {1, ""}, {7, "ab"}, {8, "ab"}};
    for (tpm_setup kind : {tpm_setup::none, tpm_setup::measures, tpm_setup::refuses})
        for (const auto &s : sizes) {
            SCOPED_TRACE("tpm " + std::to_string(int(kind)) + ", " + std::to_string(s.bytes) +
                         " bytes");
            fake_firmware fw;
            fake_tpm tpm;
            if (kind != tpm_setup::none) tpm.install_tcg2(fw);
            if (kind == tpm_setup::refuses) tpm.hash_status = EFI_DEVICE_ERROR;
            fw.set_load_options_bytes(raw, s.bytes);
            uint32_t size = 0;
            char *line = convert_load_options(&fw.loaded_image(), &size);
            ASSERT_NE(nullptr, line);
            EXPECT_EQ(s.line, std::string(line));
            EXPECT_EQ(strlen(s.line) + 1, size);
            ASSERT_EQ(1u, fw.live_pool().size());  // the measurement's event is gone
            // The single live block is the line itself, which shows that it was the event that got
            // released and not the result.
            EXPECT_EQ(uintptr_t(line), fw.live_pool()[0].address);
            EXPECT_TRUE(fw.errors().empty());
            // With no bytes there is nothing to measure, so not even the protocol lookup happens,
            // whichever TPM setup is used.
            if (s.bytes == 0) {
                EXPECT_EQ(0u, fw.count(svc::LocateProtocol));
                EXPECT_TRUE(tpm.extended.empty());
                EXPECT_EQ("", fw.console_text());
                continue;
            }
            if (kind == tpm_setup::none) {
                // Both protocols looked for and missing: silent.
                EXPECT_EQ(2u, fw.count(svc::LocateProtocol));
                EXPECT_EQ("", fw.console_text());
                continue;
            }
            // The fake records the event in the refused setup as well, so the contents are checked
            // for both.
            ASSERT_EQ(1u, tpm.extended.size());
            const fake::extended_event &x = tpm.extended[0];
            // The hash covers the firmware's own buffer, not the converted line, so text after the
            // line feed and an odd last byte are included.
            EXPECT_EQ(uintptr_t(fw.loaded_image().LoadOptions), x.data);
            EXPECT_EQ(s.bytes, x.length);
            // The load options' row: PCR 9, an EV_EVENT_TAG event with its tag and label.
            ASSERT_EQ(52u, x.event.size());
            // The event is packed, hence the offsets 10, 14, 18 and 22 that are not multiples of
            // four. The four fields end at byte 26, where the label starts.
            EXPECT_EQ(9u, x.word(10));
            EXPECT_EQ(6u, x.word(14));
            EXPECT_EQ(0x8f3b22edu, x.word(18));
            EXPECT_EQ(26u, x.word(22));
            // The label has 25 characters; the explicit length of 26 takes in the NUL, which is
            // part of the event. That gives 26 + 26 = 52 bytes in total.
            EXPECT_EQ(std::string("LOADED_IMAGE::LoadOptions", 26),
                      std::string(x.event.begin() + 26, x.event.end()));
            // A refusal shows only as this warning; the line, its size and the pool were checked
            // above in the same way for all setups.
            EXPECT_EQ(kind == tpm_setup::refuses ? measure_warning : "", fw.console_text());
        }
}

// ---- fetch_command_line --------------------------------------------------------------------

TEST_F(CommandLine, FetchHandsOutUnchangedLine) {
    fake_firmware fw;
    // Each part has a purpose: "quiet" sets the log level to 4 and the later "debug" raises it to
    // 10, the quoted argument would show any change made by splitting, and "noinitrd" after "--"
    // must have no effect.
    const std::string text = "console=ttyAMA0 quiet efi=novamap,debug \"x=a b\" -- noinitrd";
    fw.set_load_options(ascii(text));
    char *line = nullptr;
    ASSERT_EQ(EFI_SUCCESS, fetch_command_line(&fw.loaded_image(), &line));
    ASSERT_NE(nullptr, line);
    // Splitting writes NULs into its text, so the quotes and spaces are intact here only because
    // parsing works on a private copy.
    EXPECT_EQ(text, std::string(line));
    option_flags expected = initial_flags;
    expected.no_vamap = 1;
    expected.log_level = 10;
    EXPECT_EQ(expected, current_flags());
    // Only the line stays: the private copy is gone.
    ASSERT_EQ(1u, fw.live_pool().size());
    EXPECT_EQ(uintptr_t(line), fw.live_pool()[0].address);
    EXPECT_TRUE(fw.errors().empty());
}

// An empty line still goes through the parser twice, first as the built-in line and then as the
// firmware's, which is why two copies are made and released while the line stays allocated.
TEST_F(CommandLine, EmptyLoadOptionsParseBuiltInThenEmptyLine) {
    fake_firmware fw;
    char *line = nullptr;
    ASSERT_EQ(EFI_SUCCESS, fetch_command_line(&fw.loaded_image(), &line));
    EXPECT_STREQ("", line);
    EXPECT_STREQ("", builtin_command_line);
    EXPECT_EQ(initial_flags, current_flags());
    EXPECT_EQ(0u, fw.count(svc::LocateProtocol));  // nothing measured
    // The line, the built-in line's copy and the empty line's copy.
    EXPECT_EQ(3u, fw.count(svc::AllocatePool));
    EXPECT_EQ(2u, fw.count(svc::FreePool));
    EXPECT_EQ("", fw.console_text());
}

TEST_F(CommandLine, LineCutAtLimitStillParsed) {
    fake_firmware fw;
    // 9 + 1010 + 6 = 1025 bytes, over the limit of 1023. The last space that may cut is the one
    // before "quiet", so 1019 bytes remain and "noinitrd" is still among them.
    fw.set_load_options(ascii("noinitrd " + std::string(1010, 'x') + " quiet"));
    char *line = nullptr;
    ASSERT_EQ(EFI_SUCCESS, fetch_command_line(&fw.loaded_image(), &line));
    EXPECT_EQ("noinitrd " + std::string(1010, 'x'), std::string(line));
    EXPECT_EQ(1, no_initrd_flag);
    EXPECT_EQ(7, stub_log_level);  // "quiet" was cut off
    EXPECT_EQ(too_long(1019), fw.console_text());
}

// Finds the call that the fake made fail. A null result means the run made fewer than n calls,
// which is how the sweep below knows that it has covered them all.
const logged_call *injected_call(const fake_firmware &fw) {
    for (const logged_call &c : fw.calls())
        if (c.injected) return &c;
    return nullptr;
}

// Every firmware call of fetch_command_line failing in turn, for a line with options (without
// a TPM and with one) and for an empty one (which also parses the built-in line).
TEST_F(CommandLine, FailureOfEveryCallReleasesEverything) {
    const std::u16string options = u"quiet noinitrd efi=debug";
    // The empty line takes a different path: no measurement, but a second private copy for the
    // built-in line.
    const struct {
        std::u16string options;
        bool tpm;
    } cases[] = {{options, false}, {options, true}, {u"", false}};
    for (const auto &c : cases) {
        // The measurement's calls come first: without a TPM the two lookups; with one the
        // TCG2 lookup, the event's allocation, the hash and the event's release.
        const unsigned measurement_calls = c.options.empty() ? 0 : c.tpm ? 4 : 2;
        // Declared outside the loop because its final value, one more than the number of calls in
        // a clean run, is checked after it.
        unsigned n = 1;
        // There is no upper bound: the round in which nothing was made to fail leaves the loop
        // through the break.
        for (;; n++) {
            reset_state();
            fake_firmware fw;
            fake_tpm tpm;
            if (c.tpm) tpm.install_tcg2(fw);
            fw.set_load_options(c.options);
            // Counts calls over all services together, unlike fail(), which counts the calls of
            // one service.
            fw.fail_global(n, EFI_DEVICE_ERROR);
            char *line = nullptr;
            EFI_STATUS status = fetch_command_line(&fw.loaded_image(), &line);
            const logged_call *failed = injected_call(fw);
            // Placed after the call under test because the message names the service that failed.
            SCOPED_TRACE(std::string(c.tpm ? "tpm, " : "") + "call " + std::to_string(n) +
                         (failed ? " " + failed->service : ""));
            EXPECT_TRUE(fw.errors().empty());
            // The clean run: just the line is left in the pool, and the event was recorded once if
            // there is a TPM.
            if (!failed) {
                ASSERT_EQ(EFI_SUCCESS, status);
                EXPECT_EQ(1u, fw.live_pool().size());
                EXPECT_EQ(c.tpm ? 1u : 0u, tpm.extended.size());
                EXPECT_EQ("", fw.console_text());
                break;
            }
            // The empty line has no measurement calls, so it does not get here and the comparison
            // with the outer options string holds for both cases that do.
            if (failed->number <= measurement_calls) {
                // A failed measurement never stops the command line.
                ASSERT_EQ(EFI_SUCCESS, status);
                ASSERT_NE(nullptr, line);
                EXPECT_EQ(std::string(options.begin(), options.end()), std::string(line));
                if (failed->service == svc::LocateProtocol) {
                    EXPECT_EQ("", fw.console_text());  // a protocol not found is no TPM
                    EXPECT_EQ(1u, fw.live_pool().size());
                } else if (failed->service == svc::FreePool) {
                    EXPECT_EQ("", fw.console_text());  // only the event's block stays
                    EXPECT_EQ(2u, fw.live_pool().size());
                } else {
                    // What remains is the event's allocation or the hash call. Both fail with
                    // EFI_DEVICE_ERROR, so the same warning fits both; a failed allocation also
                    // leaves no event block behind.
                    EXPECT_EQ(measure_warning, fw.console_text());
                    EXPECT_EQ(1u, fw.live_pool().size());
                }
                continue;
            }
            // The first allocation after the measurement is the line itself. Its failure is
            // reported as EFI_OUT_OF_RESOURCES, although the firmware returned EFI_DEVICE_ERROR.
            if (failed->service == svc::AllocatePool && failed->number == measurement_calls + 1) {
                EXPECT_EQ(EFI_OUT_OF_RESOURCES, status);
                EXPECT_EQ(nullptr, line);
                EXPECT_EQ("EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n",
                          fw.console_text());
                EXPECT_TRUE(fw.nothing_live());
            } else if (failed->service == svc::AllocatePool) {
                // Later allocations are the private copies for parsing. Here the firmware's status
                // is passed on unchanged, the finished line is released and the caller's pointer
                // stays null.
                EXPECT_EQ(EFI_DEVICE_ERROR, status);
                EXPECT_EQ(nullptr, line);
                EXPECT_EQ("EFI stub: ERROR: Failed to parse options\r\n", fw.console_text());
                EXPECT_TRUE(fw.nothing_live());
            } else {
                // A refused FreePool of a private copy: the boot goes on, only that copy stays.
                ASSERT_EQ(svc::FreePool, failed->service);
                EXPECT_EQ(EFI_SUCCESS, status);
                // The line and the one copy whose release was refused.
                EXPECT_EQ(2u, fw.live_pool().size());
            }
        }
        // After the measurement, even the shortest path makes three calls: the line, one copy and
        // the release of that copy. With the TPM that is 4 + 3 = 7, so n must end at 8 or more.
        EXPECT_GT(n, measurement_calls + 3) << "every allocation and free was failed once";
    }
}

// ---- Options -------------------------------------------------------------------------------

struct option_case {
    const char *name;
    const char *line;
    // All flags after parsing, starting from initial_flags, so an option that touches a second
    // flag fails its case.
    option_flags flags;
    graphics_request video;  // the graphics request the line leaves
};

// Returns a changed copy, so calls can be nested to change several flags: the inner call's result
// is the outer call's input.
option_flags with(option_flags f, int option_flags::*field, int value) {
    f.*field = value;
    return f;
}

// The "efi=" cases fix how repeated lists combine. no_chunk is written anew by each list, so a
// later list without the word clears it; no_vamap is only set; pci_dma_off changes only when a
// list names it, and the "no_" word wins within one list. For the log level the last of "quiet"
// (4) and "debug" (10) counts. Text is split byte by byte, so the A0 inside a UTF-8 no-break space
// also separates arguments.
std::vector<option_case> option_cases() {
    const option_flags i = initial_flags;
    // An empty list leaves spare_efi at 0, its starting value, so this equals the initial flags.
    option_flags efi_empty = with(i, &option_flags::spare_efi, 0);
    return {
        // clang-format off
        {"Nothing", "root=/dev/sda console=tty0", i, {}},
        {"NoKaslr", "nokaslr", with(i, &option_flags::no_kaslr, 1), {}},
        {"NoKaslrValueIgnored", "nokaslr=no", with(i, &option_flags::no_kaslr, 1), {}},
        {"Quiet", "quiet", with(i, &option_flags::log_level, 4), {}},
        {"QuietWithValue", "quiet=0", with(i, &option_flags::log_level, 4), {}},
        {"NoInitrd", "noinitrd", with(i, &option_flags::no_initrd, 1), {}},
        {"NoInitrdValueIgnored", "noinitrd=0", with(i, &option_flags::no_initrd, 1), {}},
        {"QuotedOption", "\"noinitrd\"", with(i, &option_flags::no_initrd, 1), {}},
        {"CaseMatters", "NOINITRD Quiet", i, {}},
        {"PrefixNotOption", "noinitrdx quietly", i, {}},
        {"DoubleDashStops", "quiet -- noinitrd", with(i, &option_flags::log_level, 4), {}},
        {"DoubleDashWithValueIgnored", "--=1 noinitrd", with(i, &option_flags::no_initrd, 1), {}},
        {"EfiAloneIgnored", "efi", i, {}},
        {"EfiEmpty", "efi=", efi_empty, {}},
        {"EfiEmptyRewritesNoChunk", "efi=nochunk efi=", efi_empty, {}},
        {"EfiNoChunk", "efi=nochunk", with(i, &option_flags::no_chunk, 1), {}},
        {"EfiNoChunkRewritten", "efi=nochunk efi=debug", with(i, &option_flags::log_level, 10), {}},
        {"EfiNoChunkPrefixOnly", "efi=nochunkx", i, {}},
        {"EfiNoVamap", "efi=novamap", with(i, &option_flags::no_vamap, 1), {}},
        {"EfiNoVamapNeverCleared", "efi=novamap efi=debug",
         with(with(i, &option_flags::no_vamap, 1), &option_flags::log_level, 10), {}},
        {"EfiPciDmaOff", "efi=disable_early_pci_dma", with(i, &option_flags::pci_dma_off, 1), {}},
        {"EfiPciDmaNoWinsInList", "efi=no_disable_early_pci_dma,disable_early_pci_dma", i, {}},
        {"EfiPciDmaNoWinsEitherOrder", "efi=disable_early_pci_dma,no_disable_early_pci_dma", i,
         {}},
        {"EfiPciDmaKeptByOtherList", "efi=disable_early_pci_dma efi=nochunk",
         with(with(i, &option_flags::pci_dma_off, 1), &option_flags::no_chunk, 1), {}},
        {"EfiPciDmaClearedByLaterList", "efi=disable_early_pci_dma efi=no_disable_early_pci_dma",
         i, {}},
        {"EfiDebug", "efi=debug", with(i, &option_flags::log_level, 10), {}},
        {"EfiDebugThenQuiet", "efi=debug quiet", with(i, &option_flags::log_level, 4), {}},
        {"QuietThenEfiDebug", "quiet efi=debug", with(i, &option_flags::log_level, 10), {}},
        {"EfiList", "efi=,nochunk,,novamap,debug,",
         with(with(with(i, &option_flags::no_chunk, 1), &option_flags::no_vamap, 1),
              &option_flags::log_level, 10),
         {}},
        {"EfiQuotedList", "efi=\"debug,novamap\"",
         with(with(i, &option_flags::no_vamap, 1), &option_flags::log_level, 10), {}},
        {"EfiUnknownItems", "efi=debugx,xdebug,novamap2", i, {}},
        {"VideoHandedOver", "video=efifb:1024x768-rgb", i, {2, 1024, 768, 0, 0}},
        {"VideoEmptyAfterPrefix", "video=efifb:", i, {}},
        {"VideoEveryOptionInOrder", "video=efifb:auto x video=efifb:mode=2", i, {1, 2, 0, 0, 0}},
        {"VideoQuoted", "video=\"efifb:list\"", i, {4, 0, 0, 0, 0}},
        {"VideoWithoutColon", "video=efifb", i, {}},
        {"VideoOtherDriver", "video=xyz:auto", i, {}},
        {"VideoWithoutValue", "video", i, {}},
        {"VideoAfterDoubleDash", "-- video=efifb:auto", i, {}},
        {"NoBreakSpaceSplits", "quiet\xa0noinitrd",
         with(with(i, &option_flags::log_level, 4), &option_flags::no_initrd, 1), {}},
        {"ContinuationByteA0Splits", "x\xc2\xa0noinitrd", with(i, &option_flags::no_initrd, 1), {}},
        {"QuotedSpaceGroups", "x\"a noinitrd\"", i, {}},
        {"LeadingAndTrailingWhiteSpace", " \t quiet \n ", with(i, &option_flags::log_level, 4), {}},
        // clang-format on
    };
}

class Options : public CommandLine, public ::testing::WithParamInterface<option_case> {};

TEST_P(Options, SetFlagsAndLeaveLine) {
    const option_case &c = GetParam();
    fake_firmware fw;
    std::string before = c.line;
    // A writable buffer, so a parser that split the caller's text in place would be caught by the
    // comparison below and not by a fault on a string literal.
    std::vector<char> line(before.begin(), before.end());
    line.push_back('\0');
    ASSERT_EQ(EFI_SUCCESS, apply_command_line_options(line.data()));
    EXPECT_EQ(c.flags, current_flags());
    // Compared field by field so that a failure names the field that differs. For "1024x768-rgb"
    // the request is kind 2 with 1024 and 768, while "mode=2" gives kind 1 with the mode number in
    // the field that otherwise holds the width.
    EXPECT_EQ(c.video.request_kind, video_request.request_kind);
    EXPECT_EQ(c.video.mode_or_width, video_request.mode_or_width);
    EXPECT_EQ(c.video.height_px, video_request.height_px);
    EXPECT_EQ(c.video.request_format, video_request.request_format);
    EXPECT_EQ(c.video.request_bpp, video_request.request_bpp);
    EXPECT_EQ(before, std::string(line.data()));
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_EQ("", fw.console_text());
    EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Options, ::testing::ValuesIn(option_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A null line is accepted and returns before any copy is allocated, hence no firmware call at all.
TEST_F(CommandLine, NullLineIsNothing) {
    fake_firmware fw;
    EXPECT_EQ(EFI_SUCCESS, apply_command_line_options(nullptr));
    EXPECT_EQ(0u, fw.total_calls());
    EXPECT_EQ(initial_flags, current_flags());
}

TEST_F(CommandLine, ParsesOnlyFirst1023Bytes) {
    // With 1015 the line is 1014 + 9 = 1023 bytes and is copied whole. With 1016 it is 1024 bytes,
    // the copy loses the final 'd', and "noinitr" matches no option.
    for (size_t pad : {1015u, 1016u}) {  // "noinitrd" ends at byte 1023, then at byte 1024
        reset_state();
        fake_firmware fw;
        std::string line = std::string(pad - 1, 'x') + " noinitrd";
        ASSERT_EQ(EFI_SUCCESS, apply_command_line_options(line.c_str()));
        EXPECT_EQ(pad == 1015 ? 1 : 0, no_initrd_flag) << pad;
        ASSERT_EQ(1u, fw.count(svc::AllocatePool));
        // The second argument of AllocatePool is the size: 1023 bytes of text and the NUL, in both
        // rounds.
        EXPECT_EQ(1024u, fw.calls_of(svc::AllocatePool)[0].args[1]);
    }
}

TEST_F(CommandLine, CopyFailureReturnsItsStatus) {
    fake_firmware fw;
    fw.fail(svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(EFI_OUT_OF_RESOURCES, apply_command_line_options("quiet"));
    // The copy is made before any option is looked at, so a failure leaves no option half applied.
    EXPECT_EQ(initial_flags, current_flags());
}

// ---- Argument split ------------------------------------------------------------------------

struct split_case {
    const char *text;
    const char *param;
    // Absent and empty differ: "plain" has no value, while "key=" has an empty one.
    const char *value;  // nullptr: absent
    const char *rest;   // where the next argument begins
};

TEST(SplitNextArgument, Cases) {
    // A quote toggles grouping wherever it stands, but is removed only at the start of the
    // argument or value and at the very end. In "\"k=\"v w\"\" x" the second quote closes the
    // first, so the space after v ends the argument and the rest starts at w. In "\"a b\"=c" the
    // inner quote is not at the end and stays in the name. An '=' in first place is part of the
    // name, so "=a=b" splits at the second one.
    const split_case cases[] = {
        {"key=\"a b\"", "key", "a b", ""},
        {"\"key=a b\"", "key", "a b", ""},
        {"=x", "=x", nullptr, ""},
        {"a=b=c", "a", "b=c", ""},
        {"a\"b c\"d", "a\"b c\"d", nullptr, ""},
        {"\"a b\"=c", "a b\"", "c", ""},
        {"key=", "key", "", ""},
        {"plain", "plain", nullptr, ""},
        {"one two", "one", nullptr, "two"},
        {"a=1 \t  b=2", "a", "1", "b=2"},
        {"k=\"v\"  next", "k", "v", "next"},
        {"=a=b", "=a", "b", ""},
        {"\"a\"", "a", nullptr, ""},
        {"\"\"", "", nullptr, ""},
        {"k=\"", "k", "", ""},
        {"\"k=\"v w\"\" x", "k", "v", "w\"\" x"},
        {"a\xa0"
         "b",
         "a", nullptr, "b"},
        {"\"unclosed rest", "unclosed rest", nullptr, ""},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.text);
        // Includes the NUL and is writable, because the split ends the name and the value by
        // writing NULs into the text.
        std::vector<char> text(c.text, c.text + strlen(c.text) + 1);
        // The value starts as a non-null pointer, so a null result proves that the function stored
        // it.
        char *param = nullptr, *value = reinterpret_cast<char *>(1);
        char *rest = split_next_argument(text.data(), &param, &value);
        EXPECT_STREQ(c.param, param);
        if (c.value == nullptr)
            EXPECT_EQ(nullptr, value);
        else
            EXPECT_STREQ(c.value, value);
        EXPECT_STREQ(c.rest, rest);
        EXPECT_GE(rest, text.data());
        // The size includes the NUL, so the rest may point at the terminator but not past it. A
        // caller can then loop until it finds an empty rest.
        EXPECT_LT(rest, text.data() + text.size());
    }
}

// Only a whole item between commas matches, neither the start nor the end of a longer word. A near
// miss must not stop the search: in "nochunkx,nochunk" the second item is still found.
TEST(ListHasOption, Cases) {
    const struct {
        const char *list, *word;
        int expected;
    } cases[] = {
        // clang-format off
        {"", "debug", 0},          {"debug", "debug", 1},     {"a,debug", "debug", 1},
        {"debug,a", "debug", 1},   {",,debug,", "debug", 1},  {"debugx", "debug", 0},
        {"xdebug", "debug", 0},    {"deb", "debug", 0},       {"a,b", "debug", 0},
        {"no_disable_early_pci_dma", "disable_early_pci_dma", 0},
        {"nochunkx,nochunk", "nochunk", 1},
        // clang-format on
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, list_has_option(c.list, c.word)) << c.list << " / " << c.word;
}

TEST(SkipWhiteSpace, StopsAtFirstOtherCharacter) {
    // Seven white-space characters come before the 'x', among them the byte A0, which the class
    // table counts as white space.
    const char *text = " \t\n\r\v\f\xa0x y";
    EXPECT_EQ(text + 7, skip_white_space(text));
    const char *blank = "   ";
    // The NUL is not white space, so the skip ends at the terminator of a blank string.
    EXPECT_EQ(blank + 3, skip_white_space(blank));
}

// ---- Number parsers ------------------------------------------------------------------------

TEST(ParseSigned, Cases) {
    // The number is parsed as unsigned and cut to 32 bits: 4294967295 becomes -1 and 4294967306,
    // which is 2^32 + 10, becomes 10. A lone "-" is stepped over although no digit follows, so its
    // end is 1, while "x" takes nothing.
    const struct {
        const char *text;
        uint32_t base;
        int32_t value;
        size_t end;
    } cases[] = {
        {"42", 0, 42, 2},           {"-42", 0, -42, 3}, {"0x10z", 0, 16, 4},
        {"-0x10", 0, -16, 5},       {"010", 0, 8, 3},   {"ff", 16, 255, 2},
        {"4294967295", 10, -1, 10}, {"-", 0, 0, 1},     {"x", 0, 0, 0},
        {"4294967306", 0, 10, 10},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(c.value, parse_signed(c.text, &end, c.base)) << c.text;
        EXPECT_EQ(c.text + c.end, end) << c.text;
        EXPECT_EQ(c.value, parse_signed(c.text, nullptr, c.base)) << c.text;
    }
}

TEST(ReadIntOption, Cases) {
    // The result tells what follows the number: 0 no number, 1 something else or the end, 2 a
    // comma, 3 a '-'. Only the comma is stepped over, so for "12,3" the cursor is at 3, while for
    // "12-3" it stays on the '-' at 2 and the caller can see the range.
    const struct {
        const char *text;
        int result;
        int32_t value;
        size_t cursor;
    } cases[] = {
        {"", 0, 99, 0},   {"12", 1, 12, 2},  {"12,3", 2, 12, 3}, {"12-3", 3, 12, 2},
        {"-5", 1, -5, 2}, {"-5,", 2, -5, 3}, {"0x1f", 1, 31, 4}, {"12x", 1, 12, 2},
        {"x", 0, 0, 0},   {",1", 0, 0, 0},
    };
    for (const auto &c : cases) {
        const char *cursor = c.text;
        // The 99 shows whether the value was written: empty text leaves it alone, while "x" stores
        // 0 even though the result is 0 too.
        int32_t value = 99;
        EXPECT_EQ(c.result, read_int_option(&cursor, &value)) << c.text;
        EXPECT_EQ(c.value, value) << c.text;
        EXPECT_EQ(c.text + c.cursor, cursor) << c.text;
        // The first call moved the cursor, so it goes back before the same text is read without a
        // place for the value.
        cursor = c.text;
        EXPECT_EQ(c.result, read_int_option(&cursor, nullptr)) << c.text;
    }
    // A cursor that holds a null pointer counts as no number.
    const char *absent = nullptr;
    EXPECT_EQ(0, read_int_option(&absent, nullptr));
}

TEST(ReadIntList, Cases) {
    // The capacity counts the slot for the count as well, so 3 leaves room for two values.
    // Capacity 0 stores no values and only counts: "1-1000,5" gives 1000 + 1 = 1001, and a range
    // of 2^31 numbers is held at INT32_MAX. The stop offset tells how far the text was used, which
    // is how a full array differs from a finished list.
    const struct {
        const char *text;
        int32_t capacity;
        std::vector<int32_t> values;  // count first
        size_t stop;
    } cases[] = {
        {"1,2,3", 10, {3, 1, 2, 3}, 5}, {"1,2,3", 3, {2, 1, 2}, 4},  // full after two values
        {"1,2,3", 1, {0}, 0},           {"1-4,9", 10, {5, 1, 2, 3, 4, 9}, 5},
        {"1-4,9", 4, {3, 1, 2, 3}, 4},                          // full inside the range
        {"5-5", 10, {1, 5}, 3},         {"5-3,7", 10, {0}, 4},  // b below a ends the list without a
        {"2,5-3", 10, {1, 2}, 5},       {"1,x", 10, {1, 1}, 2},
        {"1 2", 10, {1, 1}, 1},  // not followed by ',' or '-'
        {"-2,-1", 10, {2, -2, -1}, 5},  {"", 10, {0}, 0},
        {"1,2,3", 0, {3}, 5},  // counted only
        {"1-1000,5", 0, {1001}, 8},     {"0-2147483647", 0, {INT32_MAX}, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + std::to_string(c.capacity));
        // The largest capacity in the table is 10, so at least two of the twelve marked slots lie
        // beyond what the function may use.
        std::vector<int32_t> values(12, -77);
        const char *stop = read_int_list(c.text, c.capacity, values.data());
        EXPECT_EQ(c.text + c.stop, stop);
        std::vector<int32_t> got(values.begin(), values.begin() + c.values.size());
        EXPECT_EQ(c.values, got);
        // With capacity 0 the first slot is a count of values that were not stored. Taking 1001
        // from it would start the check below past the end of the array and so check nothing.
        int32_t stored = c.capacity == 0 ? 0 : values[0];
        for (size_t i = size_t(stored) + 1; i < values.size(); i++)
            EXPECT_EQ(-77, values[i]) << "nothing written past the values, index " << i;
    }
}

TEST(ParseSizeWithSuffix, Cases) {
    // Each suffix step is a factor of 1024, in either letter case. "16E" is 16 * 2^60 = 2^64,
    // which wraps to 0. A suffix is taken even without a number, so "k" ends at 1, while an
    // unknown letter, as in "5x", is left for the caller.
    const struct {
        const char *text;
        uint64_t value;
        size_t end;
    } cases[] = {
        {"4k", 4096, 2},        {"4K", 4096, 2},       {"1g", 1ull << 30, 2}, {"3M", 3ull << 20, 2},
        {"2t", 2ull << 40, 2},  {"1P", 1ull << 50, 2}, {"1e", 1ull << 60, 2}, {"5x", 5, 1},
        {"0x10k", 16 << 10, 5}, {"7", 7, 1},           {"k", 0, 1},           {"16E", 0, 3},
    };
    for (const auto &c : cases) {
        const char *end = nullptr;
        EXPECT_EQ(c.value, parse_size_with_suffix(c.text, &end)) << c.text;
        EXPECT_EQ(c.text + c.end, end) << c.text;
        EXPECT_EQ(c.value, parse_size_with_suffix(c.text, nullptr)) << c.text;
    }
}

TEST_F(CommandLine, SpareEfiFlagTest) {
    // Set by hand because the starting value is 0, and then the write made by an "efi=" list could
    // not be seen. The test function returns the opposite of the flag: 0 here, and 1 once the list
    // has cleared it.
    spare_efi_flag = 1;
    EXPECT_EQ(0, test_spare_efi_flag());
    fake_firmware fw;
    ASSERT_EQ(EFI_SUCCESS, apply_command_line_options("efi=x"));
    EXPECT_EQ(0, spare_efi_flag);
    EXPECT_EQ(1, test_spare_efi_flag());
}

// Both arguments are passed by address and could be replaced, so the test holds the function to
// leaving the pointer and the size alone.
TEST(AdjustLoadOptions, ChangesNothing) {
    uint16_t text[2] = {'a', 0};
    void *options = text;
    uint32_t size = 4;
    adjust_load_options(&options, &size);
    EXPECT_EQ(static_cast<void *>(text), options);
    EXPECT_EQ(4u, size);
}

}  // namespace

// Tests of the graphics step against the fake firmware and fake graphics-output devices: the
// option grammar, the device and mode choice for every kind of request, the mode list and its
// key wait, the record's bytes, the record's install and withdrawal, and a failure sweep over
// every firmware call of the step that checks each outcome and that nothing stays allocated.
#include "graphics.h"

#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fake_firmware.h"
#include "fake_graphics.h"
#include "orvek_guids.h"
#include "stub_state.h"

using fake::fake_firmware;
using fake::fake_graphics;
using fake::graphics_mode;
using fake::logged_call;
namespace svc = fake::svc;

namespace {

// None of the outcomes expected without a planted failure, such as EFI_NOT_FOUND, EFI_TIMEOUT or
// EFI_UNSUPPORTED, equals this status. A test that sees it come back therefore knows that the
// failed call's own status was passed up unchanged.
constexpr EFI_STATUS injected = EFI_DEVICE_ERROR;

// Addresses are compared as 32-bit numbers because the log and the pool list are matched against
// uint32_t values. That loses nothing as long as pointers are 4 bytes wide, which the expected
// size of a one-handle buffer, 4, also relies on.
uint32_t address(const void *p) { return uint32_t(uintptr_t(p)); }

// Gives the size a probe would report for that many handles: with 4-byte handles, two of them make
// 8. Tests pass a smaller count than is installed to imitate a handle that appeared later.
UINTN handle_bytes(unsigned handles) { return UINTN(handles * sizeof(EFI_HANDLE)); }

// Fields the request kinds leave alone keep these, so a test sees what an item wrote.
constexpr graphics_request sentinel_request{0, 111, 222, 5, 33};

// The parsed request and the log level are globals that outlive a test, so every test that parses
// an option or runs the step must use this fixture or reset them itself. Otherwise one test's
// request would steer the next test's mode choice.
class Graphics : public testing::Test {
protected:
    // The sentinel's kind is 0, which counts as no request: a test that parses nothing keeps the
    // device's current mode, although the other fields hold nonzero values.
    void SetUp() override {
        video_request = sentinel_request;
        stub_log_level = default_stub_log_level;
    }
    // Leaves an all-zero request rather than the sentinel, so tests outside this fixture don't
    // start with its made-up numbers.
    void TearDown() override {
        video_request = graphics_request{0, 0, 0, 0, 0};
        stub_log_level = default_stub_log_level;
    }
};

// The step as the main sequence runs it, with the probe's size given.
struct setup_step {
    // Stays NULL after a failed setup even though a record had been made, so a test can tell a
    // kept record from a withdrawn one without touching freed memory.
    framebuffer_record *record = nullptr;  // kept for the kernel; NULL when withdrawn or none
    bool made = false;                     // a record was made and installed
    // Keeps EFI_SUCCESS when the record could not be made at all, so success means something only
    // together with made or record.
    EFI_STATUS status = EFI_SUCCESS;       // of setup_framebuffer, when it ran
};

// Runs the three record calls in the order they depend on: make and install, fill, then withdraw
// if filling failed. The record is removed here and not by setup_framebuffer, so a test that calls
// setup_framebuffer directly has to do its own removal.
setup_step run_step(UINTN handle_buffer_size) {
    setup_step step;
    framebuffer_record *record = alloc_framebuffer_record();
    if (!record) return step;
    step.made = true;
    step.status = setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handle_buffer_size);
    // Any status but EFI_SUCCESS withdraws the record, so the configuration table doesn't go on
    // offering one that was never filled. The pointer is not stored in the step then, because
    // removal frees the block.
    if (step.status != EFI_SUCCESS)
        remove_framebuffer_record(record);
    else
        step.record = record;
    return step;
}

// Each text is parsed by its own call and the result builds up in video_request, as with an option
// given several times on a command line. Order matters: "list" followed by "mode=1" ends as a mode
// request.
void parse_all(const std::vector<const char *> &options) {
    for (const char *option : options) parse_video_option(option);
}

// ---- Option grammar ------------------------------------------------------------------------

struct parse_case {
    const char *name;
    std::vector<const char *> options;  // texts after "efifb:", in command-line order
    graphics_request expected;
};

// GoogleTest finds this overload by argument type and uses it when it prints a parameter. Without
// it, a failure message would show the raw bytes of the struct instead of the case name.
void PrintTo(const parse_case &c, std::ostream *out) { *out << c.name; }

// Expected result for the words that carry no number. Only the kind changes, so the parser must
// leave 111, 222, 5 and 33 in the other fields.
graphics_request kind_only(uint32_t kind) {
    graphics_request r = sentinel_request;
    r.request_kind = kind;
    return r;
}
// A mode item writes the kind and the number only. For "mode=3" the expected request is therefore
// the mode kind, 3, and then the sentinel's 222, 5 and 33.
graphics_request mode_request(uint32_t mode) {
    graphics_request r = kind_only(video_request_mode);
    r.mode_or_width = mode;
    return r;
}
// A resolution item writes every field, so nothing of the sentinel survives. When the text names
// no format or depth, the parser must store -1 and 0 for them; "1024x768" gives 1024, 768, -1, 0.
graphics_request resolution(uint32_t w, uint32_t h, int32_t format, uint8_t bpp) {
    return {video_request_resolution, w, h, format, bpp};
}

// Numbers follow C prefixes and are cut to the field's width: "010" is octal 8, 4294967298 is 2^32
// + 2 and leaves 2, and depth 300 is 256 + 44 and leaves 44. A malformed item is dropped as a
// whole, so "mode=7,mode=08" still asks for mode 7, because 8 is no octal digit.
const parse_case parse_cases[] = {
    {"Empty", {""}, sentinel_request},
    {"OnlyUnknownWords", {"foo,bar"}, sentinel_request},
    {"ModeWithoutDigits", {"mode="}, mode_request(0)},
    {"ModeWithoutDigitsThenComma", {"mode=,"}, mode_request(0)},
    {"ModeDecimal", {"mode=3"}, mode_request(3)},
    {"ModeOctal", {"mode=010"}, mode_request(8)},
    {"ModeHex", {"mode=0x10"}, mode_request(16)},
    {"ModeLow32Bits", {"mode=4294967298"}, mode_request(2)},
    {"ModeBadOctalSkipped", {"mode=08"}, sentinel_request},
    {"ModeTrailingLetterSkipped", {"mode=5x"}, sentinel_request},
    {"ModeHexPrefixWithoutDigitSkipped", {"mode=0xg"}, sentinel_request},
    {"MalformedModeKeepsEarlier", {"mode=7,mode=08"}, mode_request(7)},
    {"ModeCaseMatters", {"Mode=1"}, sentinel_request},
    {"Resolution", {"1024x768"}, resolution(1024, 768, -1, 0)},
    {"ResolutionRgb", {"1024x768-rgb"}, resolution(1024, 768, 0, 0)},
    {"ResolutionBgr", {"1024x768-bgr"}, resolution(1024, 768, 1, 0)},
    {"ResolutionDepth", {"1024x768-24"}, resolution(1024, 768, -1, 24)},
    {"ResolutionDepthLow8Bits", {"1024x768-300"}, resolution(1024, 768, -1, 44)},
    {"ResolutionThenMore", {"800x600-16,foo"}, resolution(800, 600, -1, 16)},
    {"ResolutionHyphenAlone", {"1024x768-"}, sentinel_request},
    {"ResolutionFormatTooLong", {"1024x768-rgbx"}, sentinel_request},
    {"ResolutionUnknownFormat", {"1024x768-RGB"}, sentinel_request},
    {"ResolutionUpperX", {"1024X768"}, sentinel_request},
    {"ResolutionNoHeight", {"1024x"}, sentinel_request},
    {"ResolutionNoWidth", {"x768"}, sentinel_request},
    {"ResolutionTrailingJunk", {"1024x768p"}, sentinel_request},
    {"MalformedResolutionKeepsEarlier", {"800x600-16,1024x768-"}, resolution(800, 600, -1, 16)},
    {"Auto", {"auto"}, kind_only(video_request_auto)},
    {"List", {"list"}, kind_only(video_request_list)},
    {"ListTrailingComma", {"list,"}, kind_only(video_request_list)},
    {"AutoThenList", {"auto,list"}, kind_only(video_request_list)},
    {"ListThenResolution", {"list,1024x768"}, resolution(1024, 768, -1, 0)},
    {"LongerWordSkipped", {"autox,list"}, kind_only(video_request_list)},
    {"LongerWordAlone", {"autox"}, sentinel_request},
    {"WordCaseMatters", {"Auto,LIST"}, sentinel_request},
    {"EmptyItemsFirst", {",,auto"}, kind_only(video_request_auto)},
    {"LaterOptionWins", {"list", "mode=1"}, mode_request(1)},
    {"LaterMalformedOptionDoesNot", {"list", "mode=1x"}, kind_only(video_request_list)},
};

class ParseVideoOption : public Graphics, public testing::WithParamInterface<parse_case> {};

// Fields are compared one by one, so a failure names the field that was wrongly written or wrongly
// left alone.
TEST_P(ParseVideoOption, StoresOnlyWellFormedItemsAndTheLastWins) {
    const parse_case &c = GetParam();
    parse_all(c.options);
    EXPECT_EQ(c.expected.request_kind, video_request.request_kind);
    EXPECT_EQ(c.expected.mode_or_width, video_request.mode_or_width);
    EXPECT_EQ(c.expected.height_px, video_request.height_px);
    EXPECT_EQ(c.expected.request_format, video_request.request_format);
    EXPECT_EQ(c.expected.request_bpp, video_request.request_bpp);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseVideoOption, testing::ValuesIn(parse_cases),
                         [](const testing::TestParamInfo<parse_case> &info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter's name and needs the names within one suite to differ.
                             // New rows in the tables must keep to that.
                             return std::string(info.param.name);
                         });

// The result is compared with 1 and 0 exactly, so a nonzero value other than 1 would fail here. An
// empty prefix matches any text, while a text shorter than the prefix does not match.
TEST(GraphicsHelpers, HasPrefixTakesTheWholePrefixCaseSensitively) {
    struct case_row {
        const char *text, *prefix;
        int expected;
    };
    for (const case_row &c :
         {case_row{"auto", "auto", 1}, case_row{"automatic", "auto", 1}, case_row{"aut", "auto", 0},
          case_row{"Auto", "auto", 0}, case_row{"", "auto", 0}, case_row{"x", "", 1}})
        EXPECT_EQ(c.expected, has_prefix(c.text, c.prefix)) << c.text << " / " << c.prefix;
}

// The masks count only for PixelBitMask; the other formats give 32 whatever the masks hold, even
// an undefined format such as 9.
TEST(GraphicsHelpers, PixelBitsAreTheSpanOfTheMasks) {
    struct case_row {
        uint32_t format, red, green, blue, reserved;
        uint8_t expected;
    };
    // For PixelBitMask the result runs from the lowest to the highest bit set in any mask. Masks
    // 0xf00 and 0xf together reach from bit 0 to bit 11, which gives 12 although only 8 bits are
    // set; 0xff00 alone reaches from bit 8 to bit 15 and gives 8.
    for (const case_row &c : {
             case_row{PixelRedGreenBlueReserved8BitPerColor, 0, 0, 0, 0, 32},
             case_row{PixelBlueGreenRedReserved8BitPerColor, 0xf800, 0x07e0, 0x001f, 0, 32},
             case_row{PixelBltOnly, 0, 0, 0, 0, 32},
             case_row{9, 0, 0, 0, 0, 32},
             case_row{PixelBitMask, 0xf800, 0x07e0, 0x001f, 0, 16},
             case_row{PixelBitMask, 0xff0000, 0xff00, 0xff, 0xff000000, 32},
             case_row{PixelBitMask, 0, 0, 0, 0, 0},
             case_row{PixelBitMask, 0xf00, 0, 0xf, 0, 12},  // the gap counts
             case_row{PixelBitMask, 0xff00, 0, 0, 0, 8},    // not from bit 0
             case_row{PixelBitMask, 0x80000000, 0, 0, 1, 32},
         })
        EXPECT_EQ(c.expected, count_pixel_bits(c.format, c.red, c.green, c.blue, c.reserved))
            << std::hex << c.format << " " << c.red << " " << c.green << " " << c.blue << " "
            << c.reserved;
}

// The size is expected both as the return value and through the pointer. It is a span, not a bit
// count: 0x101 has two bits set but reaches from bit 0 to bit 8, so its size is 9.
TEST(GraphicsHelpers, ColorMaskGivesShiftAndSpan) {
    struct case_row {
        uint32_t mask;
        uint8_t shift, size;
    };
    for (const case_row &c :
         {case_row{0, 0, 0}, case_row{0xf800, 11, 5}, case_row{0x07e0, 5, 6}, case_row{0x1f, 0, 5},
          case_row{0x80000000, 31, 1}, case_row{0xffffffff, 0, 32}, case_row{0x101, 0, 9}}) {
        // Filled with a value no row expects, so that the row with mask 0 proves both outputs are
        // written as 0 and not merely left alone.
        uint8_t shift = 0xee, size = 0xee;
        EXPECT_EQ(c.size, decode_color_mask(c.mask, &shift, &size)) << std::hex << c.mask;
        EXPECT_EQ(c.shift, shift) << std::hex << c.mask;
        EXPECT_EQ(c.size, size) << std::hex << c.mask;
    }
}

// ---- The record's install and withdrawal ---------------------------------------------------

TEST_F(Graphics, RecordIsZeroFilledReclaimPoolAndInstalled) {
    // The fake is created anew in each test, so its call log, pool list and configuration table
    // start empty and the exact counts below hold.
    fake_firmware fw;
    framebuffer_record *record = install_framebuffer_record();
    ASSERT_NE(nullptr, record);
    // The table entry must be the record's own address, not that of a copy: setup_framebuffer
    // fills the record after it has been installed, and readers have to see those later writes.
    EXPECT_EQ(record, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
    const auto live = fw.live_pool();
    ASSERT_EQ(1u, live.size());
    EXPECT_EQ(address(record), live[0].address);
    EXPECT_EQ(64u, live[0].size);
    // Memory of this type is kept by the operating system until it has read the tables in it, so
    // the record outlives the loader's own allocations.
    EXPECT_EQ(EfiACPIReclaimMemory, live[0].type);
    EXPECT_EQ(std::vector<uint8_t>(64, 0),
              std::vector<uint8_t>((uint8_t *)record, (uint8_t *)record + 64));

    remove_framebuffer_record(record);
    EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
    const auto withdraw = fw.calls_of(svc::InstallConfigurationTable);
    // Installing and withdrawing use the same firmware service, so the log holds two calls: the
    // first with the record's address, the second with the same GUID and a null address.
    ASSERT_EQ(2u, withdraw.size());
    EXPECT_EQ(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID, withdraw[1].guid);
    EXPECT_EQ(0u, withdraw[1].args[1]) << "a NULL table withdraws it";
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_EQ("", fw.console_text());
    EXPECT_TRUE(fw.errors().empty());
}

// Both ways in which making a record can fail must give NULL without any message. A caller thus
// learns of the failure from the return value alone.
TEST_F(Graphics, RecordFailuresLeaveNothingAndPrintNothing) {
    for (const char *service : {svc::AllocatePool, svc::InstallConfigurationTable}) {
        SCOPED_TRACE(service);
        fake_firmware fw;
        // The 1 picks the first call of that service on this firmware, and later calls work again.
        // Refused calls are still logged and counted.
        fw.fail(service, 1, EFI_OUT_OF_RESOURCES);
        EXPECT_EQ(nullptr, alloc_framebuffer_record());
        EXPECT_TRUE(fw.nothing_live());
        EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
        // Allocation comes first. If it is refused, nothing may be installed, so the count is 0;
        // if the installation is refused, it was tried once and the block allocated before it must
        // have been freed again.
        EXPECT_EQ(service == svc::AllocatePool ? 0u : 1u, fw.count(svc::InstallConfigurationTable));
        EXPECT_EQ("", fw.console_text());
        EXPECT_TRUE(fw.errors().empty());
    }
}

TEST_F(Graphics, RemoveFreesWhateverTheWithdrawalSaysAndIgnoresNull) {
    fake_firmware fw;
    // Removing NULL must make no firmware call at all, so a caller may pass on the result of a
    // failed allocation without a check.
    remove_framebuffer_record(nullptr);
    EXPECT_EQ(0u, fw.total_calls());

    framebuffer_record *record = install_framebuffer_record();
    ASSERT_NE(nullptr, record);
    // Call 1 of this service was the installation just above, so call 2 is the withdrawal. Its
    // refusal must not stop the FreePool that follows, or the block would leak.
    fw.fail(svc::InstallConfigurationTable, 2, EFI_NOT_FOUND);
    remove_framebuffer_record(record);
    EXPECT_EQ(1u, fw.count(svc::FreePool));
    EXPECT_TRUE(fw.nothing_live());
}

// ---- Device choice -------------------------------------------------------------------------

struct graphics_device {
    UINT32 format;
    bool console;
};

struct device_case {
    const char *name;
    std::vector<graphics_device> devices;  // device i has one mode, 640 + 100 i pixels wide
    // An index into devices. The test recognises the chosen device by its width, so index 2 means
    // a record 840 pixels wide.
    int chosen;                            // -1: none usable
    unsigned walked;                       // handles whose graphics-output protocol was asked for
};

void PrintTo(const device_case &c, std::ostream *out) { *out << c.name; }

constexpr UINT32 rgb = PixelRedGreenBlueReserved8BitPerColor;
constexpr UINT32 bgr = PixelBlueGreenRedReserved8BitPerColor;
constexpr UINT32 mask = PixelBitMask;
constexpr UINT32 blt = PixelBltOnly;

// The walk ends at the first usable console device, so with the console second of three only two
// handles are asked. With no usable console device all handles are asked and the first usable one
// is taken: BltOnly, rgb console-less and bgr devices are told apart by format alone. Formats 4
// and 0x7fffffff lie outside the defined ones and make a device unusable, console or not.
const device_case device_cases[] = {
    {"OnlyOne", {{rgb, false}}, 0, 1},
    {"BitMaskIsUsable", {{mask, false}}, 0, 1},
    {"SecondIsConsole", {{rgb, false}, {bgr, true}}, 1, 2},
    {"NeitherIsConsoleFirstWins", {{rgb, false}, {bgr, false}}, 0, 2},
    {"ConsoleStopsTheWalk", {{rgb, false}, {rgb, true}, {rgb, true}}, 1, 2},
    {"BltOnlyConsoleNeverChosen", {{blt, true}, {rgb, false}}, 1, 2},
    {"FirstUsableRemembered", {{blt, false}, {bgr, false}, {rgb, false}}, 1, 3},
    {"OnlyBltOnly", {{blt, false}}, -1, 1},
    {"NoneUsable", {{blt, true}, {4, false}, {0x7fffffff, true}}, -1, 3},
};

class DeviceChoice : public Graphics, public testing::WithParamInterface<device_case> {};

// No option is parsed here, so the result depends on the device choice alone and the chosen
// device's current mode is described as it stands.
TEST_P(DeviceChoice, ConsoleDeviceFirstThenFirstUsable) {
    const device_case &c = GetParam();
    fake_firmware fw;
    // Each device has its own allocation, so growing the vector never moves one that is already
    // installed in the firmware.
    std::vector<std::unique_ptr<fake_graphics>> devices;
    for (size_t i = 0; i < c.devices.size(); i++) {
        // The width encodes the index: device 0 is 640 wide, device 1 is 740, device 2 is 840.
        // Equal widths would hide a wrong choice.
        graphics_mode mode{UINT32(640 + 100 * i), 480, c.devices[i].format};
        devices.push_back(std::make_unique<fake_graphics>(std::vector<graphics_mode>{mode}, 0));
        devices.back()->install(fw, c.devices[i].console);
    }

    const setup_step step = run_step(handle_bytes(unsigned(c.devices.size())));

    EXPECT_TRUE(step.made);
    unsigned asked = 0;
    // HandleProtocol can be asked for other protocols as well, so only the requests for graphics
    // output are counted as steps of the walk.
    for (const logged_call &call : fw.calls_of(svc::HandleProtocol))
        asked += call.guid == EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
    EXPECT_EQ(c.walked, asked);
    // With no usable device the step reports EFI_NOT_FOUND, and run_step then removes the record.
    // The checks thus cover the step's own cleanup and the withdrawal together.
    if (c.chosen < 0) {
        EXPECT_EQ(EFI_NOT_FOUND, step.status);
        EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
        EXPECT_TRUE(fw.nothing_live()) << "record and handle buffer freed";
    } else {
        EXPECT_EQ(EFI_SUCCESS, step.status);
        ASSERT_NE(nullptr, step.record);
        EXPECT_EQ(step.record, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
        EXPECT_EQ(640 + 100 * c.chosen, step.record->width_px);
        EXPECT_EQ(1u, fw.live_pool().size()) << "only the record; the handle buffer is freed";
    }
    // Choosing a device must neither query nor set a mode, on the chosen device or on those passed
    // over.
    for (const auto &d : devices) {
        EXPECT_TRUE(d->queried.empty());
        EXPECT_TRUE(d->set.empty());
    }
    EXPECT_EQ("", fw.console_text());
    EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, DeviceChoice, testing::ValuesIn(device_cases),
                         [](const testing::TestParamInfo<device_case> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(Graphics, HandleBufferIsSizedByTheProbeAndLocatedByProtocol) {
    fake_firmware fw;
    fake_graphics device({fake::rgb_mode(800, 600)}, 0);
    device.install(fw);
    // The buffer has room for one handle, so the step would fail with EFI_BUFFER_TOO_SMALL if this
    // second handle were listed too.
    fw.add_handle();  // a handle without graphics output is not listed

    const setup_step step = run_step(handle_bytes(1));
    ASSERT_EQ(EFI_SUCCESS, step.status);

    // Pool call 0 made the record and call 1 the handle buffer. The buffer is ordinary loader
    // data, since it is needed only until a device has been chosen.
    const auto pools = fw.calls_of(svc::AllocatePool);
    ASSERT_EQ(2u, pools.size());
    EXPECT_EQ(uint64_t(EfiLoaderData), pools[1].args[0]);
    EXPECT_EQ(4u, pools[1].args[1]);
    const auto locate = fw.calls_of(svc::LocateHandle);
    ASSERT_EQ(1u, locate.size());
    EXPECT_EQ(uint64_t(ByProtocol), locate[0].args[0]);
    EXPECT_EQ(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, locate[0].guid);
    EXPECT_EQ(0u, locate[0].args[2]) << "no search key";
    // Logged argument 5 is the value the size had on entry. LocateHandle also writes to that
    // variable, so its value after the call would prove nothing about what was asked.
    EXPECT_EQ(4u, locate[0].args[5]) << "the probe's size going in";
    // Exactly one block is freed, because a successful step keeps the record.
    const auto frees = fw.calls_of(svc::FreePool);
    ASSERT_EQ(1u, frees.size());
    EXPECT_EQ(locate[0].args[4], frees[0].args[0]) << "the handle buffer";
}

// The buffer is sized by an earlier probe, so the list may have grown by the time it is fetched.
TEST_F(Graphics, HandlesThatAppearedSinceTheProbeFailTheStep) {
    fake_firmware fw;
    fake_graphics first({fake::rgb_mode(800, 600)}, 0), second({fake::rgb_mode(640, 480)}, 0);
    first.install(fw);
    second.install(fw);

    // Claims room for one handle, 4 bytes, while two handles need 8. The firmware's
    // EFI_BUFFER_TOO_SMALL must come back as it is, before any handle has been asked for its
    // protocol.
    const setup_step step = run_step(handle_bytes(1));

    EXPECT_EQ(EFI_BUFFER_TOO_SMALL, step.status);
    EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
    EXPECT_EQ(0u, fw.count(svc::HandleProtocol));
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_EQ("", fw.console_text());
}

// Fixes the order of the two calls in run_step: the table entry already exists, still all zero,
// when setup_framebuffer starts to look for devices.
TEST_F(Graphics, EmptyRecordIsInstalledWhileTheDeviceIsChosen) {
    fake_firmware fw;
    fake_graphics device({fake::rgb_mode(800, 600)}, 0);
    device.install(fw);
    // Shows that the hook ran. Without it the test would pass even if LocateHandle were never
    // called.
    bool checked = false;
    fw.before(svc::LocateHandle, 1, [&] {
        auto *table = static_cast<uint8_t *>(fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
        // A failed ASSERT leaves only this lambda, not the test. The flag then stays false, and
        // the check after the step fails as well.
        ASSERT_NE(nullptr, table);
        EXPECT_EQ(std::vector<uint8_t>(64, 0), std::vector<uint8_t>(table, table + 64));
        checked = true;
    });

    const setup_step step = run_step(handle_bytes(1));

    EXPECT_TRUE(checked);
    EXPECT_EQ(EFI_SUCCESS, step.status);
}

// ---- Mode choice ---------------------------------------------------------------------------

struct mode_case {
    const char *name;
    std::vector<const char *> options;
    std::vector<graphics_mode> modes;
    // No row lists the current mode among the queried ones: its data comes from the device, so the
    // walk over the modes skips it. With current mode 1 of three, the queries are 0 and 2.
    UINT32 current;
    std::set<UINT32> failing;     // modes whose QueryMode fails
    // A mode in failing never appears here, but one with short information does, since its
    // QueryMode did answer. "ResolutionSkipsShortInformation" therefore queries 1 and 2 and sets
    // 2.
    std::vector<UINT32> queried;  // QueryMode calls that answered, in order
    // Holds one entry when the mode changes and is empty when the current mode stays, whether it
    // was already the best, nothing matched or the request was refused.
    std::vector<UINT32> set;      // SetMode calls
    // Compared with the whole console output, so a row with an empty text also demands that
    // nothing is printed.
    std::string console;
};

void PrintTo(const mode_case &c, std::ostream *out) { *out << c.name; }

using fake::bgr_mode;
using fake::blt_mode;
using fake::rgb565_mode;
using fake::rgb_mode;
using fake::short_info;

// Firmware consoles need the carriage return as well as the line feed, so the expected texts end
// in both.
const std::string invalid_mode = "EFI stub: ERROR: Requested mode is invalid\r\n";
const std::string no_information = "EFI stub: ERROR: Couldn't get mode information\r\n";
const std::string invalid_format = "EFI stub: ERROR: Invalid PixelFormat\r\n";
const std::string not_found = "EFI stub: ERROR: Couldn't find requested mode\r\n";

// Takes a copy and changes the format only. Size and masks stay those of a usable mode, so the
// format alone decides how the mode is treated.
graphics_mode with_format(graphics_mode m, UINT32 format) {
    m.format = format;
    return m;
}

const std::vector<graphics_mode> two_modes = {rgb_mode(1024, 768), rgb_mode(1280, 1024)};
// Three modes share 800x600, which shows how each detail narrows the search. Without one, mode 2
// wins as the first match; "-rgb" passes over the bgr mode and takes 3; "-16" passes over both
// 32-bit modes and takes 4; "-32" is content with 2. The search stops at its match, so the list of
// queried modes ends there.
const std::vector<graphics_mode> searched = {rgb_mode(1024, 768), rgb_mode(640, 480),
                                             bgr_mode(800, 600), rgb_mode(800, 600),
                                             rgb565_mode(800, 600)};

// clang-format off
const mode_case mode_cases[] = {
    {"NoRequest", {}, two_modes, 0, {}, {}, {}, ""},
    {"OnlyUnknownWords", {"foo,bar"}, two_modes, 0, {}, {}, {}, ""},
    // A mode number
    {"Mode", {"mode=1"}, two_modes, 0, {}, {1}, {1}, ""},
    {"ModeIsCurrent", {"mode=1"}, two_modes, 1, {}, {}, {}, ""},
    {"ModeAtMaxMode", {"mode=2"}, two_modes, 0, {}, {}, {}, invalid_mode},
    {"ModeFarBeyond", {"mode=0xffffffff"}, two_modes, 0, {}, {}, {}, invalid_mode},
    {"ModeQueryFails", {"mode=1"}, two_modes, 0, {1}, {}, {}, no_information},
    {"ModeBltOnly", {"mode=1"}, {rgb_mode(1024, 768), blt_mode(1280, 1024)}, 0, {}, {1}, {},
     invalid_format},
    {"ModeUnknownFormat", {"mode=1"}, {rgb_mode(1024, 768), with_format(rgb_mode(800, 600), 4)},
     0, {}, {1}, {}, invalid_format},
    {"ModeBitMask", {"mode=1"}, {rgb_mode(1024, 768), rgb565_mode(800, 600)}, 0, {}, {1}, {1},
     ""},
    {"LaterOptionWins", {"list", "mode=1"}, two_modes, 0, {}, {1}, {1}, ""},
    // A resolution
    {"ResolutionIsCurrent", {"1024x768"}, searched, 0, {}, {}, {}, ""},
    {"ResolutionWithFormatIsCurrent", {"1024x768-rgb"}, searched, 0, {}, {}, {}, ""},
    {"ResolutionFirstMatch", {"800x600"}, searched, 0, {}, {1, 2}, {2}, ""},
    {"ResolutionRgb", {"800x600-rgb"}, searched, 0, {}, {1, 2, 3}, {3}, ""},
    {"ResolutionDepth16", {"800x600-16"}, searched, 0, {}, {1, 2, 3, 4}, {4}, ""},
    {"ResolutionDepth32", {"800x600-32"}, searched, 0, {}, {1, 2}, {2}, ""},
    {"ResolutionCurrentOfOtherFormat", {"1024x768-bgr"},
     {rgb_mode(1024, 768), bgr_mode(1024, 768)}, 0, {}, {1}, {1}, ""},
    {"ResolutionSkipsFailedAndBltOnly", {"800x600"},
     {rgb_mode(1024, 768), blt_mode(800, 600), rgb_mode(800, 600), bgr_mode(800, 600)}, 0, {2},
     {1, 3}, {3}, ""},
    {"ResolutionNotFound", {"1920x1080"},
     {rgb_mode(640, 480), rgb_mode(1024, 768), rgb_mode(800, 600)}, 1, {}, {0, 2}, {}, not_found},
    {"ResolutionOnlyBltOnly", {"800x600"}, {rgb_mode(1024, 768), blt_mode(800, 600)}, 0, {},
     {1}, {}, not_found},
    // Auto
    {"AutoAreaThenDepth", {"auto"},
     {rgb_mode(1024, 768), rgb565_mode(1280, 720), rgb_mode(1280, 720)}, 0, {}, {1, 2}, {2}, ""},
    {"AutoLowerDepthDoesNotReplace", {"auto"},
     {rgb_mode(1024, 768), rgb_mode(1280, 720), rgb565_mode(1280, 720)}, 0, {}, {1, 2}, {1}, ""},
    {"AutoFullTieKeepsCurrent", {"auto"}, {rgb_mode(1024, 768), bgr_mode(1024, 768)}, 0, {}, {1},
     {}, ""},
    {"AutoFullTieKeepsLowerNumber", {"auto"},
     {rgb_mode(640, 480), bgr_mode(800, 600), rgb_mode(800, 600)}, 0, {}, {1, 2}, {1}, ""},
    {"AutoAreaBeforeDepth", {"auto"},
     {rgb_mode(640, 480), rgb_mode(1280, 720), rgb565_mode(1280, 1024)}, 0, {}, {1, 2}, {2}, ""},
    {"AutoSmallerAreaNeverWins", {"auto"}, {rgb565_mode(1024, 768), rgb_mode(800, 600)}, 0, {},
     {1}, {}, ""},
    {"AutoSkipsFailedAndBltOnly", {"auto"},
     {rgb_mode(640, 480), blt_mode(1920, 1080), rgb_mode(1600, 1200), bgr_mode(800, 600)}, 0,
     {2}, {1, 3}, {3}, ""},
    {"AutoCurrentIsBest", {"auto"}, {rgb_mode(640, 480), rgb_mode(800, 600), rgb_mode(1024, 768)},
     2, {}, {0, 1}, {}, ""},
    // Information shorter than the record (here without PixelsPerScanLine): the mode is passed
    // over as one whose QueryMode failed.
    {"ModeShortInformation", {"mode=1"},
     {rgb_mode(1024, 768), short_info(rgb_mode(1280, 1024), 32)}, 0, {}, {1}, {}, no_information},
    {"ResolutionSkipsShortInformation", {"800x600"},
     {rgb_mode(1024, 768), short_info(rgb_mode(800, 600), 32), bgr_mode(800, 600)}, 0, {}, {1, 2},
     {2}, ""},
    {"AutoSkipsShortInformation", {"auto"},
     {rgb_mode(640, 480), short_info(rgb_mode(1920, 1080), 32), rgb_mode(800, 600)}, 0, {},
     {1, 2}, {2}, ""},
};
// clang-format on

class ModeChoice : public Graphics, public testing::WithParamInterface<mode_case> {};

// Each row must succeed and keep its record, since a refused request falls back to the current
// mode. For "auto" the larger area wins and depth only breaks ties: 1280x720 has 921600 pixels and
// beats 1024x768 with 786432, then a 32-bit mode of the same size beats a 16-bit one. A full tie
// keeps the earlier choice, at first the current mode.
TEST_P(ModeChoice, SetsTheChosenModeAndDescribesIt) {
    const mode_case &c = GetParam();
    fake_firmware fw;
    fake_graphics device(c.modes, c.current);
    device.failing_queries = c.failing;
    device.install(fw, true);
    parse_all(c.options);

    const setup_step step = run_step(handle_bytes(1));

    EXPECT_EQ(EFI_SUCCESS, step.status);
    ASSERT_NE(nullptr, step.record);
    EXPECT_EQ(c.queried, device.queried);
    EXPECT_EQ(c.set, device.set);
    // If SetMode was called, its last argument names the final mode; otherwise the current one
    // stays. The record is compared with that mode, so one filled before the switch would show the
    // old size.
    const UINT32 final_mode = c.set.empty() ? c.current : c.set.back();
    EXPECT_EQ(final_mode, device.current());
    EXPECT_EQ(c.modes[final_mode].width, step.record->width_px);
    EXPECT_EQ(c.modes[final_mode].height, step.record->height_px);
    EXPECT_EQ(c.console, fw.console_text());
    EXPECT_EQ(0u, device.live_info_blocks()) << "every information block is freed";
    // The record is the only pool block left. Information blocks are counted by the device
    // instead, which is why they have their own check above.
    EXPECT_EQ(1u, fw.live_pool().size());
    // GoogleTest evaluates the streamed text only on failure, so the first element is not read
    // when the list is empty.
    EXPECT_TRUE(device.errors.empty()) << device.errors[0];
    EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ModeChoice, testing::ValuesIn(mode_cases),
                         [](const testing::TestParamInfo<mode_case> &info) {
                             return std::string(info.param.name);
                         });

// The record must describe what is on the screen and not what was asked for. A refused SetMode
// prints an error but doesn't fail the step, whose record is filled from the mode the device
// reports afterwards.
TEST_F(Graphics, RefusedSetModeDescribesTheModeTheFirmwareReports) {
    struct case_row {
        const char *name;
        int moved_to;  // the mode the firmware switched to before refusing; -1: none
        UINT32 described;
    };
    for (const case_row &c : {case_row{"Unchanged", -1, 0}, case_row{"MovedAnyway", 2, 2}}) {
        SCOPED_TRACE(c.name);
        fake_firmware fw;
        fake_graphics device({rgb_mode(640, 480), rgb_mode(1024, 768), bgr_mode(800, 600)}, 0);
        device.install(fw);
        parse_video_option("mode=1");
        fw.fail(svc::SetMode, 1, injected);
        // The hook runs just before the refused call is answered. The firmware thus reports a
        // failure although the device has moved to mode 2, and the record must then be 800 wide,
        // not 640 or the requested 1024.
        if (c.moved_to >= 0) fw.before(svc::SetMode, 1, [&] { device.switch_to(c.moved_to); });

        const setup_step step = run_step(handle_bytes(1));

        EXPECT_EQ(EFI_SUCCESS, step.status);
        ASSERT_NE(nullptr, step.record);
        ASSERT_EQ(1u, fw.count(svc::SetMode));
        EXPECT_EQ(1u, fw.calls_of(svc::SetMode)[0].args[1]);
        EXPECT_EQ("EFI stub: ERROR: Failed to set requested mode\r\n", fw.console_text());
        // Indexed by mode number, in the order of the device's modes above.
        const UINT32 widths[] = {640, 1024, 800};
        EXPECT_EQ(widths[c.described], step.record->width_px);
    }
}

// ---- The mode list -------------------------------------------------------------------------

// clang-format off
const std::vector<graphics_mode> listed_modes = {
    rgb_mode(640, 480),   bgr_mode(800, 600),   rgb565_mode(1024, 768), blt_mode(1280, 1024),
    with_format(rgb_mode(1920, 1080), 9),       rgb_mode(2560, 1440),
    rgb_mode(320, 200),   rgb_mode(320, 240),   rgb_mode(400, 300),     rgb_mode(512, 384),
    rgb_mode(1152, 864),
};
// clang-format on

const std::string list_text =
    "Available graphics modes are 0-10\r\n"
    "  * = current mode\r\n"
    "  - = unusable mode\r\n"
    "Mode   0   : Resolution 640x480-rgb\r\n"
    "Mode   1 * : Resolution 800x600-bgr\r\n"
    "Mode   2   : Resolution 1024x768-16\r\n"
    "Mode   3  -: Resolution 1280x1024-blt\r\n"
    "Mode   4  -: Resolution 1920x1080-xxx\r\n"
    "Mode   6   : Resolution 320x200-rgb\r\n"
    "Mode   7   : Resolution 320x240-rgb\r\n"
    "Mode   8   : Resolution 400x300-rgb\r\n"
    "Mode   9   : Resolution 512x384-rgb\r\n"
    "Mode  10   : Resolution 1152x864-rgb\r\n"
    "\r\nPress any key to continue (or wait 10 seconds)\r\n";

// This line follows the list whenever the key could not be waited for or read. A plain timeout
// does not print it.
const std::string key_error = "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n";

struct list_case {
    const char *name;
    bool key;  // a key arrives after 2 s
    bool console_input;
    const char *failing;  // a service that fails once, or NULL
    // Time on the fake clock at the end of the step. Waiting and stalling are the only things that
    // move it here, so it shows how long the user would have been held up.
    uint64_t elapsed_us;
    bool stalled;  // the error and the 10-second stall follow the list
};

void PrintTo(const list_case &c, std::ostream *out) { *out << c.name; }

// If the wait can't be set up or fails at once, the full 10 seconds are stalled instead. When
// reading the key fails, the key has already ended the wait at 2 s and the stall comes on top: 2 +
// 10 = 12 seconds.
const list_case list_cases[] = {
    {"TimesOut", false, true, nullptr, 10000000, false},
    {"KeyEndsTheWait", true, true, nullptr, 2000000, false},
    {"NoConsoleInput", true, false, nullptr, 10000000, true},
    {"CreateEventFails", true, true, svc::CreateEvent, 10000000, true},
    {"SetTimerFails", true, true, svc::SetTimer, 10000000, true},
    {"WaitForEventFails", true, true, svc::WaitForEvent, 10000000, true},
    {"ReadKeyStrokeFails", true, true, svc::ReadKeyStroke, 12000000, true},
};

class ModeList : public Graphics, public testing::WithParamInterface<list_case> {};

// The list is for reading only: whatever happens to the key wait, the step succeeds, sets no mode
// and describes the mode that was current.
TEST_P(ModeList, ListsEveryAnsweringModeWaitsAndKeepsTheMode) {
    const list_case &c = GetParam();
    fake_firmware fw;
    fake_graphics device(listed_modes, 1);
    // Mode 5 can't be queried and so gets no line in the expected list. The heading still counts
    // it, as it goes by the device's number of modes, 11, and prints 0-10.
    device.failing_queries = {5};
    device.install(fw);
    // The key is due at 2,000,000 us, well before the 10-second limit. Rows without a key wait for
    // the timer.
    if (c.key) fw.push_key(u'a', 0, 2000000);
    if (!c.console_input) fw.remove_console_input();
    if (c.failing) fw.fail(c.failing, 1, injected);
    parse_video_option("list");

    const setup_step step = run_step(handle_bytes(1));

    EXPECT_EQ(EFI_SUCCESS, step.status);
    ASSERT_NE(nullptr, step.record);
    EXPECT_EQ(800, step.record->width_px) << "the current mode stays";
    EXPECT_TRUE(device.set.empty());
    EXPECT_EQ(0u, fw.count(svc::SetMode));
    EXPECT_EQ(list_text + (c.stalled ? key_error : ""), fw.console_text());
    EXPECT_EQ(c.elapsed_us, fw.now_us());
    // Stall takes microseconds, so 10,000,000 is the 10 seconds promised by the message. No stall
    // may happen after a key or a timeout, or the user would wait twice.
    const auto stalls = fw.calls_of(svc::Stall);
    ASSERT_EQ(c.stalled ? 1u : 0u, stalls.size());
    if (c.stalled) {
        EXPECT_EQ(10000000u, stalls[0].args[0]);
    }
    // The timer event must be closed on every way out, including those where setting it, waiting
    // for it or reading the key failed.
    EXPECT_EQ(0u, fw.open_events());
    EXPECT_EQ(0u, device.live_info_blocks());
    EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ModeList, testing::ValuesIn(list_cases),
                         [](const testing::TestParamInfo<list_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- The key wait --------------------------------------------------------------------------

struct wait_case {
    const char *name;
    bool key;  // 'k' arrives after 300 ms
    bool console_input;
    const char *failing;
    EFI_STATUS expected;
    // Is 0 where no timer event came to exist, because there is no console input or CreateEvent
    // was refused, and 1 as soon as there is an event to close.
    unsigned closes;  // CloseEvent calls
};

void PrintTo(const wait_case &c, std::ostream *out) { *out << c.name; }

// A failed firmware call returns its own status. Missing console input and a timeout have statuses
// of their own, so the caller can tell a timeout, after which it simply goes on, from an error.
const wait_case wait_cases[] = {
    {"Key", true, true, nullptr, EFI_SUCCESS, 1},
    {"Timeout", false, true, nullptr, EFI_TIMEOUT, 1},
    {"NoConsoleInput", true, false, nullptr, EFI_UNSUPPORTED, 0},
    {"CreateEventFails", true, true, svc::CreateEvent, injected, 0},
    {"SetTimerFails", true, true, svc::SetTimer, injected, 1},
    {"WaitForEventFails", true, true, svc::WaitForEvent, injected, 1},
    {"ReadKeyStrokeFails", true, true, svc::ReadKeyStroke, injected, 1},
};

class KeyWait : public Graphics, public testing::WithParamInterface<wait_case> {};

TEST_P(KeyWait, WaitsForTheKeyOrTheTimerAndClosesTheTimer) {
    const wait_case &c = GetParam();
    fake_firmware fw;
    if (c.key) fw.push_key(u'k', 0, 300000);
    if (!c.console_input) fw.remove_console_input();
    if (c.failing) fw.fail(c.failing, 1, injected);
    std::vector<uint64_t> waited;  // the events handed to WaitForEvent
    // The event array belongs to the caller and may be gone once the wait returns, so it is copied
    // while the call is being made. At that moment the call is already the last entry in the log,
    // with the event count in argument 0 and the array's address in argument 1.
    fw.before(svc::WaitForEvent, 1, [&] {
        const logged_call &call = fw.calls().back();
        const auto *events = reinterpret_cast<EFI_EVENT *>(uintptr_t(call.args[1]));
        for (uint64_t i = 0; i < call.args[0]; i++) waited.push_back(address(events[i]));
    });

    // Filled with a value other than the key that is pushed, so finding 'k' afterwards proves that
    // it was stored.
    EFI_INPUT_KEY key{0xeeee, 0xeeee};
    // One second, given in microseconds. The key is due at 0.3 s, so it comes before the timer in
    // every row that has one.
    EXPECT_EQ(c.expected, wait_key_or_timeout(1000000, &key));

    if (c.expected == EFI_SUCCESS) {
        EXPECT_EQ(u'k', key.UnicodeChar);
    }
    // Without console input not one firmware call may be made; in particular, no timer is created
    // that would then need closing.
    if (c.console_input) {
        const auto create = fw.calls_of(svc::CreateEvent);
        ASSERT_EQ(1u, create.size());
        EXPECT_EQ(uint64_t(EVT_TIMER), create[0].args[0]);
        EXPECT_EQ(0u, create[0].args[1]) << "notify TPL";
        EXPECT_EQ(0u, create[0].args[2]) << "no notify function";
        EXPECT_EQ(0u, create[0].args[3]) << "no context";
    } else {
        EXPECT_EQ(0u, fw.total_calls());
    }
    const auto timer = fw.calls_of(svc::SetTimer);
    // Empty when CreateEvent failed or was never reached, as there is then no event to set.
    if (!timer.empty()) {
        EXPECT_EQ(uint64_t(TimerRelative), timer[0].args[1]);
        // SetTimer counts in units of 100 ns, ten to a microsecond: 1,000,000 us becomes
        // 10,000,000.
        EXPECT_EQ(10000000u, timer[0].args[2]) << "100-ns units";
    }
    if (!waited.empty()) {
        // The key's event comes first and the timer second. WaitForEvent reports the index of the
        // event that fired, so this order decides which index means a key; swapping the two would
        // turn a timeout into a key read.
        ASSERT_EQ(2u, waited.size());
        EXPECT_EQ(address(fw.system_table()->ConIn->WaitForKey), waited[0]);
        EXPECT_EQ(timer[0].args[0], waited[1]);
    }
    const auto closes = fw.calls_of(svc::CloseEvent);
    ASSERT_EQ(c.closes, closes.size());
    // A close is expected only where the event was created, and in those rows SetTimer was called
    // too, so the first timer entry exists.
    if (c.closes) {
        EXPECT_EQ(timer[0].args[0], closes[0].args[0]) << "the timer is closed";
    }
    EXPECT_EQ(0u, fw.open_events());
    // No failure may stall inside this function. The 10-second stall belongs to the mode list, so
    // the clock stays within the requested second.
    EXPECT_LE(fw.now_us(), 1000000u);
    EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyWait, testing::ValuesIn(wait_cases),
                         [](const testing::TestParamInfo<wait_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- The record's bytes --------------------------------------------------------------------

using byte_vector = std::vector<uint8_t>;

// Stores the low byte first, whatever the byte order of the machine running the test: 1024, or
// 0x0400, becomes 00 04.
void put16(byte_vector &b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
// Goes byte by byte because some offsets, such as 0x36 and 0x3a, are not multiples of 4, where a
// direct 32-bit store would be misaligned.
void put32(byte_vector &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
}

// The record as the kernel reads it, written by offset so the struct itself is not trusted.
struct layout {
    uint16_t width, height, depth;
    uint32_t base_low, fb_bytes;
    uint16_t stride;
    uint8_t fields[8];  // red, green, blue, reserved: bits then shift
    uint32_t features, base_high;
};

// Builds all 64 bytes from zero and writes only the expected fields. Comparing the whole block
// then also catches a stray write into a byte that should have stayed zero.
byte_vector record_bytes(const layout &l) {
    byte_vector b(64, 0);
    // The same value that the failure sweep expects in video_kind of every kept record. It doesn't
    // depend on the mode, and neither does the 1 at offset 0x32, so neither is part of layout.
    b[0x0f] = 0x70;
    put16(b, 0x12, l.width);
    put16(b, 0x14, l.height);
    put16(b, 0x16, l.depth);
    put32(b, 0x18, l.base_low);
    put32(b, 0x1c, l.fb_bytes);
    put16(b, 0x24, l.stride);
    for (int i = 0; i < 8; i++) b[0x26 + i] = l.fields[i];
    put16(b, 0x32, 1);
    // The expected rows tie these two together: features is 3 where the base needs its upper half
    // and 1 where base_high is 0. A base of 0x120000000 splits into 0x20000000 below and 1 above.
    put32(b, 0x36, l.features);
    put32(b, 0x3a, l.base_high);
    return b;
}

struct record_case {
    const char *name;
    graphics_mode mode;
    layout expected;
};

void PrintTo(const record_case &c, std::ostream *out) { *out << c.name; }

// Sets the line length apart from the width. Lines may be padded, and only a mode where the two
// differ shows which one the stride is computed from.
graphics_mode placed(graphics_mode m, UINT32 per_line, EFI_PHYSICAL_ADDRESS base) {
    m.pixels_per_line = per_line;
    m.frame_buffer = base;
    return m;
}

// Stride is pixels per line times depth over 8: 832 * 32 / 8 = 3328 for a mode 800 wide. For bit
// masks the depth is the sum of the field sizes, not their span: 5 + 5 + 5 + 4 = 19 although the
// masks reach bit 23, so 640 pixels take 1520 bytes. In the last row 0x10400 and 0x10300 keep
// their low 16 bits, and the frame buffer's size is the product of the cut stride and height.
const record_case record_cases[] = {
    {"BitMask565",
     placed(rgb565_mode(1024, 768), 1024, 0x90000000u),
     {1024, 768, 16, 0x90000000u, 1572864, 2048, {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0}},
    {"BgrAbove4GiB",
     placed(bgr_mode(1920, 1080), 1920, 0x120000000ull),
     {1920, 1080, 32, 0x20000000u, 7680 * 1080, 7680, {8, 16, 8, 8, 8, 0, 8, 24}, 3, 1}},
    {"RgbBelow4GiB",
     placed(rgb_mode(800, 600), 832, 0xfe000000u),
     {800, 600, 32, 0xfe000000u, 3328 * 600, 3328, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
    {"BitMask24DepthRoundsDown",
     placed(fake::mask_mode(1001, 10, 0xff0000, 0xff00, 0xff, 0), 1001, 0x40000000u),
     {1001, 10, 24, 0x40000000u, 3003 * 10, 3003, {8, 16, 8, 8, 8, 0, 0, 0}, 1, 0}},
    {"BitMaskDepthIsTheSumOfFields",
     placed(fake::mask_mode(640, 480, 0x7c00, 0x03e0, 0x001f, 0x00f00000), 640, 0x40000000u),
     {640, 480, 19, 0x40000000u, 1520 * 480, 1520, {5, 10, 5, 5, 5, 0, 4, 20}, 1, 0}},
    {"SizesCutTo16Bits",
     placed(rgb_mode(0x10400, 0x10300), 0x4100, 0x40000000u),
     {0x400, 0x300, 32, 0x40000000u, 0x400 * 0x300, 0x400, {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0}},
};

class RecordBytes : public Graphics, public testing::WithParamInterface<record_case> {};

// With no request the device's only mode is described as it is, so the bytes depend on nothing but
// the row's mode, line length and base.
TEST_P(RecordBytes, FilledFromTheCurrentMode) {
    const record_case &c = GetParam();
    fake_firmware fw;
    fake_graphics device({c.mode}, 0);
    device.install(fw);

    const setup_step step = run_step(handle_bytes(1));

    ASSERT_EQ(EFI_SUCCESS, step.status);
    ASSERT_NE(nullptr, step.record);
    const auto *bytes = reinterpret_cast<const uint8_t *>(step.record);
    EXPECT_EQ(record_bytes(c.expected), byte_vector(bytes, bytes + 64));
}

INSTANTIATE_TEST_SUITE_P(Cases, RecordBytes, testing::ValuesIn(record_cases),
                         [](const testing::TestParamInfo<record_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- Failure sweep -------------------------------------------------------------------------

struct sweep_case {
    const char *name;
    const char *option;
    // Changes only the current mode of each device. The second device still has a usable rgb mode
    // 1, and the step fails all the same, because a device is judged by its current mode.
    bool usable;  // false: both devices are BltOnly, so the step fails and withdraws the record
};

void PrintTo(const sweep_case &c, std::ostream *out) { *out << c.name; }

// Two devices, the second at the console; with the option "auto" or "list" every kind of
// firmware call of the step is made.
struct sweep_rig {
    // Declared before the devices, so it is built first and destroyed last. The devices are
    // installed in it and must not outlive it.
    fake_firmware fw;
    fake_graphics first, second;

    explicit sweep_rig(const sweep_case &c)
        : first({c.usable ? rgb_mode(640, 480) : blt_mode(640, 480)}, 0),
          second({c.usable ? rgb_mode(800, 600) : blt_mode(800, 600), rgb_mode(1024, 768),
                  blt_mode(1920, 1080)},
                 0) {
        first.install(fw);
        // The console device comes second, so the walk asks both handles and the second device's
        // modes are the ones queried, listed or set.
        second.install(fw, true);
        // Arrives after one second and ends the list's wait, so that reading the key is among the
        // calls the sweep can fail.
        fw.push_key(u' ', 0, 1000000);
        // The sweep builds many rigs within one test, while SetUp runs only once, so the request
        // is cleared here to give each run the same start.
        video_request = graphics_request{0, 0, 0, 0, 0};
        parse_video_option(c.option);
    }
    // Information blocks are not in the firmware's pool list, so the sweep has to ask the devices
    // for them.
    unsigned live_info_blocks() const {
        return first.live_info_blocks() + second.live_info_blocks();
    }
};

const sweep_case sweep_cases[] = {
    {"Auto", "auto", true},
    {"List", "list", true},
    {"NoUsableDevice", "auto", false},
};

class FailureSweep : public Graphics, public testing::WithParamInterface<sweep_case> {};

// A first run without failures counts the firmware calls and notes the status. Then the step is
// repeated once for each of those calls with exactly that call refused. The runs start alike, so
// call n is reached the same way as in the first run, and only what follows it may differ.
TEST_P(FailureSweep, EveryCallFailedOnceLeavesTheRecordOrNothing) {
    const sweep_case &c = GetParam();
    unsigned total;
    EFI_STATUS clean_status;
    {
        // Lives in its own block, so the rig is gone before the loop builds the next one.
        sweep_rig rig(c);
        const setup_step step = run_step(handle_bytes(2));
        total = rig.fw.total_calls();
        clean_status = step.status;
        EXPECT_EQ(c.usable ? EFI_SUCCESS : EFI_NOT_FOUND, step.status);
    }
    // Guards against a sweep that proves nothing: if the step stopped early, the loop below would
    // have little or nothing to fail.
    EXPECT_GT(total, 8u);

    for (unsigned n = 1; n <= total; n++) {
        sweep_rig rig(c);
        fake_firmware &fw = rig.fw;
        // Counts calls of all services together, starting at 1, unlike fail, which counts those of
        // one service.
        fw.fail_global(n, injected);
        const setup_step step = run_step(handle_bytes(2));

        // Must stop the test, because the next line reads entry n - 1 of the log.
        ASSERT_GE(fw.calls().size(), n);
        const logged_call failed = fw.calls()[n - 1];
        SCOPED_TRACE("failed call " + std::to_string(n) + ": " + failed.service + " #" +
                     std::to_string(failed.service_number));
        ASSERT_TRUE(failed.injected);

        // What the step ends with.
        const bool record_call = (failed.service == svc::AllocatePool ||
                                  failed.service == svc::InstallConfigurationTable) &&
                                 failed.service_number == 1;
        // Without the handle list there is no device to choose, so a refused handle buffer or a
        // refused LocateHandle ends the step with that call's status.
        const bool setup_call =
            (failed.service == svc::AllocatePool && failed.service_number == 2) ||
            failed.service == svc::LocateHandle;
        // If the record can't be made, setup_framebuffer must not start, so no handles are looked
        // up. The status tells nothing here, as it still has its initial value.
        if (record_call) {
            EXPECT_FALSE(step.made);
            EXPECT_EQ(0u, fw.count(svc::LocateHandle));
        } else if (setup_call) {
            EXPECT_EQ(injected, step.status);
        } else {
            // Every other refused call is absorbed. A device that can't be asked is passed over,
            // and a failed query, SetMode or key wait leaves a mode that can still be described,
            // so the status equals that of the first run.
            EXPECT_EQ(clean_status, step.status);
        }

        // The table: the kept record, or none (unless its withdrawal was the call refused).
        void *table = fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID);
        if (step.record) {
            EXPECT_EQ(step.record, table);
            // A kept record must have been filled. A record that was only installed would still
            // hold 0 here.
            EXPECT_EQ(0x70, step.record->video_kind);
        } else if (!(failed.service == svc::InstallConfigurationTable &&
                     failed.service_number == 2)) {
            EXPECT_EQ(nullptr, table);
        }

        // Pool: the kept record, and only a block whose FreePool was the call refused.
        std::set<uint32_t> live;
        for (const fake::pool_block &b : fw.live_pool()) live.insert(b.address);
        if (step.record) {
            // Checks and removes in one go: erase returns 1 only if the record's block is still
            // allocated, and what remains in the set is what the step left behind.
            EXPECT_EQ(1u, live.erase(address(step.record)));
        }
        const bool refused_free = failed.service == svc::FreePool;
        // Argument 0 of FreePool is the block's address. A refused free leaves exactly that block,
        // and the step must still free all the others.
        const uint32_t refused_block = refused_free ? uint32_t(failed.args[0]) : 0;
        const unsigned info_left = rig.live_info_blocks();
        if (!refused_free) {
            EXPECT_TRUE(live.empty());
            EXPECT_EQ(0u, info_left);
        } else if (live.empty()) {
            EXPECT_EQ(1u, info_left) << "the refused block is an information block";
        } else {
            EXPECT_EQ(std::set<uint32_t>{refused_block}, live);
            EXPECT_EQ(0u, info_left);
        }
        EXPECT_TRUE(fw.live_pages().empty());
        // Only a refused CloseEvent may leave the timer open. A failure anywhere else in the key
        // wait must still close it.
        EXPECT_EQ(failed.service == svc::CloseEvent ? 1u : 0u, fw.open_events());
        EXPECT_TRUE(fw.errors().empty()) << fw.errors()[0];
        EXPECT_TRUE(rig.first.errors.empty());
        EXPECT_TRUE(rig.second.errors.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureSweep, testing::ValuesIn(sweep_cases),
                         [](const testing::TestParamInfo<sweep_case> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

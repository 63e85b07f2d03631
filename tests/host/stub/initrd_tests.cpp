// The initrd step against a fake Load File 2 provider and fake file systems: its device path,
// "noinitrd", the provider's precedence over "initrd=", the fallback rules, the published
// record, the measurement, the messages, and a sweep of a firmware failure over every call of
// both roads: each run publishes the record or leaves nothing allocated, and closes every file.
#include "initrd.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_line.h"
#include "efi.h"
#include "fake_file_system.h"
#include "fake_firmware.h"
#include "fake_tcg2.h"
#include "load_files.h"
#include "tpm_event_log.h"

using fake::fake_file_systems;
using fake::fake_firmware;
using fake::fake_load_file2;
using fake::fake_volume;
namespace svc = fake::svc;

namespace {

// Limits are inclusive last addresses, so this is the top of the 32-bit range and excludes
// nothing.
constexpr uint32_t no_limit = 0xffffffff;
// A made-up address that is compared but not dereferenced. Starting the out pointer here instead
// of at null lets expect_nothing prove that the failing or empty road left it untouched, since a
// null written there would show up too.
initrd_range_record *const no_record = reinterpret_cast<initrd_range_record *>(0x1234);

// Cuts a host pointer to 32 bits to compare it with addresses the stub stores in 32-bit fields.
// The comparison means something only for memory below 4 GiB, such as the blocks the fake firmware
// hands out.
uint32_t address(const void *p) { return uint32_t(uintptr_t(p)); }
// Rounds up to whole 4 KiB pages: 10000 bytes give 14095 / 4096 = 3, and 0 bytes give 0. The sum
// is made in 64 bits because a count close to 4 GiB would wrap in 32.
uint32_t pages_for(uint32_t bytes) { return uint32_t((uint64_t(bytes) + 4095) / 4096); }

// Isolates the tests from two globals that outlive a test. The flag is saved and put back; the
// protocol pointer is cleared before each test, because the fakes of an earlier one are gone by
// then.
class Initrd : public testing::Test {
protected:
    void SetUp() override {
        path_from_text_proto = nullptr;
        saved_flag_ = no_initrd_flag;
        no_initrd_flag = 0;
    }
    void TearDown() override { no_initrd_flag = saved_flag_; }

private:
    uint8_t saved_flag_ = 0;
};

const std::string lf2_line =
    "EFI stub: Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\r\n";
const std::string option_line = "EFI stub: Loaded initrd from command line option\r\n";
// Builds the expected line from the status the caller expects or got. Even 16 hex digits make 60
// characters and a terminator, so the 80-byte buffer holds the text.
std::string error_line(EFI_STATUS status) {
    char text[80];
    snprintf(text, sizeof text, "EFI stub: ERROR: Failed to load initrd: 0x%lx\r\n",
             (unsigned long)status);
    return text;
}

// The record installed under the initrd GUID, describing exactly the expected bytes, and
// nothing else allocated but the record and the pages it describes (plus pages whose release
// the firmware was made to refuse).
void expect_published(const fake_firmware &fw, initrd_range_record *record_out,
                      const std::vector<uint8_t> &bytes,
                      std::vector<fake::page_range> refused = {}) {
    auto *record = static_cast<initrd_range_record *>(fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    // A fatal assertion in a helper leaves just the helper, and the calling test goes on. Callers
    // that use the record afterwards therefore check it for null again.
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(record, record_out);
    // Fatal, because the next step reads as many bytes from the record's start as are expected;
    // with a shorter initrd it would run past the loaded data.
    ASSERT_EQ(bytes.size(), record->initrd_length);
    const uint8_t *start = reinterpret_cast<const uint8_t *>(uintptr_t(record->initrd_start));
    EXPECT_EQ(bytes, std::vector<uint8_t>(start, start + bytes.size()));
    // One pool block may remain, the record itself with its two 32-bit fields. A file info buffer,
    // converted path or measurement event left behind would raise the count.
    ASSERT_EQ(1u, fw.live_pool().size());
    EXPECT_EQ(address(record), fw.live_pool()[0].address);
    EXPECT_EQ(8u, fw.live_pool()[0].size);
    EXPECT_EQ(EfiLoaderData, fw.live_pool()[0].type);
    // The page count is derived from the recorded length, so this helper suits loads that filled
    // what they announced. A provider that announces 10000 bytes and loads 6000 keeps 3 pages
    // where this would expect 2, hence that case has its own checks.
    std::vector<std::pair<uint32_t, uint32_t>> expected{
        {record->initrd_start, pages_for(record->initrd_length)}};
    for (const fake::page_range &r : refused) expected.push_back({r.address, r.pages});
    // A refused range may lie below or above the initrd. The live list is compared in the order
    // the firmware gives it, so the check relies on that order being ascending by address.
    std::sort(expected.begin(), expected.end());
    std::vector<std::pair<uint32_t, uint32_t>> live;
    for (const fake::page_range &r : fw.live_pages()) live.push_back({r.address, r.pages});
    EXPECT_EQ(expected, live);
}

// The counterpart of expect_published for runs that fail or find no initrd: no table entry,
// untouched out pointer, no pool, and no pages but those in refused. That list isn't sorted, which
// is enough for the callers here, as they pass one range at most.
void expect_nothing(const fake_firmware &fw, initrd_range_record *record_out,
                    std::vector<fake::page_range> refused = {}) {
    EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    EXPECT_EQ(no_record, record_out);
    EXPECT_TRUE(fw.live_pool().empty());
    std::vector<std::pair<uint32_t, uint32_t>> expected, live;
    for (const fake::page_range &r : refused) expected.push_back({r.address, r.pages});
    for (const fake::page_range &r : fw.live_pages()) live.push_back({r.address, r.pages});
    EXPECT_EQ(expected, live);
}

// The literal bytes pin the path independently of the GUID constants. The second check ties it to
// the path the fake provider builds for itself; if the two differed, the lookups in the tests
// below would not reach the provider.
TEST(InitrdDevicePath, IsTheVendorMediaNodeAndAnEndNode) {
    const std::vector<uint8_t> expected = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55,
                                           0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                           0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
    const std::vector<uint8_t> path(initrd_device_path,
                                    initrd_device_path + initrd_device_path_size);
    EXPECT_EQ(expected, path);
    EXPECT_EQ(fake_load_file2({}).path, path) << "the node carries the record's GUID";
}

// ---- Sources, precedence and failures ------------------------------------------------------

// overlong: a load that reports more bytes than the buffer it was handed; overlong_pages: more
// even than the pages allocated for that buffer.
enum class provider_setup {
    none,
    ok,
    // Success is the wrong answer to a probe without a buffer: a provider with data has to say
    // that the buffer is too small and give the size. The stub is expected to turn this into
    // EFI_LOAD_ERROR.
    probe_success,
    probe_error,
    load_error,
    // The device path is installed without the Load File 2 protocol, which has to count as no
    // provider and let the options be tried.
    path_only,
    overlong,
    overlong_pages
};
// The value none covers both a failed run and a successful one without an initrd; the status and
// console text of the case tell them apart.
enum class initrd_source { none, provider, option };

// Makes the nth call of one service return the status instead of doing its work. Counting starts
// at 1.
struct injection {
    const char *service;
    unsigned nth;
    EFI_STATUS status;
};

// One row of the table. The rows fill the fields by position, so a new field belongs at the end
// with a default, as image and file_system have; a row that sets file_system must spell out image
// first.
struct initrd_case {
    const char *name;
    provider_setup provider;
    std::u16string options;
    std::vector<injection> failures;
    EFI_STATUS status;
    initrd_source source;
    // The whole console output, compared exactly. The "Loaded initrd" line comes before the record
    // is allocated and installed, so a failure in those steps expects that line followed by the
    // error line.
    std::string console;
    bool image = true;        // the loaded image is passed
    bool file_system = true;  // the image's device has a file system
};
// GoogleTest finds this overload through the type's namespace and prints the row's name in failure
// reports instead of the raw bytes of the struct.
void PrintTo(const initrd_case &c, std::ostream *out) { *out << c.name; }

class InitrdCases : public Initrd, public testing::WithParamInterface<initrd_case> {};

TEST_P(InitrdCases, SourceRecordAndMessages) {
    const initrd_case &c = GetParam();
    fake_firmware fw;
    fake_file_systems fs(fw);
    // Different seeds and lengths for the two files and the provider make bytes from the wrong
    // source, or files joined in the wrong order, fail the comparison.
    const std::vector<uint8_t> a = fake::byte_pattern(0x31, 3000),
                               b = fake::byte_pattern(0x62, 2000);
    if (c.file_system) {
        fake_volume &own = fs.image_volume();
        own.add_file(u"a", a);
        own.add_file(u"b", b);
        // An empty file opens without error but adds no bytes, so naming it alone ends in success
        // with no record.
        own.add_file(u"e", {});
    }
    fake_load_file2 provider(fake::byte_pattern(0x93, 10000));
    if (c.provider != provider_setup::none)
        provider.install(fw, c.provider != provider_setup::path_only);
    if (c.provider == provider_setup::probe_success) provider.probe_status = EFI_SUCCESS;
    if (c.provider == provider_setup::probe_error) provider.probe_status = EFI_DEVICE_ERROR;
    if (c.provider == provider_setup::load_error) provider.load_status = EFI_DEVICE_ERROR;
    // One byte more than the 10000 announced, yet still inside the 3 allocated pages of 12288
    // bytes. A check against the page size alone would let it through; the next setup, at 12289,
    // exceeds the pages as well.
    if (c.provider == provider_setup::overlong) provider.loaded_size = 10001;
    if (c.provider == provider_setup::overlong_pages) provider.loaded_size = 3 * 4096 + 1;
    fw.set_load_options(c.options);
    for (const injection &f : c.failures) fw.fail(f.service, f.nth, f.status);
    // The last address of the first 64 MiB of the arena. It is lower than the soft limit passed
    // below, so the two can be told apart in the logged allocation.
    const uint32_t hard = fw.arena_base() + 0x4000000 - 1;

    initrd_range_record *record = no_record;
    EXPECT_EQ(c.status, load_and_publish_initrd(c.image ? &fw.loaded_image() : nullptr, no_limit,
                                                hard, &record));
    EXPECT_EQ(c.console, fw.console_text());
    EXPECT_EQ(0u, fs.open_handles());
    // The text after << is evaluated only when the expectation fails, so front() isn't called on
    // an empty list.
    EXPECT_TRUE(fs.errors().empty()) << fs.errors().front();
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();

    // The provider's path is looked up first, always.
    const std::vector<fake::logged_call> locates = fw.calls_of(svc::LocateDevicePath);
    ASSERT_LE(1u, locates.size());
    EXPECT_EQ(EFI_LOAD_FILE2_PROTOCOL_GUID, locates[0].guid);
    // Also the first firmware call of any kind, so nothing is printed, allocated or opened before
    // the provider is looked for.
    EXPECT_EQ(svc::LocateDevicePath, fw.calls()[0].service);

    if (c.source == initrd_source::none) {
        expect_nothing(fw, record);
    } else {
        std::vector<uint8_t> expected = provider.data;
        if (c.source == initrd_source::option) {
            expected = a;
            // Several initrd= files are joined in command line order without padding: a and b give
            // 3000 + 2000 = 5000 bytes.
            if (c.options.find(u"initrd=b") != std::u16string::npos)
                expected.insert(expected.end(), b.begin(), b.end());
        }
        expect_published(fw, record, expected);
        const auto *published =
            static_cast<initrd_range_record *>(fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID));
        ASSERT_NE(nullptr, published);
        // Checks the last byte of the last page, not just of the data: 10000 bytes occupy 3 pages,
        // so start + 12287 must not pass the limit. The sum is 64-bit so that it can't wrap and
        // pass by accident.
        EXPECT_LE(
            uint64_t(published->initrd_start) + pages_for(published->initrd_length) * 4096 - 1,
            uint64_t(hard));
    }

    // The provider is probed without a buffer, then loaded into the pages, both times with the
    // path left after its vendor node and BootPolicy FALSE.
    const std::vector<fake::logged_call> loads = fw.calls_of(svc::LoadFile);
    for (size_t i = 0; i < loads.size(); i++) {
        SCOPED_TRACE(i);
        // LocateDevicePath moves the caller's pointer past the matched node. That node is 20 bytes
        // long, so the provider must receive a pointer to the end node.
        EXPECT_EQ(initrd_device_path + 20, provider.file_paths.at(i));
        EXPECT_EQ(0u, provider.boot_policies.at(i));
    }
    if (!loads.empty()) {
        EXPECT_EQ(0u, loads[0].args[4]) << "no buffer";
        EXPECT_EQ(0u, loads[0].args[5]) << "size 0";
    }
    if (c.source == initrd_source::provider) {
        ASSERT_EQ(2u, loads.size());
        EXPECT_EQ(address(record) ? record->initrd_start : 0, loads[1].args[4]);
        // The second call offers the size from the probe, not the 12288 bytes of the rounded-up
        // pages.
        EXPECT_EQ(provider.data.size(), loads[1].args[5]);
        const std::vector<fake::logged_call> allocs = fw.calls_of(svc::AllocatePages);
        ASSERT_EQ(1u, allocs.size());
        // The single allocation carries the hard limit, which shows that the soft one plays no
        // part on the provider's road.
        EXPECT_EQ(uint64_t(hard), allocs[0].args[4]);
    }
    // With the provider's path and protocol there, the options are not even searched.
    const bool provider_found =
        c.provider != provider_setup::none && c.provider != provider_setup::path_only;
    // Rows where the provider was there but its protocol or pages were reported as EFI_NOT_FOUND
    // fall back and are left out. The rest include the failed loads: a broken provider must end
    // the step, not send it on to the files.
    if (provider_found && c.source != initrd_source::option) {
        EXPECT_EQ(0u, fw.count(svc::OpenVolume));
        for (const fake::logged_call &call : fw.calls_of(svc::HandleProtocol))
            EXPECT_EQ(EFI_LOAD_FILE2_PROTOCOL_GUID, call.guid);
    }

    std::vector<fake::logged_call> installs = fw.calls_of(svc::InstallConfigurationTable);
    for (const fake::logged_call &call : installs)
        EXPECT_EQ(ORVEK_EFI_INITRD_MEDIA_GUID, call.guid);
}

// Names a file that exists in most setups, so a wrong fallback would succeed and be noticed. In
// the rows below an injected EFI_NOT_FOUND leads to this file, while EFI_DEVICE_ERROR and
// EFI_OUT_OF_RESOURCES end the step with that status.
const std::u16string opt_a = u"initrd=a";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, InitrdCases,
    testing::Values(
        initrd_case{"provider_wins_over_the_option", provider_setup::ok, opt_a, {}, EFI_SUCCESS,
                    initrd_source::provider, lf2_line},
        initrd_case{"size_probe_answering_success", provider_setup::probe_success, opt_a, {},
                    EFI_LOAD_ERROR, initrd_source::none, error_line(EFI_LOAD_ERROR)},
        initrd_case{"size_probe_failing", provider_setup::probe_error, opt_a, {}, EFI_LOAD_ERROR,
                    initrd_source::none, error_line(EFI_LOAD_ERROR)},
        initrd_case{"load_failing", provider_setup::load_error, opt_a, {}, EFI_LOAD_ERROR,
                    initrd_source::none, error_line(EFI_LOAD_ERROR)},
        initrd_case{"load_claiming_more_than_its_buffer", provider_setup::overlong, opt_a, {},
                    EFI_LOAD_ERROR, initrd_source::none, error_line(EFI_LOAD_ERROR)},
        initrd_case{"load_claiming_more_than_the_pages", provider_setup::overlong_pages, opt_a, {},
                    EFI_LOAD_ERROR, initrd_source::none, error_line(EFI_LOAD_ERROR)},
        initrd_case{"provider_pages_not_found_fall_back", provider_setup::ok, opt_a,
                    {{svc::AllocatePages, 1, EFI_NOT_FOUND}}, EFI_SUCCESS, initrd_source::option,
                    option_line},
        initrd_case{"provider_pages_out_of_resources", provider_setup::ok, opt_a,
                    {{svc::AllocatePages, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES,
                    initrd_source::none, error_line(EFI_OUT_OF_RESOURCES)},
        initrd_case{"path_lookup_failing_otherwise", provider_setup::ok, opt_a,
                    {{svc::LocateDevicePath, 1, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR,
                    initrd_source::none, error_line(EFI_DEVICE_ERROR)},
        initrd_case{"protocol_not_found_falls_back", provider_setup::ok, opt_a,
                    {{svc::HandleProtocol, 1, EFI_NOT_FOUND}}, EFI_SUCCESS, initrd_source::option,
                    option_line},
        initrd_case{"protocol_failing_otherwise", provider_setup::ok, opt_a,
                    {{svc::HandleProtocol, 1, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR,
                    initrd_source::none, error_line(EFI_DEVICE_ERROR)},
        initrd_case{"path_without_the_protocol_falls_back", provider_setup::path_only, opt_a, {},
                    EFI_SUCCESS, initrd_source::option, option_line},
        initrd_case{"two_option_files", provider_setup::none, u"initrd=a initrd=b", {}, EFI_SUCCESS,
                    initrd_source::option, option_line},
        initrd_case{"no_initrd_at_all", provider_setup::none, u"console=ttyS0", {}, EFI_SUCCESS,
                    initrd_source::none, ""},
        initrd_case{"only_empty_files", provider_setup::none, u"initrd=e", {}, EFI_SUCCESS,
                    initrd_source::none, ""},
        initrd_case{"device_without_file_system", provider_setup::none, u"initrd=x", {},
                    EFI_SUCCESS, initrd_source::none,
                    "EFI stub: ERROR: Failed to handle fs_proto\r\n", true, false},
        initrd_case{"option_file_missing", provider_setup::none, u"initrd=x", {}, EFI_NOT_FOUND,
                    initrd_source::none,
                    "EFI stub: ERROR: Failed to open file: x\r\n" + error_line(EFI_NOT_FOUND)},
        initrd_case{"no_image_no_provider", provider_setup::none, opt_a, {}, EFI_SUCCESS,
                    initrd_source::none, "", false},
        initrd_case{"no_image_with_provider", provider_setup::ok, opt_a, {}, EFI_SUCCESS,
                    initrd_source::provider, lf2_line, false},
        initrd_case{"record_pool_failing", provider_setup::ok, opt_a,
                    {{svc::AllocatePool, 1, EFI_OUT_OF_RESOURCES}}, EFI_OUT_OF_RESOURCES,
                    initrd_source::none, lf2_line + error_line(EFI_OUT_OF_RESOURCES)},
        initrd_case{"install_failing", provider_setup::ok, opt_a,
                    {{svc::InstallConfigurationTable, 1, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR,
                    initrd_source::none, lf2_line + error_line(EFI_DEVICE_ERROR)},
        initrd_case{"install_failing_after_the_option", provider_setup::none, opt_a,
                    {{svc::InstallConfigurationTable, 1, EFI_DEVICE_ERROR}}, EFI_DEVICE_ERROR,
                    initrd_source::none, option_line + error_line(EFI_DEVICE_ERROR)}),
    [](const testing::TestParamInfo<initrd_case> &info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Initrd, NoinitrdWinsOverEverything) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    fs.image_volume().add_file(u"a", fake::byte_pattern(1, 100));
    fake_load_file2 provider(fake::byte_pattern(2, 100));
    provider.install(fw);
    fw.set_load_options(u"initrd=a");
    // Set directly, without going through the option parser. Provider and file are both ready, so
    // the zero call count below proves that the flag is tested before any firmware call.
    no_initrd_flag = 1;
    initrd_range_record *record = no_record;
    EXPECT_EQ(EFI_SUCCESS,
              load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, &record));
    EXPECT_EQ(0u, fw.total_calls());
    EXPECT_EQ("", fw.console_text());
    expect_nothing(fw, record);
}

// The record out is optional; the record is installed all the same.
TEST_F(Initrd, RecordOutMayBeNull) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    fake_load_file2 provider(fake::byte_pattern(2, 100));
    provider.install(fw);
    EXPECT_EQ(EFI_SUCCESS,
              load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, nullptr));
    // With no out pointer, the configuration table is the one way to reach the record.
    auto *record = static_cast<initrd_range_record *>(fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(nullptr, record);
    EXPECT_EQ(100u, record->initrd_length);
}

// The provider's pages ignore the soft limit; the option's buffer tries it first.
TEST_F(Initrd, LimitsOfTheTwoRoads) {
    for (bool with_provider : {true, false}) {
        SCOPED_TRACE(with_provider ? "provider" : "option");
        fake_firmware fw;
        fake_file_systems fs(fw);
        fs.image_volume().add_file(u"a", fake::byte_pattern(1, 100));
        fake_load_file2 provider(fake::byte_pattern(2, 100));
        if (with_provider) provider.install(fw);
        fw.set_load_options(u"initrd=a");
        // Both limits are the last byte of a page, about 1 MiB and 4 MiB into the arena. They
        // differ so that the logged argument tells which was used, and both leave ample room, so
        // the first attempt succeeds and one allocation is expected.
        const uint32_t soft = fw.arena_base() + 0x100fff, hard = fw.arena_base() + 0x400fff;
        EXPECT_EQ(EFI_SUCCESS, load_and_publish_initrd(&fw.loaded_image(), soft, hard, nullptr));
        const std::vector<fake::logged_call> allocs = fw.calls_of(svc::AllocatePages);
        ASSERT_EQ(1u, allocs.size());
        EXPECT_EQ(uint64_t(with_provider ? hard : soft), allocs[0].args[4]);
    }
}

// A provider may load fewer bytes than its probe announced: the record gives what it loaded,
// in the pages taken for what it announced.
TEST_F(Initrd, ProviderLoadingFewerBytesThanAnnounced) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    fake_load_file2 provider(fake::byte_pattern(2, 10000));
    provider.loaded_size = 6000;
    provider.install(fw);
    initrd_range_record *record = no_record;
    ASSERT_EQ(EFI_SUCCESS,
              load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, &record));
    ASSERT_EQ(record, fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    EXPECT_EQ(6000u, record->initrd_length);
    ASSERT_EQ(1u, fw.live_pages().size());
    EXPECT_EQ(record->initrd_start, fw.live_pages()[0].address);
    // 10000 announced bytes took 3 pages although 6000 would fit in 2. The surplus page stays
    // allocated, and the record's length alone no longer tells how many pages there are.
    EXPECT_EQ(3u, fw.live_pages()[0].pages);
}

// ---- Measurement -----------------------------------------------------------------------------

TEST_F(Initrd, WithoutATpmTheProviderInitrdIsPublishedUnmeasured) {
    fake_firmware fw;
    fake_file_systems fs(fw);
    fake_load_file2 provider(fake::byte_pattern(2, 5000));
    provider.install(fw);
    initrd_range_record *record = no_record;
    EXPECT_EQ(EFI_SUCCESS,
              load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, &record));
    // The exact text shows that a missing TPM is neither an error nor worth a message: the
    // "Measured" line is just absent.
    EXPECT_EQ(lf2_line, fw.console_text());
    expect_published(fw, record, provider.data);
}

TEST_F(Initrd, OnlyTheProviderInitrdIsMeasured) {
    for (bool with_provider : {true, false}) {
        SCOPED_TRACE(with_provider ? "provider" : "option");
        fake_firmware fw;
        fake_file_systems fs(fw);
        fake::fake_tpm tpm;
        tpm.install_tcg2(fw);
        fs.image_volume().add_file(u"a", fake::byte_pattern(1, 700));
        fake_load_file2 provider(fake::byte_pattern(2, 5000));
        if (with_provider) provider.install(fw);
        fw.set_load_options(u"initrd=a");
        initrd_range_record *record = no_record;
        ASSERT_EQ(EFI_SUCCESS,
                  load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, &record));
        if (with_provider) {
            EXPECT_EQ(lf2_line + "EFI stub: Measured initrd data into PCR 9\r\n",
                      fw.console_text());
            ASSERT_EQ(1u, tpm.extended.size());
            // The published pages themselves are hashed, so the measurement covers the very bytes
            // the record describes.
            EXPECT_EQ(record->initrd_start, tpm.extended[0].data);
            EXPECT_EQ(5000u, tpm.extended[0].length);
            // 10 and 18 are byte offsets into the packed TCG2 event: size (4), header size (4) and
            // header version (2) come before the PCR index, and index and event type (4 each)
            // bring the event data, which opens with the tag, to 18.
            EXPECT_EQ(measure_rows[measure_row_initrd].pcr_index, tpm.extended[0].word(10));
            EXPECT_EQ(measure_rows[measure_row_initrd].event_tag, tpm.extended[0].word(18));
        } else {
            EXPECT_EQ(option_line, fw.console_text());
            EXPECT_TRUE(tpm.extended.empty());
        }
        // The measurement's own pool is gone; only the record stays.
        EXPECT_EQ(1u, fw.live_pool().size());
    }
    // Nothing loaded, nothing measured.
    fake_firmware fw;
    fake_file_systems fs(fw);
    fake::fake_tpm tpm;
    tpm.install_tcg2(fw);
    fake_load_file2 provider(fake::byte_pattern(2, 5000));
    // The probe still announces 5000 bytes, but the load then delivers none. That counts as a
    // successful load with its usual message, and the measurement is skipped without an error.
    provider.loaded_size = 0;
    provider.install(fw);
    ASSERT_EQ(EFI_SUCCESS,
              load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, nullptr));
    EXPECT_EQ(lf2_line, fw.console_text());
    EXPECT_TRUE(tpm.extended.empty());
}

// ---- Failure sweep -------------------------------------------------------------------------

// Every firmware call of a provider load and of a two-file option load failing in turn.
TEST_F(Initrd, EveryCallFailedInTurn) {
    for (bool with_provider : {true, false}) {
        SCOPED_TRACE(with_provider ? "provider" : "option");
        const std::vector<uint8_t> a = fake::byte_pattern(0x31, 3000),
                                   b = fake::byte_pattern(0x62, 6000);
        const std::vector<uint8_t> lf2 = fake::byte_pattern(0x93, 10000);
        std::vector<uint8_t> expected = lf2;
        if (!with_provider) {
            expected = a;
            expected.insert(expected.end(), b.begin(), b.end());
        }
        // Shared by the clean run and the failing ones, so that they make the same calls up to the
        // one that fails. Otherwise call n would not be the step that the clean run counted.
        auto setup = [&](fake_firmware &fw, fake_file_systems &fs, fake_load_file2 &provider) {
            fs.install_path_from_text();
            fake_volume &own = fs.image_volume();
            // Less than the file's 3000 bytes, so reading it takes more than one call and the
            // sweep also hits a read in the middle of a file.
            own.add_file(u"a", a).read_limit = 2000;
            own.add_file(u"b", b);
            if (with_provider) provider.install(fw);
            fw.set_load_options(u"initrd=a initrd=b");
        };
        unsigned clean_calls;
        {
            fake_firmware fw;
            fake_file_systems fs(fw);
            fake_load_file2 provider(lf2);
            setup(fw, fs, provider);
            initrd_range_record *record = no_record;
            ASSERT_EQ(EFI_SUCCESS,
                      load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, &record));
            expect_published(fw, record, expected);
            clean_calls = fw.total_calls();
        }
        for (unsigned n = 1; n <= clean_calls; n++) {
            SCOPED_TRACE("failing call " + std::to_string(n));
            // SetUp runs once per test, not once per turn of this loop, so the pointer is cleared
            // here to keep one run's protocol from reaching the next.
            path_from_text_proto = nullptr;
            fake_firmware fw;
            fake_file_systems fs(fw);
            fake_load_file2 provider(lf2);
            setup(fw, fs, provider);
            // n counts calls of all services together, from 1, while the log is indexed from 0,
            // hence n - 1 below. EFI_DEVICE_ERROR is chosen over EFI_NOT_FOUND in effect too: it
            // doesn't trigger the fallback to the options.
            fw.fail_global(n, EFI_DEVICE_ERROR);
            initrd_range_record *record = no_record;
            const EFI_STATUS status =
                load_and_publish_initrd(&fw.loaded_image(), no_limit, no_limit, &record);
            const fake::logged_call &failed = fw.calls().at(n - 1);
            SCOPED_TRACE(failed.service + " #" + std::to_string(failed.service_number));
            // When the failing call is itself a release, those pages stay live through no fault of
            // the stub and must be allowed for. The memory type is just a filler, as the helpers
            // compare address and page count.
            std::vector<fake::page_range> refused;
            if (failed.service == svc::FreePages)
                refused.push_back(
                    {uint32_t(failed.args[0]), uint32_t(failed.args[1]), EfiLoaderData});
            EXPECT_EQ(0u, fs.open_handles());
            EXPECT_TRUE(fs.errors().empty()) << fs.errors().front();
            EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
            // Some failures can be survived and others not, so the test doesn't list which: the
            // table entry decides. If it is there, the initrd must be complete, which rules out
            // publishing after a partial load.
            if (fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID)) {
                EXPECT_EQ(EFI_SUCCESS, status);
                expect_published(fw, record, expected, refused);
            } else {
                EXPECT_NE(EFI_SUCCESS, status) << "an initrd exists, so its loss is reported";
                // The line is built from the returned status because a failed load is reported as
                // EFI_LOAD_ERROR, not as the injected error. A search is used since other
                // messages, such as the "Loaded initrd" line, may come first.
                EXPECT_NE(std::string::npos, fw.console_text().find(error_line(status)));
                expect_nothing(fw, record, refused);
            }
        }
    }
}

}  // namespace

// The stub's entry and main sequence against the fake firmware: the entry's early exits, the
// order and outcome of the body's steps, the runtime-properties test, the memory-reservation
// record, the kernel area's release after a late failure, and a sweep of a firmware failure over
// every call of the sequence: each run either reaches the hand-off or returns its failure with
// everything released, never both.
//
// A late failure is made by refusing ExitBootServices: the device-tree step then cleans up and
// returns EFI_LOAD_ERROR. The exit's memory-map snapshot stays published after a refused exit
// (nothing but GetMemoryMap may follow a first ExitBootServices call on the exit's own road).
#include "stub_main.h"

#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libfdt.h>

#include "command_line.h"
#include "device_tree.h"
#include "initrd.h"
#include "efi.h"
#include "fake_boot_core.h"
#include "fake_cpu_registers.h"
#include "fake_file_system.h"
#include "fake_firmware.h"
#include "fake_graphics.h"
#include "fake_tcg2.h"
#include "load_files.h"
#include "orvek_guids.h"
#include "processor_checks.h"
#include "stub_state.h"

using fake::fake_firmware;
using fake::logged_call;
namespace svc = fake::svc;

namespace {

constexpr uint32_t kib = 1024, mib = 1024 * 1024;
constexpr EFI_STATUS injected_status = EFI_DEVICE_ERROR;

const char *const booting_line = "EFI stub: Booting Orvek Kernel...\r\n";
const char *const alloc_error = "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n";
const char *const install_error = "EFI stub: ERROR: Failed to install memreserve config table!\r\n";

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Globals the sequence writes, back to their boot-time values around every test.
void reset_stub_globals() {
    fake_cpu::reset();
    processor_mode_ptr = nullptr;
    no_vamap_flag = 0;
    stub_log_level = default_stub_log_level;
    path_from_text_proto = nullptr;
}

class MainSequence : public testing::Test {
protected:
    void SetUp() override { reset_stub_globals(); }
    void TearDown() override { reset_stub_globals(); }
};

// One conventional range at a 2 MiB boundary, so the kernel base is that boundary.
struct kernel_placement {
    uint32_t base, kernel_dest, reserve_addr;
};
kernel_placement single_range(fake_firmware &fw) {
    const uint32_t base = fw.arena_base() + 16 * mib;
    fw.set_memory_map({{EfiBootServicesCode, fw.arena_base(), 16},
                       {EfiConventionalMemory, base, 64 * mib / 4096}});
    return {base, base + 0x8000, base + 0x3000};
}

const logged_call *injected_call(const fake_firmware &fw) {
    for (const logged_call &c : fw.calls())
        if (c.injected) return &c;
    return nullptr;
}

memreserve_entry *installed_memreserve(const fake_firmware &fw) {
    return static_cast<memreserve_entry *>(fw.find_table(ORVEK_EFI_MEMRESERVE_LIST_GUID));
}

// How a run ended: in the hand-off (the status is then not set), or with a returned status.
struct outcome {
    bool handed_off;
    EFI_STATUS status;
};

outcome run_body(fake_firmware &fw, uint32_t kernel_dest = 0x48008000) {
    outcome o{false, EFI_SUCCESS};
    o.handed_off = fake::run_until_handoff(
        [&] {
            return prepare_and_boot(fw.image_handle(), &fw.loaded_image(), kernel_dest,
                                    "root=/dev/vda");
        },
        &o.status);
    return o;
}

outcome run_entry(fake_firmware &fw) {
    outcome o{false, EFI_SUCCESS};
    o.handed_off = fake::run_until_handoff(
        [&] { return uefi_image_entry(fw.image_handle(), fw.system_table()); }, &o.status);
    return o;
}

// The last step fails: the firmware refuses every exit from its boot services.
void refuse_exit(fake_firmware &fw) {
    fw.fail(svc::ExitBootServices, 1, injected_status, fake_firmware::forever);
}

// What the firmware model reports, apart from the clean-up that a refused exit is followed by.
std::vector<std::string> misuse(const fake_firmware &fw) {
    std::vector<std::string> out;
    for (const std::string &e : fw.errors())
        if (e.find("after a failed ExitBootServices") == std::string::npos) out.push_back(e);
    return out;
}

void *exit_map(const fake_firmware &fw) { return fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID); }

}  // namespace

// ---- Entry: early exits --------------------------------------------------------------------

struct signature_case {
    const char *name;
    UINT64 signature;
};

void PrintTo(const signature_case &c, std::ostream *out) { *out << c.name; }

class BadSignature : public MainSequence, public testing::WithParamInterface<signature_case> {};

TEST_P(BadSignature, InvalidParameterWithoutOutputOrBootServices) {
    fake_firmware fw;
    fw.system_table()->Hdr.Signature = GetParam().signature;
    uefi_system_table = nullptr;

    EXPECT_EQ(EFI_INVALID_PARAMETER, uefi_image_entry(fw.image_handle(), fw.system_table()));

    EXPECT_EQ(fw.system_table(), uefi_system_table) << "kept before the check";
    EXPECT_EQ(0u, fw.total_calls());
    EXPECT_EQ("", fw.console_text());
    EXPECT_TRUE(fw.nothing_live());
}

INSTANTIATE_TEST_SUITE_P(Cases, BadSignature,
                         testing::Values(signature_case{"LowWord", 0x5453595320494248ull},
                                         signature_case{"HighWord", 0x5553595320494249ull},
                                         signature_case{"WordsSwapped", 0x2049424954535953ull},
                                         signature_case{"Zero", 0}),
                         [](const testing::TestParamInfo<signature_case> &info) {
                             return std::string(info.param.name);
                         });

// A file cut short, run by a loader that zero-fills what the file lacks: its data reads 0, the
// log level included. The refusal comes before any use of the data and prints all the same.
TEST_F(MainSequence, TruncatedImageIsRefusedBeforeItsDataIsUsed) {
    struct case_row {
        const char *name;
        uint32_t mark;
    };
    for (const case_row &c : {case_row{"whole word missing", 0u},
                              case_row{"last byte missing", DATA_END_MARK & 0x00ffffffu}}) {
        SCOPED_TRACE(c.name);
        fake_firmware fw;
        single_range(fw);
        const unsigned load_offset_calls = fake::load_offset_calls;
        data_end_mark = c.mark;
        stub_log_level = 0;

        const outcome o = run_entry(fw);
        data_end_mark = DATA_END_MARK;

        EXPECT_FALSE(o.handed_off);
        EXPECT_EQ(EFI_LOAD_ERROR, o.status);
        EXPECT_EQ("EFI stub: ERROR: Boot image is truncated\r\n", fw.console_text());
        EXPECT_EQ(fw.total_calls(), fw.count(svc::OutputString)) << "no boot service is asked";
        EXPECT_EQ(load_offset_calls, fake::load_offset_calls) << "the offset table is untouched";
        EXPECT_TRUE(fw.nothing_live());
    }
}

TEST_F(MainSequence, LoadedImageFailureIsReportedAndReturned) {
    struct case_row {
        bool injected;  // else: a handle without the loaded-image protocol
        EFI_STATUS expected;
    };
    for (const case_row &c : {case_row{false, EFI_UNSUPPORTED}, case_row{true, injected_status}}) {
        SCOPED_TRACE(c.injected ? "injected failure" : "handle without the protocol");
        fake_firmware fw;
        EFI_HANDLE handle = c.injected ? fw.image_handle() : fw.add_handle();
        if (c.injected) fw.fail(svc::HandleProtocol, 1, injected_status);

        EXPECT_EQ(c.expected, uefi_image_entry(handle, fw.system_table()));

        EXPECT_EQ("EFI stub: ERROR: Failed to get loaded image protocol\r\n", fw.console_text());
        ASSERT_EQ(1u, fw.count(svc::HandleProtocol));
        const logged_call asked = fw.calls_of(svc::HandleProtocol)[0];
        EXPECT_EQ(uint32_t(uintptr_t(handle)), asked.args[0]);
        EXPECT_EQ(EFI_LOADED_IMAGE_PROTOCOL_GUID, asked.guid);
        EXPECT_EQ(fw.total_calls(), 1 + fw.count(svc::OutputString)) << "nothing else is asked";
        EXPECT_TRUE(fw.nothing_live());
        EXPECT_TRUE(fw.errors().empty());
    }
}

// ---- Entry: whole sequence -----------------------------------------------------------------

TEST_F(MainSequence, BootingMessageFollowsTheOptions) {
    struct case_row {
        std::u16string options;
        bool printed;
    };
    for (const case_row &c : {case_row{u"", true}, case_row{u"root=/dev/vda console=ttyAMA0", true},
                              case_row{u"quiet", false}, case_row{u"root=/dev/vda quiet", false}}) {
        SCOPED_TRACE(fake::to_utf8(c.options));
        reset_stub_globals();
        fake_firmware fw;
        single_range(fw);
        fw.set_load_options(c.options);

        EXPECT_TRUE(run_entry(fw).handed_off);

        const std::string console = fw.console_text();
        EXPECT_EQ(c.printed, contains(console, booting_line)) << console;
        // The placement ran after it either way: errors still print after "quiet".
        EXPECT_LE(1u, fw.count(svc::AllocatePages));
    }
}

TEST_F(MainSequence, LateFailureReleasesTheKernelAreaAndKeepsThePublishedRecords) {
    fake_firmware fw;
    const kernel_placement p = single_range(fw);
    fw.set_load_options(u"root=/dev/vda");
    refuse_exit(fw);

    const outcome o = run_entry(fw);
    ASSERT_FALSE(o.handed_off);
    EXPECT_EQ(EFI_LOAD_ERROR, o.status);

    // The placement's own give-backs, then the entry's two releases: nothing for the image
    // (length 0), 8192 pages at reserve_addr.
    const std::vector<logged_call> frees = fw.calls_of(svc::FreePages);
    ASSERT_FALSE(frees.empty());
    EXPECT_EQ(p.reserve_addr, frees.back().args[0]);
    EXPECT_EQ(8192u, frees.back().args[1]);
    for (const logged_call &c : frees) EXPECT_NE(p.kernel_dest, c.args[0]) << "image_length is 0";
    EXPECT_GT(frees.back().number, fw.calls_of(svc::InstallConfigurationTable).back().number);
    EXPECT_TRUE(fw.live_pages().empty());

    // What the firmware keeps: the processor-mode record, the memory-reservation record, the
    // command line and the refused exit's map; no screen-information record.
    EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
    void *mode = fw.find_table(ORVEK_EFI_PROCESSOR_MODE_GUID);
    void *reserve = installed_memreserve(fw);
    ASSERT_NE(nullptr, mode);
    ASSERT_NE(nullptr, reserve);
    ASSERT_NE(nullptr, exit_map(fw));
    const std::vector<fake::pool_block> pool = fw.live_pool();
    ASSERT_EQ(4u, pool.size());
    unsigned lines = 0;
    for (const fake::pool_block &b : pool) {
        void *block = reinterpret_cast<void *>(uintptr_t(b.address));
        if (block == mode || block == reserve || block == exit_map(fw)) continue;
        EXPECT_STREQ("root=/dev/vda", static_cast<const char *>(block));
        lines++;
    }
    EXPECT_EQ(1u, lines);
    EXPECT_TRUE(misuse(fw).empty()) << misuse(fw).front();
}

TEST_F(MainSequence, FailedPlacementIsReportedAndNothingIsReleased) {
    fake_firmware fw;
    // The largest free range is a page short of the 34 MiB the placement asks for.
    fw.set_memory_map({{EfiBootServicesCode, fw.arena_base(), 16},
                       {EfiConventionalMemory, fw.arena_base() + 16 * mib, 34 * mib / 4096 - 1}});
    fw.set_load_options(u"root=/dev/vda");

    EXPECT_EQ(EFI_NOT_FOUND, uefi_image_entry(fw.image_handle(), fw.system_table()));

    const std::string console = fw.console_text();
    const std::string expected =
        std::string(booting_line) +
        "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n"
        "EFI stub: ERROR: Failed to relocate kernel\r\n";
    EXPECT_TRUE(contains(console, expected)) << console;
    EXPECT_EQ(0u, fw.count(svc::FreePages));
    EXPECT_EQ(0u, fw.table_count()) << "the processor check never ran";
    EXPECT_EQ(1u, fw.live_pool().size()) << "only the command line";
    EXPECT_TRUE(fw.errors().empty());
}

// ---- Body ----------------------------------------------------------------------------------

TEST_F(MainSequence, RefusedProcessorStopsTheBodyBeforeAnyOtherStep) {
    fake_firmware fw;
    fake_cpu::registers.id_mmfr0 = 0x10101104;  // no Long-descriptor format

    const outcome o = run_body(fw);
    EXPECT_FALSE(o.handed_off);
    EXPECT_EQ(EFI_UNSUPPORTED, o.status);

    EXPECT_EQ(0u, fw.count(svc::LocateHandle));
    EXPECT_EQ(0u, fw.table_count());
    EXPECT_TRUE(fw.nothing_live());
    const std::string console = fw.console_text();
    EXPECT_TRUE(contains(console, "ERROR: This LPAE kernel is not supported by your CPU"))
        << console;
    EXPECT_FALSE(contains(console, "Exiting boot services")) << console;
}

struct graphics_case {
    const char *name;
    bool output_handle;
    EFI_STATUS probe;
};

void PrintTo(const graphics_case &c, std::ostream *out) { *out << c.name; }

class GraphicsProbe : public MainSequence, public testing::WithParamInterface<graphics_case> {};

TEST_P(GraphicsProbe, SizeQueryDecidesOnTheRecordAndTheBootGoesOn) {
    const graphics_case &c = GetParam();
    fake_firmware fw;
    fake::fake_graphics output({fake::rgb_mode(1024, 768)}, 0);
    if (c.output_handle) output.install(fw);

    EXPECT_TRUE(run_body(fw).handed_off);

    // With a device the step goes on to locate the handles themselves.
    ASSERT_EQ(c.output_handle ? 2u : 1u, fw.count(svc::LocateHandle));
    const logged_call probe = fw.calls_of(svc::LocateHandle)[0];
    EXPECT_EQ(uint64_t(ByProtocol), probe.args[0]);
    EXPECT_EQ(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, probe.guid);
    EXPECT_EQ(0u, probe.args[2]) << "no search key";
    EXPECT_EQ(0u, probe.args[4]) << "no buffer";
    EXPECT_EQ(0u, probe.args[5]) << "size 0 going in";
    EXPECT_EQ(c.probe, probe.status);
    // The record stays for the kernel only when a device was there.
    EXPECT_EQ(c.output_handle, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID) != nullptr);
    EXPECT_NE(nullptr, installed_memreserve(fw)) << "the boot went on";
    EXPECT_FALSE(contains(fw.console_text(), "raphics")) << fw.console_text();
    EXPECT_TRUE(fw.errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, GraphicsProbe,
                         testing::Values(graphics_case{"NoOutputHandle", false, EFI_NOT_FOUND},
                                         graphics_case{"OutputHandle", true, EFI_BUFFER_TOO_SMALL}),
                         [](const testing::TestParamInfo<graphics_case> &info) {
                             return std::string(info.param.name);
                         });

struct runtime_case {
    const char *name;
    bool table;
    UINT32 supported;
    uint8_t flag_before, flag_after;
};

void PrintTo(const runtime_case &c, std::ostream *out) { *out << c.name; }

class RuntimeProperties : public MainSequence, public testing::WithParamInterface<runtime_case> {};

TEST_P(RuntimeProperties, VirtualMapFlagIsOnlyEverSet) {
    const runtime_case &c = GetParam();
    fake_firmware fw;
    EFI_RT_PROPERTIES_TABLE properties{EFI_RT_PROPERTIES_TABLE_VERSION, sizeof properties,
                                       c.supported};
    if (c.table) fw.install_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    no_vamap_flag = c.flag_before;

    EXPECT_TRUE(run_body(fw).handed_off);

    EXPECT_EQ(c.flag_after, no_vamap_flag);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeProperties,
    testing::Values(runtime_case{"AbsentLeavesClear", false, 0, 0, 0},
                    runtime_case{"AbsentLeavesSet", false, 0, 1, 1},
                    runtime_case{"AllSupported", true, EFI_RT_SUPPORTED_ALL, 0, 0},
                    runtime_case{"OnlyVirtualMap", true, EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP,
                                 0, 0},
                    runtime_case{"AllButVirtualMapSets", true, 0x3f7f, 0, 1},
                    runtime_case{"NoneSets", true, 0, 0, 1},
                    runtime_case{"SupportedDoesNotClear", true, EFI_RT_SUPPORTED_ALL, 1, 1}),
    [](const testing::TestParamInfo<runtime_case> &info) { return std::string(info.param.name); });

TEST_F(MainSequence, MemreserveRecordIsPublishedEmptyAfterTheOtherTables) {
    fake_firmware fw;

    EXPECT_TRUE(run_body(fw).handed_off);

    memreserve_entry *entry = installed_memreserve(fw);
    ASSERT_NE(nullptr, entry);
    EXPECT_EQ(0u, entry->entry_word_0);  // pool comes filled with 0xaf
    EXPECT_EQ(0u, entry->entry_word_1);
    EXPECT_EQ(0u, entry->entry_quad);
    bool found = false;
    for (const fake::pool_block &b : fw.live_pool())
        if (b.address == uint32_t(uintptr_t(entry))) {
            found = true;
            EXPECT_EQ(16u, b.size);
            EXPECT_EQ(EfiLoaderData, b.type);
        }
    EXPECT_TRUE(found);

    // Its install comes after the probe and the processor-mode record, and only the exit's
    // memory map is installed after it, by the device-tree step.
    const std::vector<logged_call> installs = fw.calls_of(svc::InstallConfigurationTable);
    ASSERT_EQ(3u, installs.size());
    EXPECT_EQ(ORVEK_EFI_PROCESSOR_MODE_GUID, installs[0].guid);
    EXPECT_EQ(ORVEK_EFI_MEMRESERVE_LIST_GUID, installs[1].guid);
    EXPECT_EQ(ORVEK_EFI_EXIT_MEMORY_MAP_GUID, installs[2].guid);
    EXPECT_GT(installs[1].number, fw.calls_of(svc::LocateHandle)[0].number);
    const std::string console = fw.console_text();
    EXPECT_FALSE(contains(console, "memreserve")) << console;
    EXPECT_TRUE(contains(console, "Exiting boot services...")) << console;
}

TEST_F(MainSequence, MemreserveFailuresAreReportedAndTheBootGoesOn) {
    // The record's allocation is the last AllocatePool before its install; found on a clean run
    // so that steps added before it do not shift the numbers.
    unsigned allocation = 0, install = 0, later_frees = 0;
    {
        fake_firmware fw;
        run_body(fw);
        later_frees = fw.count(svc::FreePool);  // the steps after the record give back pool too
        for (const logged_call &c : fw.calls()) {
            if (c.service == svc::AllocatePool) allocation = c.service_number;
            if (c.service == svc::InstallConfigurationTable &&
                c.guid == ORVEK_EFI_MEMRESERVE_LIST_GUID) {
                install = c.service_number;
                break;
            }
        }
        ASSERT_NE(0u, allocation);
        ASSERT_NE(0u, install);
    }
    struct case_row {
        const char *service;
        unsigned nth;
        const char *message;
        unsigned frees;
    };
    for (const case_row &c :
         {case_row{svc::AllocatePool, allocation, alloc_error, 0},
          case_row{svc::InstallConfigurationTable, install, install_error, 1}}) {
        SCOPED_TRACE(c.service);
        reset_stub_globals();
        fake_firmware fw;
        fw.fail(c.service, c.nth, injected_status);

        EXPECT_TRUE(run_body(fw).handed_off) << "the boot went on";

        const std::string console = fw.console_text();
        const size_t message = console.find(c.message);
        ASSERT_NE(std::string::npos, message) << console;
        EXPECT_GT(console.find("Exiting boot services..."), message);
        EXPECT_EQ(nullptr, installed_memreserve(fw));
        EXPECT_EQ(c.frees + later_frees, fw.count(svc::FreePool));
        // A record whose install failed was given back.
        if (c.frees)
            EXPECT_FALSE(fw.pool_is_live(
                reinterpret_cast<void *>(uintptr_t(fw.calls_of(svc::FreePool)[0].args[0]))));
        EXPECT_TRUE(fw.errors().empty());
    }
}

// Once the firmware has handed out its event log, it appends later events to its final-events
// table instead, which the kernel reads from the log copy. The log must therefore be found
// before the initial RAM disk is measured, or the disk's event is missing from the copy.
TEST_F(MainSequence, EventLogIsFoundBeforeTheInitrdIsMeasured) {
    fake_firmware fw;
    const kernel_placement p = single_range(fw);
    std::vector<uint8_t> log(64, 0);
    fake::fake_tpm tpm;
    tpm.agile = {EFI_SUCCESS, uint32_t(uintptr_t(log.data())), 0};
    tpm.install_tcg2(fw);
    EFI_TCG2_FINAL_EVENTS_TABLE final_events{};
    final_events.Version = 1;
    fw.install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, &final_events);
    fake::fake_load_file2 provider(fake::byte_pattern(0x42, 5000));
    provider.install(fw);

    EXPECT_TRUE(run_body(fw, p.kernel_dest).handed_off);

    const auto *initrd =
        static_cast<const initrd_range_record *>(fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    ASSERT_NE(nullptr, initrd) << fw.console_text();
    ASSERT_NE(nullptr, fw.find_table(ORVEK_EFI_EVENT_LOG_COPY_GUID)) << "the log copy";
    const std::vector<logged_call> logs = fw.calls_of(fake::svc::GetEventLog);
    const std::vector<logged_call> measures = fw.calls_of(fake::svc::HashLogExtendEvent);
    ASSERT_EQ(1u, logs.size());
    ASSERT_EQ(1u, measures.size());
    ASSERT_EQ(1u, tpm.extended.size());
    EXPECT_EQ(0x8f3b22ecu, tpm.extended[0].word(18)) << "the initrd's event";
    EXPECT_EQ(initrd->initrd_start, tpm.extended[0].data);
    EXPECT_EQ(5000u, tpm.extended[0].length);
    EXPECT_LT(logs[0].number, measures[0].number) << "the log found after the initrd's event";
    EXPECT_LT(logs[0].number, fw.calls_of(svc::LoadFile)[0].number);
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST(InitrdHardLimit, KernelFourMiBBlockPlus512MiB) {
    struct case_row {
        uint32_t kernel_dest, limit;
    };
    for (const case_row &c : {case_row{0x40008000, 0x60000000},      // 1 GiB + 32 KiB
                              case_row{0x48208000, 0x68000000},      // 1.125 GiB + 2 MiB + 32 KiB
                              case_row{0x40400000 - 1, 0x60000000},  // last byte of a 4 MiB block
                              case_row{0x40400000, 0x60400000},      // first byte of the next
                              case_row{0xe0008000, 0x00000000}}) {   // wraps in 32 bits
        SCOPED_TRACE(c.kernel_dest);
        EXPECT_EQ(c.limit, initrd_hard_limit(c.kernel_dest));
    }
    EXPECT_EQ(0xffffffffu, initrd_soft_limit);
}

// ---- Failure sweeps ------------------------------------------------------------------------

namespace {

// What a returned failure may leave with the firmware: the processor-mode record and the
// memory-reservation record with their tables, the command line once handed out, and whatever
// the firmware itself refused to take back. Never a screen-information record, never pages.
void check_left_behind(const fake_firmware &fw, const logged_call &failed, const char *line) {
    EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID));
    // A refused exit keeps its memory-map snapshot published (see the top of this file).
    void *refused_exit_map = exit_map(fw);
    if (refused_exit_map) EXPECT_LT(0u, fw.count(svc::ExitBootServices));
    // A published initial RAM disk stays with its pages.
    const auto *initrd =
        static_cast<const initrd_range_record *>(fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID));
    void *mode = fw.find_table(ORVEK_EFI_PROCESSOR_MODE_GUID);
    memreserve_entry *reserve = installed_memreserve(fw);
    EXPECT_EQ(mode, static_cast<void *>(processor_mode_ptr));
    if (!mode) {
        EXPECT_EQ(nullptr, reserve) << "nothing after a failed processor check";
        EXPECT_EQ(0u, fw.count(svc::LocateHandle));
    }
    if (reserve) {
        EXPECT_EQ(0u, reserve->entry_word_0);
        EXPECT_EQ(0u, reserve->entry_word_1);
        EXPECT_EQ(0u, reserve->entry_quad);
    }
    EXPECT_EQ(
        (mode ? 1u : 0u) + (reserve ? 1u : 0u) + (refused_exit_map ? 1u : 0u) + (initrd ? 1u : 0u),
        fw.table_count());

    unsigned records = 0, lines = 0, refused = 0;
    for (const fake::pool_block &b : fw.live_pool()) {
        void *block = reinterpret_cast<void *>(uintptr_t(b.address));
        if (block == refused_exit_map || block == initrd) continue;
        if (block == mode || block == reserve) {
            records++;
        } else if (failed.service == svc::FreePool && failed.args[0] == b.address) {
            refused++;
        } else {
            lines++;
            ASSERT_NE(nullptr, line) << "a pool block of " << b.size << " bytes stays";
            EXPECT_EQ(EfiLoaderData, b.type);
            EXPECT_STREQ(line, static_cast<const char *>(block));
        }
    }
    EXPECT_EQ((mode ? 1u : 0u) + (reserve ? 1u : 0u), records);
    EXPECT_LE(lines, 1u);

    std::vector<fake::page_range> pages;
    for (const fake::page_range &r : fw.live_pages())
        if (!initrd || r.address != initrd->initrd_start) pages.push_back(r);
    if (failed.service == svc::FreePages) {
        // The refused range stays; nothing else does.
        ASSERT_EQ(1u, pages.size());
        EXPECT_EQ(failed.args[1], pages[0].pages);
        EXPECT_EQ(failed.args[0], pages[0].address);
    } else {
        EXPECT_TRUE(pages.empty()) << pages.size() << " ranges stay";
    }
    EXPECT_TRUE(misuse(fw).empty()) << misuse(fw).front();
}

// What a hand-off leaves: the boot services gone, the kernel area and the tree buffer still
// allocated, the records the kernel is to find published, no misuse of the firmware.
void check_handed_off(const fake_firmware &fw) {
    EXPECT_TRUE(fw.exited());
    // Nothing the stub did after reading the map changed it: the firmware took the first key.
    EXPECT_EQ(1u, fw.count(svc::ExitBootServices)) << "a stale key";
    EXPECT_NE(nullptr, fw.find_table(ORVEK_EFI_PROCESSOR_MODE_GUID));
    EXPECT_NE(nullptr, exit_map(fw));
    EXPECT_FALSE(fw.live_pages().empty());
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

// Fails call n = 1, 2, ... of one run until a run with no call failed, which must reach the
// hand-off. Every other run either reaches it too (the failure was one the boot goes on after)
// or returns an error status with everything released.
// setup returns what must live as long as the run (protocol fakes).
void sweep(const std::function<std::shared_ptr<void>(fake_firmware &)> &setup,
           const std::function<outcome(fake_firmware &)> &run, const char *line) {
    unsigned handoffs = 0, failures = 0;
    for (unsigned n = 1; n < 600; n++) {
        reset_stub_globals();
        fake_firmware fw;
        const std::shared_ptr<void> fakes = setup(fw);
        fw.fail_global(n, injected_status);
        const outcome o = run(fw);
        const logged_call *failed = injected_call(fw);
        const logged_call none{};
        SCOPED_TRACE(failed ? "call " + std::to_string(n) + ": " + failed->service + " #" +
                                  std::to_string(failed->service_number)
                            : std::string("no call failed"));
        if (o.handed_off) {
            handoffs++;
            check_handed_off(fw);
        } else {
            failures++;
            EXPECT_TRUE(efi_is_error(o.status)) << "an error status";
            check_left_behind(fw, failed ? *failed : none, line);
        }
        if (!failed) {
            EXPECT_TRUE(o.handed_off) << "a run without a failure boots";
            // The whole road (a command line given) has its initial RAM disk to publish.
            if (line)
                EXPECT_NE(nullptr, fw.find_table(ORVEK_EFI_INITRD_MEDIA_GUID)) << fw.console_text();
            EXPECT_GT(n, 1u);
            EXPECT_GT(failures, 0u);
            reset_stub_globals();
            return;
        }
    }
    ADD_FAILURE() << "the sequence never ran without a failure";
}

}  // namespace

TEST_F(MainSequence, EveryFailingCallOfTheBody) {
    sweep([](fake_firmware &) { return std::shared_ptr<void>(); },
          [](fake_firmware &fw) { return run_body(fw); }, nullptr);
}

// The whole road with every optional source there: a graphics device, and a device tree and an
// initial RAM disk named on the command line and read from the image's volume.
TEST_F(MainSequence, EveryFailingCallOfTheWholeSequence) {
    static const char16_t options[] = u"root=/dev/vda dtb=board.dtb initrd=initrd.img";
    static const char line[] = "root=/dev/vda dtb=board.dtb initrd=initrd.img";
    std::vector<uint8_t> tree(512);
    ASSERT_EQ(0, fdt_create_empty_tree(tree.data(), int(tree.size())));
    struct fake_devices {
        fake::fake_graphics graphics{{fake::rgb_mode(1024, 768)}, 0};
        std::unique_ptr<fake::fake_file_systems> files;
    };
    sweep(
        [&](fake_firmware &fw) {
            single_range(fw);
            fw.set_load_options(options);
            auto f = std::make_shared<fake_devices>();
            f->graphics.install(fw);
            f->files = std::make_unique<fake::fake_file_systems>(fw);
            f->files->image_volume().add_file(u"board.dtb", tree);
            f->files->image_volume().add_file(u"initrd.img", fake::byte_pattern(7, 5000));
            return std::shared_ptr<void>(f);
        },
        [](fake_firmware &fw) { return run_entry(fw); }, line);
}

// ---- The dictionary's room, checked before the exit -----------------------------------------

namespace {

// The boot core's answer on the map before the exit, and what the firmware then sees: a boot that
// goes on to the hand-off, or a clean refusal with the boot services still there.
struct dictionary_room_case {
    const char *name;
    bool fits;
    bool handed_off;
    EFI_STATUS status;    // when not handed off
    const char *message;  // the console line it prints, or null
};

void PrintTo(const dictionary_room_case &c, std::ostream *out) { *out << c.name; }

class DictionaryRoom : public MainSequence,
                       public testing::WithParamInterface<dictionary_room_case> {
protected:
    void TearDown() override {
        fake::dictionary_check = fake::dictionary_check_record{};
        MainSequence::TearDown();
    }
};

const char *const no_room_line =
    "EFI stub: ERROR: No room for the XZ dictionary in the UEFI memory map\r\n";

}  // namespace

TEST_P(DictionaryRoom, IsJudgedOnTheCurrentMapBeforeTheExit) {
    const dictionary_room_case &c = GetParam();
    fake_firmware fw;
    const kernel_placement p = single_range(fw);
    fw.set_load_options(u"root=/dev/vda");
    fake::dictionary_check = fake::dictionary_check_record{};
    fake::dictionary_check.fits = c.fits;

    const outcome o = run_entry(fw);

    ASSERT_EQ(c.handed_off, o.handed_off);
    // Asked once, with a map as GetMemoryMap gives it (its own stride) and the kernel's
    // destination.
    const uint32_t stride = fake_firmware::default_descriptor_size;
    EXPECT_EQ(1u, fake::dictionary_check.calls);
    EXPECT_EQ(p.kernel_dest, fake::dictionary_check.kernel_dest);
    EXPECT_EQ(stride, fake::dictionary_check.descriptor_size);
    EXPECT_LE(2 * stride, fake::dictionary_check.map_size);
    EXPECT_EQ(0u, fake::dictionary_check.map_size % stride);
    // Room kept for the tree's buffer and the two map copies the device-tree step still makes.
    const uint32_t map_pages =
        (fake::dictionary_check.map_size + 32 * stride + 24 + 0xfff) & ~0xfffu;
    EXPECT_EQ(tree_buffer_size + 2 * map_pages, fake::dictionary_check.later_bytes);
    const std::string console = fw.console_text();
    if (c.message) {
        EXPECT_TRUE(contains(console, c.message)) << console;
    } else {
        EXPECT_FALSE(contains(console, "ERROR")) << console;
    }
    if (c.handed_off) return;
    EXPECT_EQ(c.status, o.status);
    // Refused while the firmware can still boot something else: no exit was tried, no tree
    // built, and the kernel's area went back with everything else.
    EXPECT_EQ(0u, fw.count(svc::ExitBootServices));
    EXPECT_FALSE(contains(console, "Exiting boot services")) << console;
    EXPECT_TRUE(fw.live_pages().empty());
    EXPECT_EQ(nullptr, exit_map(fw));
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

INSTANTIATE_TEST_SUITE_P(Cases, DictionaryRoom,
                         testing::Values(
                             // name, the boot core's answer, handed off, status, message
                             dictionary_room_case{"RoomGoesOnToTheExit", true, true, EFI_SUCCESS,
                                                  nullptr},
                             dictionary_room_case{"NoRoomIsALoadErrorBeforeTheExit", false, false,
                                                  EFI_LOAD_ERROR, no_room_line}),
                         [](const testing::TestParamInfo<dictionary_room_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- Payload framing before the exit -------------------------------------------------------

// A payload the boot core would refuse after the exit from boot services is refused before
// anything else is published: the firmware gets EFI_LOAD_ERROR back while it can still boot
// something else, with the kernel area released and only the processor-mode record left.
struct payload_case {
    const char *name;
    int framing;          // what the boot core's framing check reports
    const char *message;  // null: the boot goes on to the hand-off
};

void PrintTo(const payload_case &c, std::ostream *out) { *out << c.name; }

class PayloadFraming : public MainSequence, public testing::WithParamInterface<payload_case> {
protected:
    void SetUp() override {
        MainSequence::SetUp();
        fake::payload_framing = 0;
        fake::payload_framing_checks = 0;
    }
    void TearDown() override {
        fake::payload_framing = 0;
        MainSequence::TearDown();
    }
};

TEST_P(PayloadFraming, RefusedBeforeTheExitFromBootServices) {
    const payload_case &c = GetParam();
    fake_firmware fw;
    single_range(fw);
    fw.set_load_options(u"root=/dev/vda");
    fake::fake_graphics output({fake::rgb_mode(1024, 768)}, 0);
    output.install(fw);
    fake::payload_framing = c.framing;

    const outcome o = run_entry(fw);

    EXPECT_EQ(1u, fake::payload_framing_checks);
    const std::string console = fw.console_text();
    if (!c.message) {
        EXPECT_TRUE(o.handed_off);
        EXPECT_FALSE(contains(console, "payload")) << console;
        return;
    }
    ASSERT_FALSE(o.handed_off);
    EXPECT_EQ(EFI_LOAD_ERROR, o.status);
    EXPECT_TRUE(contains(console, std::string("EFI stub: ERROR: ") + c.message + "\r\n"))
        << console;
    EXPECT_EQ(0u, fw.count(svc::ExitBootServices));
    EXPECT_EQ(0u, fw.count(svc::LocateHandle)) << "no graphics step";
    EXPECT_EQ(1u, fw.table_count()) << "only the processor-mode record";
    EXPECT_NE(nullptr, fw.find_table(ORVEK_EFI_PROCESSOR_MODE_GUID));
    EXPECT_TRUE(fw.live_pages().empty());
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PayloadFraming,
    testing::Values(payload_case{"Sound", 0, nullptr},
                    payload_case{"Corrupt", 1, "Kernel payload is corrupt"},
                    payload_case{"Unsupported", 2,
                                 "Kernel payload uses XZ settings the decoder does not support"}),
    [](const testing::TestParamInfo<payload_case> &info) { return std::string(info.param.name); });

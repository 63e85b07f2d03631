// The device-tree update and hand-off against the fake firmware: the source tree chosen, what
// the kernel's tree holds (and loses), the memory-map values the exit fills in place, the
// virtual map, and every failure's messages, status and release.
#include "device_tree.h"

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libfdt.h>

#include "command_line.h"
#include "efi.h"
#include "efi_calls.h"
#include "exit_boot_services.h"
#include "fake_boot_core.h"
#include "fake_cpu_registers.h"
#include "fake_file_system.h"
#include "fake_firmware.h"
#include "memory.h"
#include "processor_checks.h"
#include "stub_state.h"

using fake::fake_firmware;
namespace svc = fake::svc;

namespace {

constexpr uint32_t mib = 1024 * 1024;
constexpr uint32_t kernel_dest = 0x12348000;
constexpr EFI_STATUS injected = EFI_DEVICE_ERROR;

const std::string prefix = "EFI stub: ";
const std::string generating = prefix + "Generating empty DTB\r\n";
const std::string from_table = prefix + "Using DTB from configuration table\r\n";
const std::string exiting = prefix + "Exiting boot services...\r\n";
const std::string failed_update = prefix + "ERROR: Failed to update FDT and exit boot services\r\n";
const std::string cannot_construct = prefix + "ERROR: Unable to construct new device tree.\r\n";

// Two runtime regions among ordinary ones.
void standard_map(fake_firmware &fw) {
    const uint32_t base = fw.arena_base();
    fw.set_memory_map({
        {EfiBootServicesCode, base, 16},
        {EfiRuntimeServicesCode, base + 0x10000, 16, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {EfiConventionalMemory, base + 2 * mib, 64 * mib / 4096},
        {EfiRuntimeServicesData, base + 80 * mib, 512, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
    });
}

// The processor-mode record exists whenever this step runs: the processor check made it.
void reset(processor_mode_record *record) {
    fake_cpu::reset();
    if (record) *record = processor_mode_record{};
    processor_mode_ptr = record;
    no_vamap_flag = 0;
    stub_log_level = default_stub_log_level;
}

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

uint32_t be32(const void *p) { return load_be32(p); }

// A tree the firmware might publish: reservations, "/chosen" with a bootargs and another
// property, and a node the stub must leave alone (whose "compatible" tells trees apart).
std::vector<uint8_t> firmware_tree(uint32_t size = 4096, const char *uart = "arm,pl011") {
    std::vector<uint8_t> t(size);
    void *fdt = t.data();
    EXPECT_EQ(fdt_create(fdt, int(size)), 0);
    fdt_add_reservemap_entry(fdt, 0x40000000, 0x1000);
    fdt_add_reservemap_entry(fdt, 0x48000000, 0x2000);
    fdt_finish_reservemap(fdt);
    fdt_begin_node(fdt, "");
    fdt_property_u32(fdt, "#address-cells", 1);
    fdt_begin_node(fdt, "chosen");
    fdt_property_string(fdt, "bootargs", "firmware args");
    fdt_property_string(fdt, "stdout-path", "/uart");
    fdt_end_node(fdt);
    fdt_begin_node(fdt, "uart");
    fdt_property_string(fdt, "compatible", uart);
    fdt_end_node(fdt);
    fdt_end_node(fdt);
    EXPECT_EQ(fdt_finish(fdt), 0);
    return t;
}

std::vector<uint8_t> property(const std::vector<uint8_t> &tree, const char *path,
                              const char *name) {
    const int node = fdt_path_offset(tree.data(), path);
    if (node < 0) return {};
    int length = 0;
    const void *value = fdt_getprop(tree.data(), node, name, &length);
    if (!value) return {};
    const uint8_t *b = static_cast<const uint8_t *>(value);
    return std::vector<uint8_t>(b, b + length);
}

std::vector<uint8_t> bytes_of(const std::string &text) {
    std::vector<uint8_t> v(text.begin(), text.end());
    v.push_back(0);
    return v;
}

class DeviceTree : public testing::Test {
protected:
    void SetUp() override {
        reset(&record_);
        standard_map(fw_);
    }
    void TearDown() override { reset(nullptr); }

    // Runs the step; true when it reached the hand-off.
    bool run(const char *line, EFI_STATUS *status) {
        return fake::run_until_handoff(
            [&] {
                return build_tree_and_hand_off(fw_.image_handle(), &fw_.loaded_image(), kernel_dest,
                                               line);
            },
            status);
    }
    std::vector<uint8_t> handed_tree() const { return fake::last_handoff.tree_bytes; }

    // The exit memory map that the kernel's tree points at.
    memory_map_snapshot *exit_map() {
        return static_cast<memory_map_snapshot *>(fw_.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
    }
    std::vector<EFI_MEMORY_DESCRIPTOR> runtime_descriptors() {
        std::vector<EFI_MEMORY_DESCRIPTOR> out;
        memory_map_snapshot *m = exit_map();
        for (UINTN off = 0; m && off < m->memory_map_size; off += m->descriptor_size) {
            EFI_MEMORY_DESCRIPTOR d;
            memcpy(&d, reinterpret_cast<uint8_t *>(m->descriptors()) + off, sizeof d);
            if (d.Attribute & EFI_MEMORY_RUNTIME) out.push_back(d);
        }
        return out;
    }

    processor_mode_record record_{};
    fake_firmware fw_;
};

TEST_F(DeviceTree, EmptyTreeCarriesTheChosenPropertiesAndTheFinalMemoryMap) {
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_TRUE(run("console=ttyAMA0 dtb", &status)) << fw_.console_text();
    const auto tree = handed_tree();
    ASSERT_EQ(fdt_check_header(tree.data()), 0);
    EXPECT_EQ(fake::last_handoff.kernel_dest, kernel_dest);
    // The packed size, in a 2 MiB page-aligned buffer the kernel keeps.
    EXPECT_EQ(fake::last_handoff.tree_size, be32(tree.data() + 4));
    EXPECT_LT(fake::last_handoff.tree_size, 4096u);
    EXPECT_EQ(fake::last_handoff.tree % 4096, 0u);
    bool buffer_kept = false;
    for (const auto &r : fw_.live_pages())
        buffer_kept |=
            r.address == fake::last_handoff.tree && r.pages == 512 && r.type == EfiLoaderData;
    EXPECT_TRUE(buffer_kept);

    EXPECT_EQ(property(tree, "/", "#address-cells"), (std::vector<uint8_t>{0, 0, 0, 2}));
    EXPECT_EQ(property(tree, "/", "#size-cells"), (std::vector<uint8_t>{0, 0, 0, 2}));
    EXPECT_EQ(property(tree, "/chosen", "bootargs"), bytes_of("console=ttyAMA0 dtb"));
    const uint32_t table = uint32_t(uintptr_t(fw_.system_table()));
    EXPECT_EQ(property(tree, "/chosen", "orvek,uefi-system-table"),
              (std::vector<uint8_t>{0, 0, 0, 0, uint8_t(table >> 24), uint8_t(table >> 16),
                                    uint8_t(table >> 8), uint8_t(table)}));
    memory_map_snapshot *m = exit_map();
    ASSERT_NE(m, nullptr);
    const auto start = property(tree, "/chosen", "orvek,uefi-mmap-start");
    ASSERT_EQ(start.size(), 8u);
    EXPECT_EQ(be32(start.data()), 0u);
    EXPECT_EQ(be32(start.data() + 4), uint32_t(uintptr_t(m)) + 24);
    EXPECT_EQ(be32(property(tree, "/chosen", "orvek,uefi-mmap-size").data()), m->memory_map_size);
    EXPECT_EQ(be32(property(tree, "/chosen", "orvek,uefi-mmap-desc-size").data()),
              m->descriptor_size);
    EXPECT_EQ(be32(property(tree, "/chosen", "orvek,uefi-mmap-desc-ver").data()),
              m->descriptor_version);
    EXPECT_EQ(fdt_num_mem_rsv(tree.data()), 0);

    // The firmware switched to the virtual map the exit built: both runtime regions.
    ASSERT_TRUE(fw_.exited());
    EXPECT_EQ(fw_.count(svc::SetVirtualAddressMap), 1u);
    ASSERT_EQ(fw_.virtual_map().size(), 2u);
    EXPECT_EQ(fw_.virtual_map()[0].VirtualStart, runtime_virtual_base);
    for (const auto &d : runtime_descriptors()) EXPECT_GE(d.VirtualStart, runtime_virtual_base);

    const std::string text = fw_.console_text();
    EXPECT_TRUE(contains(text, generating + exiting)) << text;
    EXPECT_EQ(record_.psr_at_handoff, fake_cpu::registers.cpsr);
    EXPECT_EQ(record_.control_at_handoff, fake_cpu::registers.sctlr);
    EXPECT_TRUE(fw_.errors().empty()) << fw_.errors()[0];
}

TEST_F(DeviceTree, FirmwareTreeKeepsItsNodesAndLosesItsReservations) {
    auto source = firmware_tree();
    fw_.install_table(EFI_DTB_TABLE_GUID, source.data());
    EFI_STATUS status = EFI_SUCCESS;
    // An empty command line writes no bootargs: the firmware's reaches the kernel.
    ASSERT_TRUE(run("", &status)) << fw_.console_text();
    const auto tree = handed_tree();
    EXPECT_EQ(fdt_num_mem_rsv(tree.data()), 0);
    EXPECT_EQ(property(tree, "/chosen", "bootargs"), bytes_of("firmware args"));
    EXPECT_EQ(property(tree, "/chosen", "stdout-path"), bytes_of("/uart"));
    EXPECT_EQ(property(tree, "/uart", "compatible"), bytes_of("arm,pl011"));
    // Cell counts only go into a tree made empty.
    EXPECT_EQ(property(tree, "/", "#address-cells"), (std::vector<uint8_t>{0, 0, 0, 1}));
    EXPECT_TRUE(property(tree, "/", "#size-cells").empty());
    EXPECT_EQ(property(tree, "/chosen", "orvek,uefi-mmap-size").size(), 4u);
    EXPECT_TRUE(contains(fw_.console_text(), from_table + exiting));
    // The firmware's tree is not touched.
    EXPECT_EQ(fdt_num_mem_rsv(source.data()), 2);
}

TEST_F(DeviceTree, CommandLineReplacesTheFirmwaresBootargs) {
    auto source = firmware_tree();
    fw_.install_table(EFI_DTB_TABLE_GUID, source.data());
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_TRUE(run("root=/dev/vda", &status));
    EXPECT_EQ(property(handed_tree(), "/chosen", "bootargs"), bytes_of("root=/dev/vda"));
}

TEST_F(DeviceTree, FirmwareTreeWithBadHeaderGivesAnEmptyTree) {
    std::vector<uint8_t> junk(256, 0x5a);
    fw_.install_table(EFI_DTB_TABLE_GUID, junk.data());
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_TRUE(run("x", &status));
    EXPECT_TRUE(contains(fw_.console_text(),
                         prefix +
                             "ERROR: Invalid header detected on UEFI supplied FDT, ignoring "
                             "...\r\n" +
                             generating));
    EXPECT_EQ(property(handed_tree(), "/", "#size-cells"), (std::vector<uint8_t>{0, 0, 0, 2}));
}

TEST_F(DeviceTree, SecureBootIgnoresDtbOptions) {
    fw_.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
    fw_.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
    fw_.set_load_options(u"nodtb=1");
    auto source = firmware_tree();
    fw_.install_table(EFI_DTB_TABLE_GUID, source.data());
    EFI_STATUS status = EFI_SUCCESS;
    // A plain substring search: "nodtb=1" draws the message too.
    ASSERT_TRUE(run("nodtb=1", &status));
    EXPECT_TRUE(contains(fw_.console_text(),
                         prefix + "ERROR: Ignoring DTB from command line.\r\n" + from_table));
    // No file was looked for.
    EXPECT_EQ(fw_.count(svc::LocateProtocol), 0u);
}

TEST_F(DeviceTree, NoVirtualMapLeavesRuntimeRegionsIdentityMapped) {
    no_vamap_flag = 1;
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_TRUE(run("a", &status));
    EXPECT_EQ(fw_.count(svc::SetVirtualAddressMap), 0u);
    // Only the exit's own snapshot reads the map: no probe for a virtual-map buffer.
    EXPECT_EQ(fw_.count(svc::GetMemoryMap), 2u);
    const auto runtime = runtime_descriptors();
    ASSERT_EQ(runtime.size(), 2u);
    for (const auto &d : runtime) EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
}

TEST_F(DeviceTree, RefusedVirtualMapMarksRuntimeRegionsUnmapped) {
    fw_.fail(svc::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_TRUE(run("a", &status));
    const auto runtime = runtime_descriptors();
    ASSERT_EQ(runtime.size(), 2u);
    for (const auto &d : runtime) EXPECT_EQ(d.VirtualStart, ~UINT64(0));
    // Nothing printed after the exit.
    const std::string text = fw_.console_text();
    EXPECT_EQ(text.substr(text.size() - exiting.size()), exiting);
}

TEST_F(DeviceTree, SourceTooLargeForTheBufferFails) {
    // A valid tree whose blocks alone exceed 2 MiB: a property of 2 MiB.
    std::vector<uint8_t> big(3 * mib);
    void *fdt = big.data();
    ASSERT_EQ(fdt_create(fdt, int(big.size())), 0);
    fdt_finish_reservemap(fdt);
    fdt_begin_node(fdt, "");
    std::vector<uint8_t> blob(2 * mib);
    fdt_property(fdt, "blob", blob.data(), int(blob.size()));
    fdt_end_node(fdt);
    ASSERT_EQ(fdt_finish(fdt), 0);
    fw_.install_table(EFI_DTB_TABLE_GUID, fdt);
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_FALSE(run("a", &status));
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    EXPECT_TRUE(contains(fw_.console_text(), exiting + cannot_construct + failed_update));
    EXPECT_TRUE(fw_.nothing_live());
    EXPECT_FALSE(fw_.exited());
}

TEST_F(DeviceTree, FailureLeavesTheFirmwaresTreeAlone) {
    auto source = firmware_tree();
    fw_.install_table(EFI_DTB_TABLE_GUID, source.data());
    fw_.fail(svc::ExitBootServices, 1, injected, fake_firmware::forever);
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_FALSE(run("a", &status));
    EXPECT_EQ(status, EFI_LOAD_ERROR);
    // Only the 2 MiB buffer was given back; the firmware's tree is not the stub's to free.
    const auto frees = fw_.calls_of(svc::FreePages);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].args[1], 512u);
    // A refused exit leaves the boot services usable on the firmwares this runs on; the clean-up
    // uses them as a failed boot must. Nothing else is amiss (a free of the firmware's tree
    // would show as a free of memory never handed out).
    for (const auto &e : fw_.errors())
        EXPECT_NE(e.find("after a failed ExitBootServices"), std::string::npos) << e;
    EXPECT_EQ(fdt_check_header(source.data()), 0);
}

// Secure boot off: a tree named by "dtb=" wins over the firmware's, and a file that does not
// hold a whole tree fails the boot with the file's pages given back. An option that loads no
// bytes falls back to the firmware's tree.
struct dtb_file_case {
    const char *name;
    std::u16string options;
    std::vector<uint8_t> file;          // board.dtb on the image's volume
    std::vector<std::string> messages;  // in order, each with the prefix
    bool handed_off;
};

void PrintTo(const dtb_file_case &c, std::ostream *out) { *out << c.name; }

std::vector<uint8_t> packed_file_tree() {
    std::vector<uint8_t> t = firmware_tree(4096, "file,uart");
    t.resize(be32(t.data() + 4));
    return t;
}

std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t less) {
    bytes.resize(bytes.size() - less);
    return bytes;
}

class DtbFile : public DeviceTree, public testing::WithParamInterface<dtb_file_case> {};

TEST_P(DtbFile, SourceMessagesAndRelease) {
    const dtb_file_case &c = GetParam();
    fake::fake_file_systems files(fw_);
    files.image_volume().add_file(u"board.dtb", c.file);
    files.image_volume().add_file(u"empty.dtb", {});
    fw_.set_load_options(c.options);
    fw_.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
    auto firmware = firmware_tree();
    fw_.install_table(EFI_DTB_TABLE_GUID, firmware.data());

    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_EQ(c.handed_off, run("root=/dev/vda", &status)) << fw_.console_text();

    std::string expected;
    for (const auto &m : c.messages) expected += prefix + m + "\r\n";
    const std::string text = fw_.console_text();
    EXPECT_TRUE(contains(text, expected)) << text;
    EXPECT_EQ(files.open_handles(), 0u);
    EXPECT_TRUE(fw_.errors().empty()) << fw_.errors().front();
    EXPECT_EQ(fdt_num_mem_rsv(firmware.data()), 2) << "the firmware's tree is not touched";
    if (!c.handed_off) {
        EXPECT_EQ(status, EFI_LOAD_ERROR);
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), expected.size())), expected);
        // The file's pages, the 2 MiB buffer and the pool are all given back.
        EXPECT_TRUE(fw_.nothing_live()) << fw_.live_pages().size() << " page ranges stay";
        return;
    }
    const auto tree = handed_tree();
    const bool from_file = c.messages[0] == "Using DTB from command line";
    EXPECT_EQ(property(tree, "/uart", "compatible"),
              bytes_of(from_file ? "file,uart" : "arm,pl011"));
    EXPECT_EQ(property(tree, "/chosen", "bootargs"), bytes_of("root=/dev/vda"));
    EXPECT_EQ(fdt_num_mem_rsv(tree.data()), 0);
    // After the hand-off nothing is freed: a file's pages stay with the tree buffer.
    EXPECT_EQ(fw_.live_pages().size(), from_file ? 2u : 1u);
    EXPECT_EQ(fw_.count(svc::FreePages), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DtbFile,
    testing::Values(dtb_file_case{"FileWinsOverTheTable",
                                  u"dtb=board.dtb",
                                  packed_file_tree(),
                                  {"Using DTB from command line", "Exiting boot services..."},
                                  true},
                    dtb_file_case{"TruncatedFile",
                                  u"dtb=board.dtb",
                                  cut(packed_file_tree(), 1),
                                  {"Using DTB from command line", "Exiting boot services...",
                                   "ERROR: Truncated device tree! foo!",
                                   "ERROR: Unable to construct new device tree.",
                                   "ERROR: Failed to update FDT and exit boot services"},
                                  false},
                    dtb_file_case{"BadHeader",
                                  u"dtb=board.dtb",
                                  std::vector<uint8_t>(256, 0x5a),
                                  {"Using DTB from command line", "Exiting boot services...",
                                   "ERROR: Device Tree header not valid!",
                                   "ERROR: Unable to construct new device tree.",
                                   "ERROR: Failed to update FDT and exit boot services"},
                                  false},
                    dtb_file_case{
                        "EmptyFileFallsBackToTheTable",
                        u"dtb=empty.dtb",
                        packed_file_tree(),
                        {"Using DTB from configuration table", "Exiting boot services..."},
                        true},
                    dtb_file_case{"MissingFile",
                                  u"dtb=absent.dtb",
                                  packed_file_tree(),
                                  {"ERROR: Failed to open file: absent.dtb",
                                   "ERROR: Failed to load device tree!",
                                   "ERROR: Failed to update FDT and exit boot services"},
                                  false}),
    [](const testing::TestParamInfo<dtb_file_case> &info) { return std::string(info.param.name); });

// Each failure: where it is injected, the messages between "Exiting" (or the start) and the
// last one, and the status returned.
struct failure_case {
    const char *name;
    const char *service;
    unsigned nth;
    std::vector<std::string> messages;  // in order, each with the prefix
    EFI_STATUS status;
};

class DeviceTreeFailure : public DeviceTree, public testing::WithParamInterface<failure_case> {};

TEST_P(DeviceTreeFailure, ReportsReleasesAndReturns) {
    const failure_case &c = GetParam();
    fw_.fail(c.service, c.nth, injected, fake_firmware::forever);
    EFI_STATUS status = EFI_SUCCESS;
    ASSERT_FALSE(run("a", &status));
    EXPECT_EQ(status, c.status);
    std::string expected;
    for (const auto &m : c.messages) expected += prefix + m + "\r\n";
    const std::string text = fw_.console_text();
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), expected.size())), expected) << text;
    // What the exit leaves published when it fails after ExitBootServices was called is its
    // own (and stays); everything else is released.
    for (const auto &p : fw_.live_pool())
        EXPECT_EQ(p.address, uint32_t(uintptr_t(exit_map()))) << c.name;
    EXPECT_TRUE(fw_.live_pages().empty()) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTreeFailure,
    testing::Values(failure_case{"MapProbe",
                                 svc::GetMemoryMap,
                                 1,
                                 {"ERROR: Unable to retrieve UEFI memory map.",
                                  "ERROR: Failed to update FDT and exit boot services"},
                                 EFI_LOAD_ERROR},
                    failure_case{"MapBuffer",
                                 svc::AllocatePool,
                                 1,
                                 {"ERROR: Unable to retrieve UEFI memory map.",
                                  "ERROR: Failed to update FDT and exit boot services"},
                                 injected},
                    failure_case{"TreeBuffer",
                                 svc::AllocatePages,
                                 1,
                                 {"Exiting boot services...",
                                  "ERROR: Unable to allocate memory for new device tree.",
                                  "ERROR: Failed to update FDT and exit boot services"},
                                 EFI_LOAD_ERROR},
                    failure_case{"Exit",
                                 svc::ExitBootServices,
                                 1,
                                 {"Exiting boot services...", "ERROR: Exit boot services failed.",
                                  "ERROR: Failed to update FDT and exit boot services"},
                                 EFI_LOAD_ERROR}),
    [](const testing::TestParamInfo<failure_case> &info) { return std::string(info.param.name); });

// Every firmware call of the step failed in turn: the run either reaches the hand-off or
// returns a failure, never both, and a returned failure leaves nothing of the step behind but
// an exit map that ExitBootServices had already seen.
TEST(DeviceTreeSweep, EitherHandsOffOrReleases) {
    processor_mode_record record{};
    unsigned calls = 0;
    for (unsigned n = 0; n == 0 || n <= calls; n++) {
        SCOPED_TRACE("failing call " + std::to_string(n));
        fake_firmware fw;
        standard_map(fw);
        reset(&record);
        if (n > 0) fw.fail_global(n, injected);
        EFI_STATUS s = EFI_SUCCESS;
        const bool handed_off = fake::run_until_handoff(
            [&] {
                return build_tree_and_hand_off(fw.image_handle(), &fw.loaded_image(), kernel_dest,
                                               "a");
            },
            &s);
        if (n == 0) {
            ASSERT_TRUE(handed_off);
            calls = fw.total_calls();
            ASSERT_GT(calls, 5u);
            continue;
        }
        if (handed_off) {
            EXPECT_TRUE(fw.exited());
            continue;
        }
        EXPECT_TRUE(efi::failed(s)) << s;
        EXPECT_TRUE(fw.live_pages().empty());
        const void *exit_snapshot = fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID);
        for (const auto &p : fw.live_pool())
            EXPECT_EQ(p.address, uint32_t(uintptr_t(exit_snapshot)));
    }
    reset(nullptr);
}

// ---- A final map whose stride is 0 ---------------------------------------------------------

// The firmware's GetMemoryMap, with the descriptor size it reports replaced by 0: on every call
// (the probes too), or only when it hands out a filled map.
EFI_STATUS (*real_get_memory_map)(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
bool zero_stride_on_probes = false;

EFI_STATUS get_memory_map_zero_stride(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                      UINTN *descriptor_size, UINT32 *version) {
    const EFI_STATUS status = real_get_memory_map(size, map, key, descriptor_size, version);
    if (descriptor_size && (zero_stride_on_probes || (map && status == EFI_SUCCESS)))
        *descriptor_size = 0;
    return status;
}

struct zero_stride_case {
    const char *name;
    bool on_probes;
    bool refuse_virtual_map;  // injected; a zero stride throughout is refused by the firmware
};
void PrintTo(const zero_stride_case &c, std::ostream *out) { *out << c.name; }

class DeviceTreeZeroStride : public DeviceTree,
                             public testing::WithParamInterface<zero_stride_case> {};

// A map of descriptors whose stride is 0 is walked by nothing after the exit: the step reaches
// the hand-off instead of looping over the first descriptor for ever.
TEST_P(DeviceTreeZeroStride, HandsOffWithoutWalkingTheMap) {
    const zero_stride_case &c = GetParam();
    EFI_BOOT_SERVICES *bs = fw_.system_table()->BootServices;
    real_get_memory_map = bs->GetMemoryMap;
    bs->GetMemoryMap = get_memory_map_zero_stride;
    zero_stride_on_probes = c.on_probes;
    if (c.refuse_virtual_map) fw_.fail(svc::SetVirtualAddressMap, 1, EFI_UNSUPPORTED);
    EXPECT_EXIT(
        {
            alarm(10);  // a walk that never ends fails instead of hanging
            EFI_STATUS status = EFI_SUCCESS;
            const bool handed_off = run("a", &status);
            memory_map_snapshot *map = exit_map();
            const bool walked_nothing = map && map->descriptor_size == 0 &&
                                        map->memory_map_size > 0 &&
                                        fw_.count(svc::SetVirtualAddressMap) == 1;
            _exit(handed_off && walked_nothing ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTreeZeroStride,
    testing::Values(zero_stride_case{"ThroughoutRefusedByTheFirmware", true, false},
                    zero_stride_case{"FinalMapOnlyVirtualMapRefused", false, true}),
    [](const testing::TestParamInfo<zero_stride_case> &info) {
        return std::string(info.param.name);
    });

}  // namespace

// The exit from boot services and the runtime virtual map: the retry on a stale key, what each
// failure leaves behind, the callback's tree properties and its bound on the virtual map, the
// virtual address layout, and the virtual-map buffer.
#include "exit_boot_services.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <libfdt.h>

#include "command_line.h"
#include "fake_firmware.h"
#include "fake_pci_io.h"
#include "memory.h"
#include "orvek_guids.h"

using fake::fake_firmware;
using fake::logged_call;
using fake::map_region;
namespace svc = fake::svc;

namespace {

constexpr uint64_t kib = 1024, mib = 1024 * kib, gib = 1024 * mib;
constexpr uint64_t virtual_base = runtime_virtual_base;
constexpr UINTN stride = fake_firmware::default_descriptor_size;
constexpr uint64_t runtime_wb = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

uint32_t address(const void *p) { return uint32_t(uintptr_t(p)); }

// The option flags are process globals; every test starts and ends with them clear.
class ExitTest : public testing::Test {
protected:
    void SetUp() override { no_vamap_flag = pci_dma_off_flag = 0; }
    void TearDown() override { no_vamap_flag = pci_dma_off_flag = 0; }
};

// ---- Trees ---------------------------------------------------------------------------------

const char *const mmap_names[4] = {"orvek,uefi-mmap-start", "orvek,uefi-mmap-size",
                                   "orvek,uefi-mmap-desc-size", "orvek,uefi-mmap-desc-ver"};

// A packed tree with the placeholders the device-tree step writes under "/chosen". lengths[i]
// replaces the length of property i; -1 leaves it out. Without chosen there is no "/chosen".
std::vector<uint8_t> make_tree(bool chosen = true, std::vector<int> lengths = {8, 4, 4, 4}) {
    std::vector<uint8_t> tree(4096);
    EXPECT_EQ(0, fdt_create_empty_tree(tree.data(), int(tree.size())));
    if (chosen) {
        const int node = fdt_add_subnode(tree.data(), 0, "chosen");
        EXPECT_GE(node, 0);
        const uint8_t system_table[8] = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
        EXPECT_EQ(0, fdt_setprop(tree.data(), node, "orvek,uefi-system-table", system_table, 8));
        const std::vector<uint8_t> ones(16, 0xff);
        for (int i = 0; i < 4; i++) {
            if (lengths[i] >= 0) {
                EXPECT_EQ(0,
                          fdt_setprop(tree.data(), node, mmap_names[i], ones.data(), lengths[i]));
            }
        }
    }
    EXPECT_EQ(0, fdt_pack(tree.data()));
    return tree;
}

std::vector<uint8_t> property(const std::vector<uint8_t> &tree, const char *name) {
    const int node = fdt_path_offset(tree.data(), "/chosen");
    if (node < 0) return {};
    int length = 0;
    const void *value = fdt_getprop(tree.data(), node, name, &length);
    if (!value) return {};
    const uint8_t *bytes = static_cast<const uint8_t *>(value);
    return std::vector<uint8_t>(bytes, bytes + length);
}

std::vector<uint8_t> be32(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

std::vector<uint8_t> start_value(const memory_map_snapshot *snapshot) {
    std::vector<uint8_t> out = {0, 0, 0, 0};
    for (uint8_t b : be32(address(snapshot) + 24)) out.push_back(b);
    return out;
}

// The four mmap properties as the kernel must find them for this snapshot.
void expect_properties_describe(const std::vector<uint8_t> &tree,
                                const memory_map_snapshot *snapshot) {
    EXPECT_EQ(start_value(snapshot), property(tree, mmap_names[0]));
    EXPECT_EQ(be32(snapshot->memory_map_size), property(tree, mmap_names[1]));
    EXPECT_EQ(be32(snapshot->descriptor_size), property(tree, mmap_names[2]));
    EXPECT_EQ(be32(snapshot->descriptor_version), property(tree, mmap_names[3]));
}

// ---- Maps ----------------------------------------------------------------------------------

map_region runtime(UINT32 type, uint64_t start, uint64_t pages) {
    return {type, start, pages, runtime_wb};
}

// Runtime regions that meet each layout rule in turn, in map order, with their expected
// VirtualStart: a region within a 64 KiB frame, one that lies below its predecessor, a large
// 2 MiB-aligned one, a 2 MiB-aligned one too small to keep that alignment, and one that starts
// inside a frame.
struct runtime_placement {
    uint64_t start, pages, virtual_start;
};
const std::vector<runtime_placement> runtime_layout = {
    {3 * gib - 1 * mib, 256, virtual_base},
    {3 * gib - 2 * mib + 72 * kib, 3, virtual_base + 1 * mib + 8 * kib},
    {2 * gib, 1024, virtual_base + 2 * mib},
    {2 * gib + 512 * mib, 256, virtual_base + 6 * mib},
    {2 * gib + 512 * mib - 1 * mib + 60 * kib, 16, virtual_base + 7 * mib + 60 * kib},
};

// A firmware map: boot-services code, free memory, then the layout's runtime regions
// with an MMIO range (not runtime) between two of them.
void standard_map(fake_firmware &fw) {
    std::vector<map_region> regions = {{EfiBootServicesCode, fw.arena_base(), 16},
                                       {EfiConventionalMemory, fw.arena_base() + 64 * kib, 4096}};
    for (size_t i = 0; i < runtime_layout.size(); i++) {
        const UINT32 type = i % 2 ? EfiRuntimeServicesData : EfiRuntimeServicesCode;
        regions.push_back(runtime(type, runtime_layout[i].start, runtime_layout[i].pages));
        if (i == 2) regions.push_back({EfiMemoryMappedIO, 0xf0000000, 16, EFI_MEMORY_UC});
    }
    fw.set_memory_map(regions);
}
constexpr uint32_t standard_runtime = 5;
constexpr uint32_t standard_count = 8;

// ---- The exit ------------------------------------------------------------------------------

// Wraps the real callback to count its runs and, when asked, to fail one of them.
struct harness {
    exit_context ctx{};
    std::vector<uint8_t> tree;
    std::vector<uint8_t> virtual_map;
    unsigned runs = 0;
    unsigned fail_run = 0;
    EFI_STATUS fail_status = EFI_ABORTED;
    std::vector<uint32_t> counts;  // virtual_map_count after each run

    explicit harness(std::vector<uint8_t> t = make_tree(), uint32_t capacity = 64 * stride)
        : tree(std::move(t)), virtual_map(capacity) {
        ctx.virtual_map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(virtual_map.data());
        ctx.virtual_map_capacity = capacity;
        ctx.tree_address = tree.data();
        ctx.virtual_map_count = 77;  // stale from an earlier run: must be reset
    }

    static EFI_STATUS callback(memory_map_snapshot *snapshot, void *context) {
        harness *h = static_cast<harness *>(context);
        h->runs++;
        EFI_STATUS status =
            h->runs == h->fail_run ? h->fail_status : on_final_memory_map(snapshot, &h->ctx);
        h->counts.push_back(h->ctx.virtual_map_count);
        return status;
    }

    EFI_STATUS leave(fake_firmware &fw) {
        return leave_boot_services(fw.image_handle(), this, &harness::callback);
    }

    const EFI_MEMORY_DESCRIPTOR *copy(uint32_t i) const {
        return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(virtual_map.data() + i * stride);
    }
};

// The snapshot is published, still allocated, and what the context points at.
void expect_snapshot_stays(const fake_firmware &fw, const harness &h) {
    ASSERT_NE(nullptr, h.ctx.map_snapshot);
    EXPECT_EQ(h.ctx.map_snapshot, fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
    EXPECT_TRUE(fw.pool_is_live(h.ctx.map_snapshot));
    ASSERT_EQ(1u, fw.live_pool().size());
    EXPECT_EQ(EfiACPIReclaimMemory, fw.live_pool()[0].type);
}

// Every runtime descriptor of the snapshot is in the virtual map, whole, in map order, and the
// first one starts the layout at the base again.
void expect_virtual_map_matches(const harness &h) {
    const memory_map_snapshot *s = h.ctx.map_snapshot;
    uint32_t n = 0;
    for (UINTN off = 0; off < s->memory_map_size; off += s->descriptor_size) {
        const auto *d = reinterpret_cast<const uint8_t *>(s) + 24 + off;
        if (!(reinterpret_cast<const EFI_MEMORY_DESCRIPTOR *>(d)->Attribute & EFI_MEMORY_RUNTIME))
            continue;
        ASSERT_LT(n, h.ctx.virtual_map_count);
        EXPECT_EQ(0, memcmp(d, h.copy(n), s->descriptor_size)) << "copy " << n;
        n++;
    }
    EXPECT_EQ(n, h.ctx.virtual_map_count);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(virtual_base + (h.copy(0)->PhysicalStart & 0xffff), h.copy(0)->VirtualStart);
}

TEST_F(ExitTest, FirstKeyAccepted) {
    fake_firmware fw;
    standard_map(fw);
    harness h;

    EXPECT_EQ(EFI_SUCCESS, h.leave(fw));

    EXPECT_TRUE(fw.exited());
    EXPECT_EQ(1u, h.runs);
    EXPECT_EQ(2u, fw.count(svc::GetMemoryMap)) << "the snapshot's probe and read only";
    EXPECT_EQ(1u, fw.count(svc::ExitBootServices));
    EXPECT_EQ(0u, fw.count(svc::LocateHandle)) << "PCI DMA is left alone without the option";
    expect_snapshot_stays(fw, h);
    const memory_map_snapshot *s = h.ctx.map_snapshot;
    EXPECT_EQ(s->memory_map_key, fw.calls_of(svc::ExitBootServices)[0].args[1]);
    EXPECT_EQ(standard_count * stride, s->memory_map_size);
    expect_properties_describe(h.tree, s);
    EXPECT_EQ(standard_runtime, h.ctx.virtual_map_count);
    expect_virtual_map_matches(h);
    for (uint32_t i = 0; i < standard_runtime; i++)
        EXPECT_EQ(runtime_layout[i].virtual_start, h.copy(i)->VirtualStart) << i;
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

TEST_F(ExitTest, StaleKeyOnceThenAccepted) {
    fake_firmware fw;
    standard_map(fw);
    // The map changes before the first exit: a runtime region appears at its head, which moves
    // every later region's virtual address.
    const map_region added = runtime(EfiRuntimeServicesData, 0x10003000, 1);
    fw.before(svc::ExitBootServices, 1, [&] { fw.add_region(added, 0); });
    harness h;

    EXPECT_EQ(EFI_SUCCESS, h.leave(fw));

    EXPECT_TRUE(fw.exited());
    EXPECT_EQ(2u, h.runs);
    EXPECT_EQ(3u, fw.count(svc::GetMemoryMap));
    ASSERT_EQ(2u, fw.count(svc::ExitBootServices));
    EXPECT_EQ((std::vector<uint32_t>{standard_runtime, standard_runtime + 1}), h.counts);
    expect_snapshot_stays(fw, h);
    const memory_map_snapshot *s = h.ctx.map_snapshot;
    EXPECT_EQ(s->memory_map_key, fw.calls_of(svc::ExitBootServices)[1].args[1]);
    EXPECT_NE(fw.calls_of(svc::ExitBootServices)[0].args[1], s->memory_map_key);
    EXPECT_EQ((standard_count + 1) * stride, s->memory_map_size);
    // The re-read went into the snapshot's own buffer, with its whole room offered.
    const logged_call reread = fw.calls_of(svc::GetMemoryMap)[2];
    EXPECT_EQ(address(s) + 24, reread.args[1]);
    EXPECT_EQ(s->buffer_size, reread.args[5]);
    expect_properties_describe(h.tree, s);
    expect_virtual_map_matches(h);
    EXPECT_EQ(0x10003000u, h.copy(0)->PhysicalStart);
    EXPECT_EQ(virtual_base + 0x3000, h.copy(0)->VirtualStart);
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

enum class exit_answer { accept, stale, fail };

struct exit_road {
    const char *name;
    exit_answer first;
    EFI_STATUS reread;  // injected into the re-read; EFI_SUCCESS: none
    bool second_callback_fails;
    exit_answer second;
    // expected
    EFI_STATUS result;
    unsigned runs, memory_map_reads, exits;
};
void PrintTo(const exit_road &r, std::ostream *out) { *out << r.name; }

class ExitRoads : public ExitTest, public testing::WithParamInterface<exit_road> {};

// From the first ExitBootServices on, a failure leaves the snapshot allocated and published, and
// no boot service but GetMemoryMap and ExitBootServices is called (the fake reports others).
TEST_P(ExitRoads, StatusAndWhatStays) {
    const exit_road &r = GetParam();
    fake_firmware fw;
    standard_map(fw);
    const map_region added = runtime(EfiRuntimeServicesData, 0x10003000, 1);
    auto arrange = [&](unsigned nth, exit_answer how) {
        if (how == exit_answer::stale)
            fw.before(svc::ExitBootServices, nth, [&] { fw.add_region(added); });
        if (how == exit_answer::fail) fw.fail(svc::ExitBootServices, nth, EFI_DEVICE_ERROR);
    };
    arrange(1, r.first);
    arrange(2, r.second);
    if (r.reread != EFI_SUCCESS) fw.fail(svc::GetMemoryMap, 3, r.reread);
    harness h;
    if (r.second_callback_fails) h.fail_run = 2;

    EXPECT_EQ(r.result, h.leave(fw));

    EXPECT_EQ(r.result == EFI_SUCCESS, fw.exited());
    EXPECT_EQ(r.runs, h.runs);
    EXPECT_EQ(r.memory_map_reads, fw.count(svc::GetMemoryMap));
    EXPECT_EQ(r.exits, fw.count(svc::ExitBootServices));
    expect_snapshot_stays(fw, h);
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Exit, ExitRoads,
    testing::Values(
        exit_road{"accepted_at_once", exit_answer::accept, EFI_SUCCESS, false, exit_answer::accept, EFI_SUCCESS, 1, 2, 1},
        exit_road{"accepted_on_retry", exit_answer::stale, EFI_SUCCESS, false, exit_answer::accept, EFI_SUCCESS, 2, 3, 2},
        exit_road{"stale_twice", exit_answer::stale, EFI_SUCCESS, false, exit_answer::stale, EFI_INVALID_PARAMETER, 2, 3, 2},
        exit_road{"stale_then_other_failure", exit_answer::stale, EFI_SUCCESS, false, exit_answer::fail, EFI_DEVICE_ERROR, 2, 3, 2},
        exit_road{"first_exit_other_failure", exit_answer::fail, EFI_SUCCESS, false, exit_answer::accept, EFI_DEVICE_ERROR, 1, 2, 1},
        exit_road{"reread_fails", exit_answer::stale, EFI_DEVICE_ERROR, false, exit_answer::accept, EFI_DEVICE_ERROR, 1, 3, 1},
        exit_road{"second_callback_fails", exit_answer::stale, EFI_SUCCESS, true, exit_answer::accept, EFI_ABORTED, 2, 3, 1}),
    [](const testing::TestParamInfo<exit_road> &info) { return std::string(info.param.name); });
// clang-format on

struct growth_case {
    unsigned added;
    EFI_STATUS result;
};

class MapGrowth : public ExitTest, public testing::WithParamInterface<growth_case> {};

// The snapshot has room for 32 descriptors more than the map had when it was sized; the re-read
// after a stale key gets no more room than that.
TEST_P(MapGrowth, RereadFitsOnlyTheSpareRoom) {
    const growth_case &g = GetParam();
    fake_firmware fw;
    standard_map(fw);
    fw.before(svc::ExitBootServices, 1, [&] {
        for (unsigned i = 0; i < g.added; i++)
            fw.add_region({EfiBootServicesData, 0x60000000 + i * 0x1000ull, 1});
    });
    harness h;

    EXPECT_EQ(g.result, h.leave(fw));

    EXPECT_EQ(g.result == EFI_SUCCESS ? 2u : 1u, h.runs);
    EXPECT_EQ(g.result == EFI_SUCCESS, fw.exited());
    expect_snapshot_stays(fw, h);
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

INSTANTIATE_TEST_SUITE_P(Exit, MapGrowth,
                         testing::Values(growth_case{32, EFI_SUCCESS},
                                         growth_case{33, EFI_BUFFER_TOO_SMALL}));

TEST_F(ExitTest, CallbackFailingFirstLeavesNothing) {
    fake_firmware fw;
    standard_map(fw);
    harness h(make_tree(false));

    EXPECT_EQ(EFI_LOAD_ERROR, h.leave(fw));

    EXPECT_EQ(1u, h.runs);
    EXPECT_EQ(0u, fw.count(svc::ExitBootServices));
    EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
    EXPECT_TRUE(fw.nothing_live());
    const auto installs = fw.calls_of(svc::InstallConfigurationTable);
    ASSERT_EQ(2u, installs.size());
    EXPECT_EQ(0u, installs[1].args[1]) << "withdrawn with a NULL table";
    EXPECT_TRUE(fw.errors().empty()) << fw.errors().front();
}

// Failing each call before the first exit attempt in turn: the snapshot's status comes back
// (EFI_LOAD_ERROR for its size probe), the callback never ran and nothing is left behind.
TEST_F(ExitTest, FailureBeforeTheExitLeavesNothing) {
    for (unsigned n = 1;; n++) {
        SCOPED_TRACE("call " + std::to_string(n) + " failed");
        fake_firmware fw;
        standard_map(fw);
        fw.fail_global(n, EFI_DEVICE_ERROR);
        harness h;
        const EFI_STATUS status = h.leave(fw);
        const logged_call *failed = nullptr;
        for (const logged_call &c : fw.calls())
            if (c.injected) failed = &c;
        if (!failed || failed->service == svc::ExitBootServices) {
            EXPECT_GT(n, 2u);
            break;
        }
        EXPECT_EQ(n == 1 ? EFI_LOAD_ERROR : EFI_DEVICE_ERROR, status);
        EXPECT_EQ(0u, h.runs);
        EXPECT_EQ(0u, fw.count(svc::ExitBootServices));
        EXPECT_EQ(nullptr, fw.find_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID));
        EXPECT_TRUE(fw.nothing_live());
        EXPECT_TRUE(fw.errors().empty());
        ASSERT_LT(n, 20u);
    }
}

class PciOption : public ExitTest, public testing::WithParamInterface<bool> {};

// The option makes the DMA stop the very first step, before the snapshot is taken.
TEST_P(PciOption, StopsDmaBeforeTheSnapshot) {
    const bool option = GetParam();
    fake_firmware fw;
    standard_map(fw);
    fake::fake_pci_device bridge(fw, 1, 0x0604, 0x0006);
    pci_dma_off_flag = option;
    harness h;

    EXPECT_EQ(EFI_SUCCESS, h.leave(fw));

    EXPECT_EQ(option ? 1u : 0u, fw.disconnect_count(bridge.handle));
    EXPECT_EQ(option ? 0x0002 : 0x0006, bridge.command());
    unsigned last_pci = 0, first_map = ~0u;
    for (const logged_call &c : fw.calls()) {
        if (c.service == svc::GetMemoryMap && first_map == ~0u) first_map = c.number;
        if (c.service == svc::LocateHandle || c.service == svc::DisconnectController ||
            c.service == fake::svc::PciWrite)
            last_pci = c.number;
    }
    if (option) {
        EXPECT_LT(last_pci, first_map);
    } else {
        EXPECT_EQ(0u, last_pci);
    }
    EXPECT_TRUE(fw.exited());
}

INSTANTIATE_TEST_SUITE_P(Exit, PciOption, testing::Bool());

// ---- The callback --------------------------------------------------------------------------

// A snapshot record built by hand: header, then descriptors of the given stride.
struct hand_snapshot {
    std::vector<uint64_t> storage;  // 8-byte aligned, like pool
    memory_map_snapshot *s;

    hand_snapshot(const std::vector<map_region> &regions, UINTN descriptor_size = stride)
        : storage((24 + regions.size() * descriptor_size) / 8 + 1, 0xeeeeeeeeeeeeeeeeull) {
        s = reinterpret_cast<memory_map_snapshot *>(storage.data());
        s->memory_map_size = UINTN(regions.size() * descriptor_size);
        s->buffer_size = s->memory_map_size;
        s->descriptor_size = descriptor_size;
        s->descriptor_version = 1;
        s->memory_map_key = 5;
        for (size_t i = 0; i < regions.size(); i++) {
            EFI_MEMORY_DESCRIPTOR *d = at(uint32_t(i));
            d->Type = regions[i].type;
            d->PhysicalStart = regions[i].start;
            d->VirtualStart = 0x5a5a5a5a;
            d->NumberOfPages = regions[i].pages;
            d->Attribute = regions[i].attribute;
        }
    }
    EFI_MEMORY_DESCRIPTOR *at(uint32_t i) {
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(s) + 24 +
                                                         i * s->descriptor_size);
    }
};

std::vector<map_region> layout_regions() {
    std::vector<map_region> out;
    for (const runtime_placement &p : runtime_layout)
        out.push_back(runtime(EfiRuntimeServicesCode, p.start, p.pages));
    return out;
}

TEST_F(ExitTest, CallbackFillsPropertiesAndCallsNoFirmware) {
    fake_firmware fw;
    hand_snapshot snap(layout_regions());
    snap.s->descriptor_version = 3;  // every field its own value
    harness h;

    EXPECT_EQ(EFI_SUCCESS, on_final_memory_map(snap.s, &h.ctx));

    EXPECT_EQ(snap.s, h.ctx.map_snapshot);
    expect_properties_describe(h.tree, snap.s);
    EXPECT_EQ(be32(5 * stride), property(h.tree, mmap_names[1]));
    EXPECT_EQ(be32(3), property(h.tree, mmap_names[3]));
    EXPECT_EQ(standard_runtime, h.ctx.virtual_map_count);
    EXPECT_EQ(0u, fw.total_calls());
    EXPECT_EQ(8, int(property(h.tree, "orvek,uefi-system-table").size())) << "others untouched";
}

// The mmap-start value is the snapshot's address + 24, after four zero bytes.
TEST_F(ExitTest, MmapStartIsTheFirstDescriptor) {
    hand_snapshot snap({});
    harness h;
    ASSERT_EQ(EFI_SUCCESS, on_final_memory_map(snap.s, &h.ctx));
    const uint32_t a = address(snap.s) + 24;
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 0, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8),
                                    uint8_t(a)}),
              property(h.tree, mmap_names[0]));
    EXPECT_EQ(0u, h.ctx.virtual_map_count);
}

struct bad_tree {
    const char *name;
    bool chosen;
    std::vector<int> lengths;
    int written;  // properties that keep their new values (the ones before the bad one)
};
void PrintTo(const bad_tree &b, std::ostream *out) { *out << b.name; }

class CallbackTree : public ExitTest, public testing::WithParamInterface<bad_tree> {};

TEST_P(CallbackTree, RefusedWriteFailsAfterTheEarlierOnes) {
    const bad_tree &b = GetParam();
    hand_snapshot snap(layout_regions());
    harness h(make_tree(b.chosen, b.lengths));

    EXPECT_EQ(EFI_LOAD_ERROR, on_final_memory_map(snap.s, &h.ctx));

    EXPECT_EQ(snap.s, h.ctx.map_snapshot);
    const std::vector<std::vector<uint8_t>> values = {
        start_value(snap.s), be32(snap.s->memory_map_size), be32(snap.s->descriptor_size),
        be32(snap.s->descriptor_version)};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(mmap_names[i]);
        const std::vector<uint8_t> got = property(h.tree, mmap_names[i]);
        if (i < b.written) {
            EXPECT_EQ(values[i], got);
        } else if (b.chosen && b.lengths[i] >= 0) {
            EXPECT_EQ(std::vector<uint8_t>(size_t(b.lengths[i]), 0xff), got) << "left as it was";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Callback, CallbackTree,
                         testing::Values(bad_tree{"no_chosen", false, {8, 4, 4, 4}, 0},
                                         bad_tree{"start_too_short", true, {4, 4, 4, 4}, 0},
                                         bad_tree{"size_missing", true, {8, -1, 4, 4}, 1},
                                         bad_tree{"desc_size_too_long", true, {8, 4, 8, 4}, 2},
                                         bad_tree{"desc_ver_missing", true, {8, 4, 4, -1}, 3}),
                         [](const testing::TestParamInfo<bad_tree> &info) {
                             return std::string(info.param.name);
                         });

// The final map may hold more runtime descriptors than the buffer, sized earlier, has room for:
// the callback then fails before copying anything.
TEST_F(ExitTest, CallbackRefusesRuntimeDescriptorsBeyondTheCapacity) {
    for (uint32_t room : {standard_runtime, standard_runtime - 1}) {
        SCOPED_TRACE("room for " + std::to_string(room));
        hand_snapshot snap(layout_regions());
        harness h(make_tree(), room * stride);
        h.virtual_map.resize(room * stride + stride, 0xcd);  // one slot of guard beyond the room
        h.ctx.virtual_map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(h.virtual_map.data());
        std::fill(h.virtual_map.begin(), h.virtual_map.end(), 0xcd);
        const bool fits = room == standard_runtime;

        EXPECT_EQ(fits ? EFI_SUCCESS : EFI_LOAD_ERROR, on_final_memory_map(snap.s, &h.ctx));

        EXPECT_EQ(fits ? standard_runtime : 0u, h.ctx.virtual_map_count);
        const size_t untouched_from = fits ? room * stride : 0;
        for (size_t i = untouched_from; i < h.virtual_map.size(); i++)
            ASSERT_EQ(0xcd, h.virtual_map[i]) << "byte " << i;
        if (!fits) {
            EXPECT_EQ(0x5a5a5a5au, snap.at(0)->VirtualStart) << "nothing assigned";
        }
    }
}

TEST_F(ExitTest, CallbackWithNovamapNeedsNoBuffer) {
    no_vamap_flag = 1;
    hand_snapshot snap(layout_regions());
    harness h(make_tree(), 0);
    h.ctx.virtual_map = nullptr;

    EXPECT_EQ(EFI_SUCCESS, on_final_memory_map(snap.s, &h.ctx));

    EXPECT_EQ(0u, h.ctx.virtual_map_count);
    EXPECT_EQ(runtime_layout[0].start, snap.at(0)->VirtualStart);
}

// ---- Virtual addresses ---------------------------------------------------------------------

// Runs the assignment over the hand snapshot into a fresh virtual map filled with 0xcd.
struct assigned_map {
    std::vector<uint8_t> map;
    uint32_t count = 99;  // must start again from 0
};
assigned_map assign(hand_snapshot &snap, size_t slots = 16) {
    assigned_map out;
    out.map.assign(slots * snap.s->descriptor_size, 0xcd);
    assign_runtime_virtual_addresses(snap.at(0), snap.s->memory_map_size, snap.s->descriptor_size,
                                     reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(out.map.data()),
                                     &out.count);
    return out;
}

TEST_F(ExitTest, RuntimeLayoutAmongOtherRegions) {
    // The layout's regions, with non-runtime descriptors before, between and after them; the
    // descriptors' bytes past the structure are marked so that a short copy shows.
    std::vector<map_region> regions;
    std::vector<int> runtime_index;
    regions.push_back({EfiConventionalMemory, 0x100000, 256});
    for (const runtime_placement &p : runtime_layout) {
        runtime_index.push_back(int(regions.size()));
        regions.push_back(runtime(EfiRuntimeServicesData, p.start, p.pages));
        regions.push_back({EfiBootServicesData, p.start + 0x40000000, 4, EFI_MEMORY_WB});
    }
    hand_snapshot snap(regions);
    for (uint32_t i = 0; i < regions.size(); i++)
        memset(reinterpret_cast<uint8_t *>(snap.at(i)) + sizeof(EFI_MEMORY_DESCRIPTOR),
               int(0x40 + i), stride - sizeof(EFI_MEMORY_DESCRIPTOR));
    const std::vector<uint64_t> before = snap.storage;

    const assigned_map a = assign(snap);

    ASSERT_EQ(runtime_layout.size(), a.count);
    for (size_t k = 0; k < runtime_layout.size(); k++) {
        SCOPED_TRACE("region " + std::to_string(k + 1));
        const EFI_MEMORY_DESCRIPTOR *d = snap.at(uint32_t(runtime_index[k]));
        EXPECT_EQ(runtime_layout[k].virtual_start, d->VirtualStart);
        EXPECT_EQ(0, memcmp(d, a.map.data() + k * stride, stride)) << "whole descriptor copied";
    }
    for (size_t i = a.count * stride; i < a.map.size(); i++) ASSERT_EQ(0xcd, a.map[i]);
    // Everything but the runtime descriptors' VirtualStart is as it was.
    hand_snapshot original(regions);
    original.storage = before;
    original.s = reinterpret_cast<memory_map_snapshot *>(original.storage.data());
    for (int k : runtime_index)
        original.at(uint32_t(k))->VirtualStart = snap.at(uint32_t(k))->VirtualStart;
    EXPECT_EQ(original.storage, snap.storage);
}

struct rounding_case {
    const char *name;
    uint64_t start, pages, virtual_start;
};
void PrintTo(const rounding_case &r, std::ostream *out) { *out << r.name; }

class RoundingCases : public ExitTest, public testing::WithParamInterface<rounding_case> {};

// After a one-page region at virtual_base + 0x1000 the base is virtual_base + 0x2000: a 2 MiB
// frame puts the next region at virtual_base + 2 MiB, a 64 KiB frame at virtual_base + 64 KiB
// (plus its offset within 64 KiB).
TEST_P(RoundingCases, FrameChosenBySizeAndAlignment) {
    const rounding_case &r = GetParam();
    hand_snapshot snap({runtime(EfiRuntimeServicesCode, 0x1000, 1),
                        runtime(EfiRuntimeServicesData, r.start, r.pages)});
    const assigned_map a = assign(snap);
    ASSERT_EQ(2u, a.count);
    EXPECT_EQ(virtual_base + 0x1000, snap.at(0)->VirtualStart);
    EXPECT_EQ(r.virtual_start, snap.at(1)->VirtualStart);
}

INSTANTIATE_TEST_SUITE_P(
    Layout, RoundingCases,
    testing::Values(
        rounding_case{"aligned_exactly_2MiB", 2 * gib, 512, virtual_base + 2 * mib},
        rounding_case{"aligned_2MiB_less_4KiB", 2 * gib, 511, virtual_base + 64 * kib},
        rounding_case{"aligned_large", 2 * gib + 2 * mib, 4096, virtual_base + 2 * mib},
        rounding_case{"large_at_1MiB", 2 * gib + 1 * mib, 4096, virtual_base + 64 * kib},
        rounding_case{"small_keeps_offset", 2 * gib + 0x3000, 1, virtual_base + 64 * kib + 0x3000}),
    [](const testing::TestParamInfo<rounding_case> &info) { return std::string(info.param.name); });

TEST_F(ExitTest, NovamapKeepsPhysicalAndCopiesNothing) {
    no_vamap_flag = 1;
    std::vector<map_region> regions = layout_regions();
    regions.insert(regions.begin() + 2, {EfiConventionalMemory, 0x100000, 256, EFI_MEMORY_WB});
    hand_snapshot snap(regions);

    const assigned_map a = assign(snap);

    EXPECT_EQ(0u, a.count);
    for (uint8_t b : a.map) ASSERT_EQ(0xcd, b);
    for (uint32_t i = 0; i < regions.size(); i++) {
        const bool is_runtime = regions[i].attribute & EFI_MEMORY_RUNTIME;
        EXPECT_EQ(is_runtime ? regions[i].start : 0x5a5a5a5a, snap.at(i)->VirtualStart) << i;
    }
}

// A stride larger than the structure is honoured both for reading and for the copies.
TEST_F(ExitTest, LayoutFollowsTheDescriptorStride) {
    hand_snapshot snap({{EfiConventionalMemory, 0x100000, 1, EFI_MEMORY_WB},
                        runtime(EfiRuntimeServicesCode, 3 * gib, 1)},
                       64);
    const assigned_map a = assign(snap);
    ASSERT_EQ(1u, a.count);
    EXPECT_EQ(virtual_base, snap.at(1)->VirtualStart);
    EXPECT_EQ(0, memcmp(snap.at(1), a.map.data(), 64));
    EXPECT_EQ(0xcd, a.map[64]);
}

struct short_map_case {
    const char *name;
    UINTN stride;
    UINTN map_size;
    uint32_t assigned;  // runtime descriptors the walk may take
};
void PrintTo(const short_map_case &c, std::ostream *out) { *out << c.name; }

class ShortMap : public ExitTest, public testing::WithParamInterface<short_map_case> {};

// Two runtime descriptors 40 bytes apart. A stride too short to hold a descriptor, or map bytes
// short of a whole one, give the walk nothing to read there: it must neither change those bytes
// nor copy them into the virtual map.
TEST_P(ShortMap, OnlyWholeDescriptorsAreWalked) {
    const short_map_case &c = GetParam();
    std::vector<uint64_t> storage(2 * 40 / 8, 0);
    auto *d = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(storage.data());
    for (int i = 0; i < 2; i++) {
        d[i].Type = EfiRuntimeServicesData;
        d[i].PhysicalStart = 2 * gib + uint64_t(i) * mib;
        d[i].VirtualStart = 0x5a5a5a5a;
        d[i].NumberOfPages = 1;
        d[i].Attribute = runtime_wb;
    }
    std::vector<uint8_t> copies(2 * 40, 0xcd);
    uint32_t count = 99;

    assign_runtime_virtual_addresses(
        d, c.map_size, c.stride, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(copies.data()), &count);

    EXPECT_EQ(c.assigned, count);
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(i < c.assigned ? virtual_base + i * 64 * kib : 0x5a5a5a5a, d[i].VirtualStart)
            << i;
    for (size_t i = c.assigned * 40; i < copies.size(); i++) ASSERT_EQ(0xcd, copies[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Exit, ShortMap,
                         testing::Values(short_map_case{"BothWhole", 40, 80, 2},
                                         short_map_case{"SecondCutShort", 40, 60, 1},
                                         short_map_case{"LessThanOne", 40, 39, 0},
                                         short_map_case{"StrideOfHalfADescriptor", 20, 80, 0},
                                         short_map_case{"StrideOneShort", 39, 78, 0}),
                         [](const testing::TestParamInfo<short_map_case> &info) {
                             return std::string(info.param.name);
                         });

// ---- The virtual-map buffer ----------------------------------------------------------------

TEST_F(ExitTest, VirtualMapBufferIsTheMapSize) {
    fake_firmware fw;
    standard_map(fw);
    EFI_MEMORY_DESCRIPTOR *buffer = nullptr;
    uint32_t size = 0, version = 0, bytes = 0;

    ASSERT_EQ(EFI_SUCCESS, alloc_virtual_map_buffer(&buffer, &size, &version, &bytes));

    EXPECT_EQ(stride, size);
    EXPECT_EQ(EFI_MEMORY_DESCRIPTOR_VERSION, version);
    EXPECT_EQ(standard_count * stride, bytes);
    ASSERT_EQ(1u, fw.live_pool().size());
    EXPECT_EQ(address(buffer), fw.live_pool()[0].address);
    EXPECT_EQ(standard_count * stride, fw.live_pool()[0].size) << "no slack";
    EXPECT_EQ(EfiLoaderData, fw.live_pool()[0].type);
    EXPECT_EQ(0u, fw.calls_of(svc::GetMemoryMap)[0].args[1]) << "the probe passes no buffer";

    // The size out may be left off.
    EFI_MEMORY_DESCRIPTOR *second = nullptr;
    EXPECT_EQ(EFI_SUCCESS, alloc_virtual_map_buffer(&second, &size, &version));
    EXPECT_NE(nullptr, second);
}

struct buffer_failure {
    const char *name;
    const char *service;
    EFI_STATUS injected, result;
};
void PrintTo(const buffer_failure &b, std::ostream *out) { *out << b.name; }

class VirtualMapBufferFailure : public ExitTest,
                                public testing::WithParamInterface<buffer_failure> {};

TEST_P(VirtualMapBufferFailure, StatusAndOutputsUntouched) {
    const buffer_failure &b = GetParam();
    fake_firmware fw;
    standard_map(fw);
    fw.fail(b.service, 1, b.injected);
    EFI_MEMORY_DESCRIPTOR *buffer = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0x1234);
    uint32_t size = 7, version = 7, bytes = 7;

    EXPECT_EQ(b.result, alloc_virtual_map_buffer(&buffer, &size, &version, &bytes));

    EXPECT_EQ(reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(0x1234), buffer);
    EXPECT_EQ(7u, bytes);
    EXPECT_TRUE(fw.nothing_live());
    EXPECT_EQ(strcmp(b.service, svc::GetMemoryMap) == 0 ? 0u : 1u, fw.count(svc::AllocatePool));
}

INSTANTIATE_TEST_SUITE_P(Buffer, VirtualMapBufferFailure,
                         testing::Values(buffer_failure{"probe_answers_success", svc::GetMemoryMap,
                                                        EFI_SUCCESS, EFI_LOAD_ERROR},
                                         buffer_failure{"probe_fails", svc::GetMemoryMap,
                                                        EFI_DEVICE_ERROR, EFI_LOAD_ERROR},
                                         buffer_failure{"pool_fails", svc::AllocatePool,
                                                        EFI_OUT_OF_RESOURCES,
                                                        EFI_OUT_OF_RESOURCES}),
                         [](const testing::TestParamInfo<buffer_failure> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace

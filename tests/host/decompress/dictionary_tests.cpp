// Where the XZ dictionary goes: the pure decision as a table, then the reading of device trees
// and tag lists that feeds it.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "boot_core.h"
#include "dictionary.h"
#include "image_constants.h"
#include "test_image.h"
#include "xz_index.h"

extern "C" uint32_t saved_machine_type;

namespace orvek {
// Found by argument-dependent lookup, for comparing and printing the reader's results.
bool operator==(const address_range &a, const address_range &b) {
    return a.start == b.start && a.end == b.end;
}

void PrintTo(const address_range &range, std::ostream *out) {
    *out << std::hex << "[0x" << range.start << ", 0x" << range.end << ")";
}

// The host has no translation to read: the tests say whose is live, and see what was asked.
bool fake_firmware_translation = false;
uint32_t asked_section_table = 0;

bool firmware_translation_live(uint32_t section_table) {
    asked_section_table = section_table;
    return fake_firmware_translation;
}
}  // namespace orvek

namespace {

using orvek::address_range;
using orvek::boot_data_status;
using orvek::placement_status;

constexpr auto was_read = boot_data_status::read;

constexpr uint64_t gib = 0x40000000ull;

struct choose_case {
    const char *name;
    std::vector<address_range> banks;
    uint32_t kernel_dest;
    std::vector<address_range> reserved;
    uint32_t size;
    placement_status status;
    uint32_t address;
};

class ChooseDictionaryAddress : public ::testing::TestWithParam<choose_case> {};

TEST_P(ChooseDictionaryAddress, FindsTheLowestClearAlignedPlace) {
    const choose_case &c = GetParam();
    const orvek::dictionary_placement placement =
        orvek::choose_dictionary_address(c.banks.data(), c.banks.size(), c.kernel_dest,
                                         c.reserved.data(), c.reserved.size(), c.size);
    EXPECT_EQ(placement.status, c.status);
    if (c.status == placement_status::placed) {
        EXPECT_EQ(placement.address, c.address) << std::hex << placement.address;
    }
}

const address_range bank = {0x80000000, 0x90000000};  // 256 MiB
constexpr uint32_t dest = 0x80008000;
constexpr uint32_t mib = 0x100000;
constexpr auto placed = placement_status::placed;
constexpr auto no_room = placement_status::no_room;
constexpr auto no_bank = placement_status::no_kernel_bank;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseDictionaryAddress,
    ::testing::Values(
        // name, banks, kernel_dest, reserved ranges, size, status, address
        choose_case{"EmptyBankGivesItsStart", {bank}, dest, {}, mib, placed, 0x80000000},
        choose_case{"RangeOverItsFirstByteMovesPastIt", {bank}, dest,
                    {{0x80000000, 0x80000001}}, mib, placed, 0x80001000},
        choose_case{"RangeStartingRightAtTheEndIsClear", {bank}, dest,
                    {{0x80100000, 0x80200000}}, mib, placed, 0x80000000},
        choose_case{"RangeStartingOnTheLastByteOverlaps", {bank}, dest,
                    {{0x800fffff, 0x80200000}}, mib, placed, 0x80200000},
        choose_case{"UnalignedEndIsRoundedUp", {bank}, dest,
                    {{0x80000000, 0x80123457}}, mib, placed, 0x80124000},
        choose_case{"LowestGapWinsWhateverTheOrder", {bank}, dest,
                    {{0x80400000, 0x80500000}, {0x80000000, 0x80200000}}, 0x200000,
                    placed, 0x80200000},
        choose_case{"GapOneByteShortIsSkipped", {bank}, dest,
                    {{0x80400000, 0x80500000}, {0x80000000, 0x80200001}}, 0x200000,
                    placed, 0x80500000},
        choose_case{"KernelAndImageAsOnABoard", {bank}, dest,
                    {{0x80004000, 0x81898544}, {0x82000000, 0x826bb618}, {0x88000000, 0x88010000}},
                    0x1900000, placed, 0x826bc000},
        choose_case{"FitsExactlyUpToTheBankEnd", {bank}, dest,
                    {{0x80000000, 0x8ff00000}}, mib, placed, 0x8ff00000},
        choose_case{"OneByteTooManyForTheBankEnd", {bank}, dest,
                    {{0x80000000, 0x8ff00000}}, mib + 1, no_room, 0},
        choose_case{"BankTooSmall", {{0x80000000, 0x80100000}}, dest, {}, 0x200000, no_room, 0},
        choose_case{"RangeBelowTheBankCannotPlaceItOutside", {{0x80000000, 0x80100000}}, dest,
                    {{0x70000000, 0x70001000}, {0x80000000, 0x80100000}}, 0x1000, no_room, 0},
        choose_case{"NoBank", {}, dest, {}, mib, no_bank, 0},
        choose_case{"KernelOutsideEveryBank", {{0x40000000, 0x80000000}, {0x90000000, 0xa0000000}},
                    dest, {}, mib, no_bank, 0},
        choose_case{"KernelInTheSecondBankOnly", {{0x40000000, 0x50000000}, bank}, dest, {}, mib,
                    placed, 0x80000000},
        choose_case{"BankEndBeyond4GiBIsClipped", {{3 * gib, 5 * gib}}, 0xc0008000,
                    {{3 * gib, 0xfff00000}}, mib, placed, 0xfff00000},
        choose_case{"NothingPastTheClippedEnd", {{3 * gib, 5 * gib}}, 0xc0008000,
                    {{3 * gib, 0xfff00000}}, mib + 1, no_room, 0},
        choose_case{"RangesAbove4GiBAndEmptyOnesChangeNothing", {bank}, dest,
                    {{5 * gib, 6 * gib}, {0x80000800, 0x80000800}}, mib, placed, 0x80000000},
        choose_case{"UnalignedBankStartIsRoundedUp", {{0x80000800, 0x90000000}}, dest, {}, mib,
                    placed, 0x80001000},
        choose_case{"NeverAtAddressZero", {{0, 0x10000000}}, 0x8000, {}, mib, placed, 0x1000}),
    [](const ::testing::TestParamInfo<choose_case> &info) { return std::string(info.param.name); });
// clang-format on

// The same decision over the free memory of a UEFI map, which need not hold the kernel: the
// cases' banks are the free ranges.
using choose_free_case = choose_case;

class ChooseDictionaryAddressInFree : public ::testing::TestWithParam<choose_free_case> {};

TEST_P(ChooseDictionaryAddressInFree, PrefersTheKernelsRangeThenTheLowestPlace) {
    const choose_free_case &c = GetParam();
    const orvek::dictionary_placement placement =
        orvek::choose_dictionary_address_in_free(c.banks.data(), c.banks.size(), c.kernel_dest,
                                                 c.reserved.data(), c.reserved.size(), c.size);
    EXPECT_EQ(placement.status, c.status);
    if (c.status == placement_status::placed) {
        EXPECT_EQ(placement.address, c.address) << std::hex << placement.address;
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseDictionaryAddressInFree,
    ::testing::Values(
        // name, free ranges, kernel_dest, reserved ranges, size, status, address
        choose_free_case{"KernelsRangeWinsOverALowerOne",
                         {{0x70000000, 0x71000000}, {0x80000000, 0x84000000}}, dest,
                         {{0x80004000, 0x80808000}}, mib, placed, 0x80808000},
        choose_free_case{"FullKernelsRangeFallsBackToTheLowestAnywhere",
                         {{0x88000000, 0x89000000}, {0x80000000, 0x80900000},
                          {0x84000000, 0x85000000}}, dest,
                         {{0x80004000, 0x80808000}}, mib, placed, 0x84000000},
        choose_free_case{"KernelInNoRangeTakesTheLowest",
                         {{0x88000000, 0x89000000}, {0x81000000, 0x81100000}}, dest,
                         {{0x81000000, 0x81000001}}, 0x80000, placed, 0x81001000},
        choose_free_case{"ReservedEndInsideAnotherRangeIsACandidate",
                         {{0x81000000, 0x82000000}}, dest,
                         {{0x80000000, 0x81234567}}, mib, placed, 0x81235000},
        choose_free_case{"NothingFits", {{0x80000000, 0x800fffff}, {0x81000000, 0x81080000}}, dest,
                         {}, mib, no_room, 0},
        choose_free_case{"NoFreeMemory", {}, dest, {}, mib, no_room, 0},
        choose_free_case{"RangeBeyond4GiBIsClipped", {{0xfff00000, 5 * gib}}, dest, {}, mib + 1,
                         no_room, 0}),
    [](const ::testing::TestParamInfo<choose_free_case> &info) {
        return std::string(info.param.name);
    });
// clang-format on

struct window_case {
    uint32_t kernel_dest;
    address_range window;
};

class MappedRamWindow : public ::testing::TestWithParam<window_case> {};

// The section table's RAM, section by section: what lies outside is mapped strongly ordered.
TEST_P(MappedRamWindow, MatchesTheSectionsTheTableMapsAsRam) {
    const window_case &c = GetParam();
    const address_range window = orvek::mapped_ram_window(c.kernel_dest);
    EXPECT_EQ(window.start, c.window.start) << std::hex << c.kernel_dest;
    EXPECT_EQ(window.end, c.window.end) << std::hex << c.kernel_dest;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MappedRamWindow,
    ::testing::Values(window_case{0x80008000, {0x80000000, 0x90000000}},
                      window_case{0x80208000, {0x80200000, 0x90200000}},  // the stub's 2 MiB base
                      // table 0x80044000: its 256 KiB boundary is inside a section, so the
                      // first RAM section is the next one
                      window_case{0x80048000, {0x80100000, 0x90100000}},
                      window_case{0x8000, {0, 0x10000000}},
                      window_case{0xeff08000, {0xeff00000, 0xfff00000}},
                      window_case{0xf0008000, {0, 0}},  // the window end wraps to 0
                      window_case{0x2000, {0, 0}}));    // the table wraps below 0

// Device trees for read_boot_memory, built with libfdt's read-write API.
class test_tree {
public:
    explicit test_tree(uint32_t address_cells = 1, uint32_t size_cells = 1) : buffer_(0x4000) {
        EXPECT_EQ(fdt_create_empty_tree(blob(), static_cast<int>(buffer_.size())), 0);
        EXPECT_EQ(fdt_setprop_u32(blob(), 0, "#address-cells", address_cells), 0);
        EXPECT_EQ(fdt_setprop_u32(blob(), 0, "#size-cells", size_cells), 0);
    }
    void *blob() { return buffer_.data(); }
    uint64_t start() { return reinterpret_cast<uintptr_t>(blob()); }
    int node(const char *parent_path, const char *name) {
        const int parent = fdt_path_offset(blob(), parent_path);
        int offset = fdt_subnode_offset(blob(), parent, name);
        if (offset < 0) {
            offset = fdt_add_subnode(blob(), parent, name);
        }
        EXPECT_GE(offset, 0);
        return offset;
    }
    void cells(int node, const char *name, std::vector<uint32_t> values) {
        for (uint32_t &value : values) {
            value = cpu_to_fdt32(value);
        }
        const int length = static_cast<int>(values.size() * 4);
        EXPECT_EQ(fdt_setprop(blob(), node, name, values.data(), length), 0);
    }
    void text(int node, const char *name, const char *value, int length) {
        EXPECT_EQ(fdt_setprop(blob(), node, name, value, length), 0);
    }
    void memory(const char *name, std::vector<uint32_t> reg) {
        const int offset = node("/", name);
        text(offset, "device_type", "memory", 7);
        cells(offset, "reg", std::move(reg));
    }
    // The reader's view keeps the totalsize as built.
    address_range extent() { return {start(), start() + fdt_totalsize(blob())}; }

private:
    std::vector<uint8_t> buffer_;
};

std::vector<address_range> banks_of(const orvek::boot_memory &memory) {
    return {memory.banks, memory.banks + memory.bank_count};
}

std::vector<address_range> reserved_of(const orvek::boot_memory &memory) {
    return {memory.reserved, memory.reserved + memory.reserved_count};
}

orvek::boot_memory memory;  // large for a test's stack frame

TEST(ReadBootMemory, OneCellTreeGivesBanksOfExactlyTheMemoryNodes) {
    test_tree tree;
    tree.memory("memory@80000000",
                {0x80000000, 0x20000000, 0xa0000000, 0, 0xc0000000, 0x1000, 0xdead});
    tree.memory("memory@40000000", {0x40000000, 0x100000});
    const int almost = tree.node("/", "memory@10000000");
    tree.text(almost, "device_type", "Memory", 7);
    tree.cells(almost, "reg", {0x10000000, 0x100000});
    tree.cells(tree.node("/", "plain-memory"), "reg", {0x20000000, 0x100000});

    ASSERT_EQ(was_read, orvek::read_boot_memory(tree.blob(), &memory));
    // Entries of size 0 and a trailing partial entry are ignored. fdt_add_subnode puts each new
    // node first, so the later memory node comes first in the tree.
    const std::vector<address_range> banks = {
        {0x40000000, 0x40100000}, {0x80000000, 0xa0000000}, {0xc0000000, 0xc0001000}};
    EXPECT_EQ(banks_of(memory), banks);
    EXPECT_EQ(reserved_of(memory), std::vector<address_range>{tree.extent()});
    EXPECT_FALSE(memory.overflow);
}

// The placement reads memory from the nodes the memory-start probe reads it from: "device_type"
// read as a string. A value of the six letters alone, ended by the property's zero padding as
// dtc writes it, is "memory" to both.
TEST(ReadBootMemory, MemoryNodesAreTheProbesOnes) {
    test_tree tree;
    const int node = tree.node("/", "ram");
    tree.text(node, "device_type", "memory", 6);
    tree.cells(node, "reg", {0x80000000, 0x10000000});
    int length = 0;
    auto *type = static_cast<char *>(fdt_getprop_w(tree.blob(), node, "device_type", &length));
    ASSERT_EQ(length, 6);
    type[6] = type[7] = 0;

    EXPECT_EQ(probe_memory_start(0, tree.blob()), 0x80000000u);
    ASSERT_EQ(was_read, orvek::read_boot_memory(tree.blob(), &memory));
    EXPECT_EQ(banks_of(memory), (std::vector<address_range>{{0x80000000, 0x90000000}}));
}

TEST(ReadBootMemory, TwoCellTreeKeepsSixtyFourBitBoundsAndEveryReservation) {
    test_tree tree(2, 2);
    tree.memory("memory@80000000", {0, 0x80000000, 1, 0});  // 4 GiB: ends at 0x1_8000_0000
    const int chosen = tree.node("/", "chosen");
    tree.cells(chosen, "linux,initrd-start", {0, 0x88000000});
    tree.cells(chosen, "linux,initrd-end", {0x88400000});  // one cell, as some loaders write it
    ASSERT_EQ(fdt_add_mem_rsv(tree.blob(), 0x8f000000, 0x10000), 0);
    ASSERT_EQ(fdt_add_mem_rsv(tree.blob(), 0x100000000ull, 0x1000), 0);
    const int reserved = tree.node("/", "reserved-memory");
    tree.cells(reserved, "#address-cells", {1});
    tree.cells(reserved, "#size-cells", {1});
    tree.cells(tree.node("/reserved-memory", "secure@8e000000"), "reg",
               {0x8e000000, 0x200000, 0x8d000000, 0x1000});
    tree.cells(tree.node("/reserved-memory", "dynamic"), "size", {0x100000});

    ASSERT_EQ(was_read, orvek::read_boot_memory(tree.blob(), &memory));
    EXPECT_EQ(banks_of(memory), (std::vector<address_range>{{0x80000000, 0x180000000ull}}));
    const std::vector<address_range> expected = {tree.extent(),
                                                 {0x88000000, 0x88400000},
                                                 {0x8f000000, 0x8f010000},
                                                 {0x100000000ull, 0x100001000ull},
                                                 {0x8e000000, 0x8e200000},
                                                 {0x8d000000, 0x8d001000}};
    EXPECT_EQ(reserved_of(memory), expected);
}

// The dictionary stays inside the memory the loader lets the kernel use, as the memory-start
// probe reads it: "orvek,usable-memory" over "reg", cut to "orvek,usable-memory-range".
TEST(ReadBootMemory, UsableMemoryNarrowsTheBanks) {
    test_tree tree;
    const int node = tree.node("/", "memory@40000000");
    tree.text(node, "device_type", "memory", 7);
    tree.cells(node, "reg", {0x40000000, 0x10000000});
    tree.cells(node, "orvek,usable-memory", {0x40000000, 0x08000000, 0x60000000, 0x1000000});
    tree.memory("memory@80000000", {0x80000000, 0x10000000});
    tree.cells(tree.node("/", "chosen"), "orvek,usable-memory-range",
               {0x44000000, 0x3c800000, 0x80800000, 0x1000000});

    ASSERT_EQ(was_read, orvek::read_boot_memory(tree.blob(), &memory));
    // memory@80000000 (added later, so first in the tree) is cut at the range's end; the range's
    // second entry, which would extend it, does not count; "reg" of the first node is not read.
    const std::vector<address_range> banks = {
        {0x80000000, 0x80800000}, {0x44000000, 0x48000000}, {0x60000000, 0x61000000}};
    EXPECT_EQ(banks_of(memory), banks);
}

// Boot data that lies, or that is there but cannot be read: the placement names the problem and
// halts, rather than guess RAM or skip what it cannot read. Each row's boot data starts as a tree
// with RAM at 0x80000000 (or a tag list) and is then damaged.
struct hostile_case {
    const char *name;
    void (*damage)(test_tree &tree, std::vector<uint32_t> &tags);  // empty tags: the tree is used
    placement_status status;
    const char *message;
};

void PrintTo(const hostile_case &c, std::ostream *out) { *out << c.name; }

class HostileBootData : public ::testing::TestWithParam<hostile_case> {};

fdt_header *header_of(test_tree &tree) { return static_cast<fdt_header *>(tree.blob()); }

// A list of ATAG_CORE and then `rest`, ended by ATAG_NONE.
void tag_list(std::vector<uint32_t> &tags, std::vector<uint32_t> rest) {
    tags = {5, 0x54410001, 0, 0x1000, 0};
    tags.insert(tags.end(), rest.begin(), rest.end());
    tags.insert(tags.end(), {0, 0});
}

uint32_t address_of(const std::vector<uint32_t> &tags) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tags.data()));
}

TEST_P(HostileBootData, HaltsWithItsMessage) {
    const hostile_case &c = GetParam();
    test_tree tree;
    tree.memory("memory@80000000", {0x80000000, 0x10000000});
    std::vector<uint32_t> tags;
    c.damage(tree, tags);
    record_boot_data(tags.empty() ? static_cast<uint32_t>(tree.start()) : address_of(tags));
    const orvek::dictionary_placement placement =
        orvek::place_dictionary(mib, dest, 0x100000, {0, 0});
    record_boot_data(0);
    EXPECT_EQ(placement.status, c.status) << std::hex << placement.address;
    const char *message = orvek::placement_message(placement.status);
    EXPECT_STREQ(message, c.message);
}

const char *const bad_header_message =
    "Invalid device tree header, so the XZ dictionary has no place";
const char *const unreadable_memory_message =
    "Unreadable memory description in the boot data, so the XZ dictionary has no place";
const char *const unreadable_reservation_message =
    "Unreadable memory reservation in the boot data, so the XZ dictionary has no place";
const char *const outside_ram_message =
    "Boot data lies outside the RAM it describes, so the XZ dictionary has no place";
const char *const no_bank_message =
    "No memory bank holds the kernel, so the XZ dictionary has no place";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, HostileBootData,
    ::testing::Values(
        // name, damage, status, message
        hostile_case{"TotalsizeIntMaxWithReservationsAtItsEnd",
                     [](test_tree &t, std::vector<uint32_t> &) {
            header_of(t)->totalsize = cpu_to_fdt32(0x7fffffff);
            header_of(t)->off_mem_rsvmap = cpu_to_fdt32(0x7fff0000);
        }, placement_status::bad_tree_header, bad_header_message},
        hostile_case{"TotalsizeIntMaxWithStructureAtItsEnd",
                     [](test_tree &t, std::vector<uint32_t> &) {
            header_of(t)->totalsize = cpu_to_fdt32(0x7fffffff);
            header_of(t)->off_dt_struct = cpu_to_fdt32(0x7fff0000);
        }, placement_status::bad_tree_header, bad_header_message},
        hostile_case{"TotalsizeBeyondIntMaxWithStructureFarOutside",
                     [](test_tree &t, std::vector<uint32_t> &) {
            header_of(t)->totalsize = cpu_to_fdt32(0xfffffff0);
            header_of(t)->off_dt_struct = cpu_to_fdt32(0x80000000);
        }, placement_status::bad_tree_header, bad_header_message},
        hostile_case{"VersionBelowSixteen", [](test_tree &t, std::vector<uint32_t> &) {
            header_of(t)->version = cpu_to_fdt32(1);
        }, placement_status::bad_tree_header, bad_header_message},
        hostile_case{"UsableRangeOfSizeZero", [](test_tree &t, std::vector<uint32_t> &) {
            t.cells(t.node("/", "chosen"), "orvek,usable-memory-range", {0x80000000, 0});
        }, placement_status::unreadable_memory, unreadable_memory_message},
        hostile_case{"AddressCellsZero", [](test_tree &t, std::vector<uint32_t> &) {
            t.cells(0, "#address-cells", {0});
        }, placement_status::unreadable_memory, unreadable_memory_message},
        hostile_case{"AddressCellsThree", [](test_tree &t, std::vector<uint32_t> &) {
            t.cells(0, "#address-cells", {3});
        }, placement_status::unreadable_memory, unreadable_memory_message},
        hostile_case{"WalkBrokenBeforeTheMemoryNode", [](test_tree &t, std::vector<uint32_t> &) {
            const int node = fdt_path_offset(t.blob(), "/memory@80000000");
            auto *tag = reinterpret_cast<fdt32_t *>(static_cast<uint8_t *>(t.blob()) +
                                                    fdt_off_dt_struct(t.blob()) + node);
            *tag = cpu_to_fdt32(0xffffffff);
        }, placement_status::unreadable_memory, unreadable_memory_message},
        hostile_case{"MemoryNodeOfOnlyEmptyEntries", [](test_tree &t, std::vector<uint32_t> &) {
            t.cells(t.node("/", "memory@80000000"), "reg", {0x80000000, 0});
        }, placement_status::no_kernel_bank, no_bank_message},
        hostile_case{"ReservedMemoryWithThreeAddressCells",
                     [](test_tree &t, std::vector<uint32_t> &) {
            const int reserved = t.node("/", "reserved-memory");
            t.cells(reserved, "#address-cells", {3});
            t.cells(t.node("/reserved-memory", "secure@80000000"), "reg", {0, 0, 0x80000000, 0x1000});
        }, placement_status::unreadable_reservations, unreadable_reservation_message},
        hostile_case{"ReservationBlockWithoutAnEnd", [](test_tree &t, std::vector<uint32_t> &) {
            // The block starts 16 bytes before the tree's end, with a non-empty entry there.
            uint8_t *blob = static_cast<uint8_t *>(t.blob());
            const uint32_t size = fdt_totalsize(blob);
            memset(blob + size - 16, 0x11, 16);
            header_of(t)->off_mem_rsvmap = cpu_to_fdt32(size - 16);
        }, placement_status::unreadable_reservations, unreadable_reservation_message},
        hostile_case{"InitrdStartWithoutEnd", [](test_tree &t, std::vector<uint32_t> &) {
            t.cells(t.node("/", "chosen"), "linux,initrd-start", {0x80000000});
        }, placement_status::unreadable_reservations, unreadable_reservation_message},
        hostile_case{"InitrdBoundOfTwelveBytes", [](test_tree &t, std::vector<uint32_t> &) {
            const int chosen = t.node("/", "chosen");
            t.cells(chosen, "linux,initrd-start", {0, 0, 0x80000000});
            t.cells(chosen, "linux,initrd-end", {0x80400000});
        }, placement_status::unreadable_reservations, unreadable_reservation_message},
        hostile_case{"InitrdEndingBeforeItStarts", [](test_tree &t, std::vector<uint32_t> &) {
            const int chosen = t.node("/", "chosen");
            t.cells(chosen, "linux,initrd-start", {0x80400000});
            t.cells(chosen, "linux,initrd-end", {0x80000000});
        }, placement_status::unreadable_reservations, unreadable_reservation_message},
        hostile_case{"TagListOutsideItsBank", [](test_tree &, std::vector<uint32_t> &tags) {
            tag_list(tags, {4, 0x54410002, 0x10000000, 0x80000000, 3, 0x54410009, 0x20});
        }, placement_status::outside_ram, outside_ram_message},
        hostile_case{"TagRunningPastTheEndOfItsBank", [](test_tree &, std::vector<uint32_t> &tags) {
            // The bank is the list's first 64 bytes; the tag after ATAG_MEM is 4 KiB long.
            tag_list(tags, {4, 0x54410002, 64, 0, 0x400, 0x54410009, 0x20});
            tags.resize(0x500);
            tags[8] = address_of(tags);
        }, placement_status::outside_ram, outside_ram_message},
        hostile_case{"TagOfOneWord", [](test_tree &, std::vector<uint32_t> &tags) {
            tag_list(tags, {1, 0x54410009});
        }, placement_status::unreadable_memory, unreadable_memory_message},
        hostile_case{"MemoryTagOfThreeWords", [](test_tree &, std::vector<uint32_t> &tags) {
            tag_list(tags, {3, 0x54410002, 0x10000000});
        }, placement_status::unreadable_memory, unreadable_memory_message}),
    [](const ::testing::TestParamInfo<hostile_case> &info) {
        return std::string(info.param.name);
    });
// clang-format on

// Nothing that describes memory at all is the one case where RAM is assumed: from kernel_dest's
// RAM start through the window the translation table maps.
TEST(PlaceDictionary, AssumesRamOnlyWithoutAnyMemoryDescription) {
    test_tree tree;
    const std::vector<uint32_t> core_only = {5, 0x54410001, 0, 0x1000, 0, 0, 0};
    for (const uint32_t boot_data :
         {0u, static_cast<uint32_t>(tree.start()), address_of(core_only)}) {
        record_boot_data(boot_data);
        const orvek::dictionary_placement placement =
            orvek::place_dictionary(mib, dest, 0x100000, {0, 0});
        EXPECT_EQ(placement.status, placement_status::placed) << std::hex << boot_data;
        EXPECT_EQ(placement.address, dest + 0x100000u) << std::hex << boot_data;
    }
    record_boot_data(0);
}

TEST(ReadBootMemory, TooManyReservationsAreFlagged) {
    test_tree tree;
    tree.memory("memory@80000000", {0x80000000, 0x20000000});
    for (uint32_t index = 0; index < orvek::boot_memory::max_reserved; ++index) {
        ASSERT_EQ(fdt_add_mem_rsv(tree.blob(), 0x81000000 + index * 0x1000, 0x1000), 0);
    }
    ASSERT_EQ(was_read, orvek::read_boot_memory(tree.blob(), &memory));
    EXPECT_TRUE(memory.overflow);
}

// place_dictionary after the UEFI stub: the tree's /chosen points at the firmware's exit memory
// map, which then decides alone where free memory is.
constexpr uint32_t efi_loader_data = 2;
constexpr uint32_t efi_boot_services_code = 3;
constexpr uint32_t efi_boot_services_data = 4;
constexpr uint32_t efi_runtime_services_code = 5;
constexpr uint32_t efi_runtime_services_data = 6;
constexpr uint32_t efi_conventional_memory = 7;
constexpr uint32_t efi_acpi_reclaim_memory = 9;
constexpr uint64_t efi_memory_runtime = 1ull << 63;

struct descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t end;  // a multiple of 4 KiB above start
    uint64_t attribute;
};

// How the stub left the map properties.
enum class map_properties { filled, placeholder, size_not_a_multiple, version_2, start_only };

// The firmware's layout: Type at 0, PhysicalStart at 8, NumberOfPages at 24, Attribute at 32,
// `stride` bytes apart; the bytes in between hold a pattern that must not be read as fields.
void put_descriptor(uint8_t *at, const descriptor &d) {
    const uint64_t pages = (d.end - d.start) / 0x1000;
    std::memcpy(at, &d.type, 4);
    std::memcpy(at + 8, &d.start, 8);
    std::memcpy(at + 16, &d.start, 8);
    std::memcpy(at + 24, &pages, 8);
    std::memcpy(at + 32, &d.attribute, 8);
}

// With `self`, one more descriptor last: the map's own pages as ACPI reclaim memory, where the
// stub keeps the map it publishes.
std::vector<uint8_t> memory_map(const std::vector<descriptor> &map, uint32_t stride,
                                bool self = true) {
    std::vector<uint8_t> bytes((map.size() + (self ? 1 : 0)) * stride, 0xa5);
    for (size_t index = 0; index < map.size(); ++index) {
        put_descriptor(bytes.data() + index * stride, map[index]);
    }
    if (self) {
        const uint64_t start = reinterpret_cast<uintptr_t>(bytes.data()) & ~0xfffull;
        const uint64_t end =
            (reinterpret_cast<uintptr_t>(bytes.data()) + bytes.size() + 0xfff) & ~0xfffull;
        put_descriptor(bytes.data() + map.size() * stride, {9, start, end, 0});
    }
    return bytes;
}

// The pages a host buffer occupies, as one "reg" entry of one address and one size cell.
std::vector<uint32_t> pages_of(const std::vector<uint8_t> &bytes) {
    const uint32_t start =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes.data())) & ~0xfffu;
    const uint32_t end = (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bytes.data())) +
                          static_cast<uint32_t>(bytes.size()) + 0xfff) &
                         ~0xfffu;
    return {start, end - start};
}

void describe_uefi_map(test_tree &tree, const std::vector<uint8_t> &map, uint32_t stride,
                       map_properties properties) {
    const int chosen = tree.node("/", "chosen");
    const uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map.data()));
    uint32_t size = static_cast<uint32_t>(map.size());
    uint32_t version = 1;
    if (properties == map_properties::placeholder) {
        tree.cells(chosen, "orvek,uefi-mmap-start", {0xffffffff, 0xffffffff});
        tree.cells(chosen, "orvek,uefi-mmap-size", {0xffffffff});
        tree.cells(chosen, "orvek,uefi-mmap-desc-size", {0xffffffff});
        tree.cells(chosen, "orvek,uefi-mmap-desc-ver", {0xffffffff});
        return;
    }
    if (properties == map_properties::size_not_a_multiple) {
        size -= 8;
    }
    if (properties == map_properties::version_2) {
        version = 2;
    }
    tree.cells(chosen, "orvek,uefi-mmap-start", {0, start});
    if (properties == map_properties::start_only) {
        return;
    }
    tree.cells(chosen, "orvek,uefi-mmap-size", {size});
    tree.cells(chosen, "orvek,uefi-mmap-desc-size", {stride});
    tree.cells(chosen, "orvek,uefi-mmap-desc-ver", {version});
}

struct uefi_case {
    const char *name;
    std::vector<descriptor> map;
    uint32_t stride;
    map_properties properties;
    bool memory_node;  // one for 0x80000000..0x90000000, as a firmware tree may carry
    uint32_t kernel_dest;
    uint32_t size;
    placement_status status;
    uint32_t address;
    // With a memory node, another one covers the map itself, unless this is false.
    bool map_in_memory_nodes = true;
    bool map_describes_itself = true;
    bool firmware_translation = false;  // the firmware's MMU is still on
    bool uefi_road = false;             // the decoder was given the hand-off's machine type
};

class UefiMemoryMap : public ::testing::TestWithParam<uefi_case> {};

constexpr uint32_t uefi_kernel_size = 0x800000;
// The stub's kernel allocation, from its 2 MiB base at the window's start.
constexpr descriptor kernel_area = {efi_loader_data, 0x80000000, 0x80a00000, 0};
// Where the dictionary goes when the map is not used: past the kernel's area in the bank.
constexpr uint32_t without_map = 0x80808000;

TEST_P(UefiMemoryMap, PlacesTheDictionaryOnlyInFreeMemoryInTheWindow) {
    const uefi_case &c = GetParam();
    test_tree tree;
    const std::vector<uint8_t> map = memory_map(c.map, c.stride, c.map_describes_itself);
    if (c.memory_node) {
        tree.memory("memory@80000000", {0x80000000, 0x10000000});
        if (c.map_in_memory_nodes) {
            tree.memory("memory@map", pages_of(map));
        }
    }
    describe_uefi_map(tree, map, c.stride, c.properties);
    orvek::fake_firmware_translation = c.firmware_translation;
    orvek::asked_section_table = 0;
    saved_machine_type = c.uefi_road ? 0xffffffff : 0;
    // The test's own memory is reserved too; the cases' addresses must stay clear of it.
    for (const uint64_t host :
         {tree.start(), static_cast<uint64_t>(reinterpret_cast<uintptr_t>(map.data()))}) {
        ASSERT_TRUE(host < 0x70000000 || host >= 0xa0000000) << std::hex << host;
    }
    record_boot_data(static_cast<uint32_t>(tree.start()));
    const orvek::dictionary_placement placement =
        orvek::place_dictionary(c.size, c.kernel_dest, uefi_kernel_size, {0, 0});
    record_boot_data(0);
    orvek::fake_firmware_translation = false;
    saved_machine_type = 0;
    EXPECT_EQ(placement.status, c.status);
    if (c.status == placement_status::placed && c.properties == map_properties::filled) {
        // The translation in question is judged against the boot core's own table.
        EXPECT_EQ(orvek::asked_section_table,
                  (c.kernel_dest - SECTION_TABLE_SIZE) & ~(SECTION_TABLE_SIZE - 1u));
    }
    if (c.status == placement_status::placed) {
        EXPECT_EQ(placement.address, c.address) << std::hex << placement.address;
    }
}

constexpr uint32_t four_mib = 0x400000;
constexpr auto filled = map_properties::filled;
constexpr auto unreadable = placement_status::unreadable_memory;
constexpr auto outside = placement_status::outside_ram;

// Free memory in pieces, with firmware ranges between: only the merged run of boot-services
// code and data and conventional memory from 0x80e20000 to 0x81500000 holds 4 MiB.
const std::vector<descriptor> fragmented = {
    kernel_area,
    {efi_conventional_memory, 0x80a00000, 0x80c00000, 0},
    {efi_runtime_services_data, 0x80c00000, 0x80c10000, efi_memory_runtime},
    {efi_conventional_memory, 0x80c10000, 0x80e00000, 0},
    {efi_acpi_reclaim_memory, 0x80e00000, 0x80e20000, 0},
    {efi_boot_services_code, 0x80e20000, 0x81000000, 0},
    {efi_boot_services_data, 0x81000000, 0x81200000, 0},
    {efi_conventional_memory, 0x81200000, 0x81500000, 0},
    {efi_runtime_services_code, 0x81500000, 0x81510000, efi_memory_runtime},
    {efi_conventional_memory, 0x81510000, 0x81800000, 0},
    {efi_loader_data, 0x81800000, 0x90000000, 0}};

// Free memory below the window (where the table maps memory strongly ordered) and across its
// end: only 3 MiB of it is usable.
const std::vector<descriptor> across_the_window = {
    {efi_conventional_memory, 0x7c000000, 0x80000000, 0},
    kernel_area,
    {efi_loader_data, 0x80a00000, 0x8fd00000, 0},
    {efi_conventional_memory, 0x8fd00000, 0x98000000, 0}};

// Boot-services memory right above the kernel, then a smaller stretch of conventional memory: 6 MiB
// of each, touching.
const std::vector<descriptor> boot_services_below = {
    kernel_area,
    {efi_boot_services_data, 0x80a00000, 0x81000000, 0},
    {efi_conventional_memory, 0x81000000, 0x81600000, 0},
    {efi_loader_data, 0x81600000, 0x90000000, 0}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, UefiMemoryMap,
    ::testing::Values(
        // name, map, stride, properties, memory node, kernel_dest, size, status, address
        uefi_case{"FreeOnlyAboveTheKernel",
                  {kernel_area, {efi_conventional_memory, 0x80a00000, 0x88000000, 0}}, 40, filled,
                  true, dest, four_mib, placed, 0x80a00000},
        uefi_case{"KernelInFreeMemoryKeepsItsArea",
                  {{efi_conventional_memory, 0x80000000, 0x88000000, 0}}, 40, filled, false, dest,
                  four_mib, placed, without_map},
        // kernel_dest 0x8003c000: its table is at 0x80038000, the window still from 0x80000000
        uefi_case{"FreeOnlyBelowTheKernel",
                  {{efi_acpi_reclaim_memory, 0x80000000, 0x80010000, 0},
                   {efi_conventional_memory, 0x80010000, 0x80030000, 0},
                   {efi_loader_data, 0x80030000, 0x90000000, 0}},
                  40, filled, true, 0x8003c000, 0x20000, placed, 0x80010000},
        uefi_case{"FragmentedFreeMemoryIsMerged", fragmented, 40, filled, true, dest, four_mib,
                  placed, 0x80e20000},
        uefi_case{"Stride48", fragmented, 48, filled, true, dest, four_mib, placed, 0x80e20000},
        uefi_case{"UnsortedNeighboursAreMerged",
                  {{efi_conventional_memory, 0x80c00000, 0x80e00000, 0}, kernel_area,
                   {efi_conventional_memory, 0x80a00000, 0x80b00000, 0},
                   {efi_boot_services_data, 0x80b00000, 0x80c00000, 0}},
                  40, filled, true, dest, four_mib, placed, 0x80a00000},
        uefi_case{"RuntimeAttributeIsNotFree",
                  {kernel_area,
                   {efi_conventional_memory, 0x80a00000, 0x81000000, efi_memory_runtime},
                   {efi_conventional_memory, 0x82000000, 0x83000000, 0}},
                  40, filled, true, dest, four_mib, placed, 0x82000000},
        uefi_case{"FreeMemoryIsCutToTheWindow", across_the_window, 40, filled, true, dest,
                  0x300000, placed, 0x8fd00000},
        uefi_case{"NothingOutsideTheWindowCounts", across_the_window, 40, filled, true, dest,
                  0x301000, no_room, 0},
        uefi_case{"NoRoom",
                  {kernel_area, {efi_conventional_memory, 0x80a00000, 0x80c00000, 0},
                   {efi_loader_data, 0x80c00000, 0x90000000, 0}},
                  40, filled, true, dest, four_mib, no_room, 0},
        uefi_case{"PlaceholderKeepsTheMemoryNodes", fragmented, 40, map_properties::placeholder,
                  true, dest, four_mib, placed, without_map},
        uefi_case{"PlaceholderWithoutMemoryNodesAssumesRam", fragmented, 40,
                  map_properties::placeholder, false, dest, four_mib, placed, without_map},
        // A map that is there but cannot be read, or lies outside RAM: the memory nodes would
        // say nothing of what the firmware still uses, so the boot halts.
        uefi_case{"SizeNotAMultipleIsUnreadable", fragmented, 40,
                  map_properties::size_not_a_multiple, true, dest, four_mib, unreadable, 0},
        uefi_case{"VersionTwoIsUnreadable", fragmented, 40, map_properties::version_2, true,
                  dest, four_mib, unreadable, 0},
        uefi_case{"ShortStrideIsUnreadable", fragmented, 32, filled, true, dest, four_mib,
                  unreadable, 0},
        uefi_case{"HalfThePropertiesIsUnreadable", fragmented, 40, map_properties::start_only,
                  true, dest, four_mib, unreadable, 0},
        uefi_case{"MapOutsideTheMemoryNodes", fragmented, 40, filled, true, dest, four_mib,
                  outside, 0, false},
        // After this boot's stub the map is the authority on RAM, whatever the tree's nodes say.
        uefi_case{"MapOutsideTheMemoryNodesOnTheUefiRoad", fragmented, 40, filled, true, dest,
                  four_mib, placed, 0x80e20000, false, true, false, true},
        uefi_case{"MapInMemoryItDoesNotDescribeOnTheUefiRoad", fragmented, 40, filled, true,
                  dest, four_mib, outside, 0, false, false, false, true},
        uefi_case{"MapInMemoryItDoesNotDescribe", fragmented, 40, filled, false, dest, four_mib,
                  outside, 0, true, false},
        // While the firmware's translation is live its tables may lie in boot-services memory:
        // only conventional memory counts. With the boot core's own table, both do.
        uefi_case{"FirmwareTranslationSkipsBootServicesMemory", boot_services_below, 40, filled,
                  true, dest, four_mib, placed, 0x81000000, true, true, true},
        uefi_case{"FirmwareTranslationWithRoomOnlyInBootServicesMemory", boot_services_below, 40,
                  filled, true, dest, 0x600001, no_room, 0, true, true, true},
        uefi_case{"OwnTranslationTakesBootServicesMemory", boot_services_below, 40, filled, true,
                  dest, 0x600001, placed, 0x80a00000}),
    [](const ::testing::TestParamInfo<uefi_case> &info) { return std::string(info.param.name); });
// clang-format on

// A map more fragmented than the ranges kept: the smallest runs are dropped, not the one that
// fits, and nothing halts.
TEST(UefiMemoryMapReading, TooManyFreeRunsKeepTheLargest) {
    std::vector<descriptor> map = {kernel_area};
    for (uint32_t index = 0; index < 2 * orvek::boot_memory::max_free; ++index) {
        const uint64_t start = 0x80a00000 + index * 0x2000;
        map.push_back({efi_conventional_memory, start, start + 0x1000, 0});
        map.push_back({efi_loader_data, start + 0x1000, start + 0x2000, 0});
        if (index == orvek::boot_memory::max_free) {
            map.push_back({efi_conventional_memory, 0x84000000, 0x85000000, 0});
        }
    }
    test_tree tree;
    const std::vector<uint8_t> bytes = memory_map(map, 40);
    describe_uefi_map(tree, bytes, 40, filled);

    ASSERT_EQ(was_read, orvek::read_boot_memory(tree.blob(), &memory, {0x80000000, 0x90000000}));
    EXPECT_TRUE(memory.uefi_map);
    EXPECT_FALSE(memory.overflow);
    EXPECT_EQ(memory.free_count, orvek::boot_memory::max_free);
    EXPECT_EQ(memory.bank_count, 0u);
    const std::vector<address_range> kept = {memory.free_ranges,
                                             memory.free_ranges + memory.free_count};
    EXPECT_NE(std::find(kept.begin(), kept.end(), address_range{0x84000000, 0x85000000}),
              kept.end());
}

TEST(ReadBootMemory, TagListGivesMemoryTagsAndKeepsItselfAndTheInitrd) {
    alignas(4) uint32_t tags[] = {
        5, 0x54410001, 0,          0x1000,     0,      // ATAG_CORE
        4, 0x54410002, 0x2000,     0,                  // ATAG_MEM {size, start}: the list's own RAM
        3, 0x54410009, 0x20,                           // another tag, skipped
        4, 0x54420005, 0xa1000000, 0x80000,            // ATAG_INITRD2 {start, size}
        4, 0x54410002, 0x0,        0xb0000000,         // empty bank
        4, 0x54410002, 0x08000000, 0xb0000000, 0, 0};  // ATAG_NONE
    const uint64_t list = reinterpret_cast<uintptr_t>(tags);
    const uint32_t ram = static_cast<uint32_t>(list) & ~0xfffu;
    tags[8] = ram;
    ASSERT_EQ(was_read, orvek::read_boot_memory(tags, &memory));
    const std::vector<address_range> banks = {{ram, ram + 0x2000ull}, {0xb0000000, 0xb8000000}};
    EXPECT_EQ(banks_of(memory), banks);
    const std::vector<address_range> reserved = {{0xa1000000, 0xa1080000},
                                                 {list, list + sizeof(tags)}};
    EXPECT_EQ(reserved_of(memory), reserved);
}

// ---- The same decision before the exit, on the firmware's current map ----------------------

// 16 KiB of text compressed by the xz program with `options` (cached).
const std::vector<uint8_t> &xz_with(const std::string &options) {
    static std::map<std::string, std::vector<uint8_t>> cache;
    std::vector<uint8_t> &stream = cache[options];
    if (stream.empty()) {
        const std::string base = ::testing::TempDir() + "orvek-dict-" + std::to_string(getpid());
        {
            std::ofstream out(base + ".bin", std::ios::binary);
            for (int line = 0; line < 512; ++line) {
                out << "line " << line * 7919 % 1000 << " of the text\n";
            }
        }
        const std::string command = std::string(ORVEK_XZ) + " --format=xz " + options + " -c '" +
                                    base + ".bin' > '" + base + ".xz'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream in(base + ".xz", std::ios::binary);
        stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        std::remove((base + ".bin").c_str());
        std::remove((base + ".xz").c_str());
    }
    return stream;
}

struct request_case {
    const char *name;
    const char *options;  // for xz; null: the stream's magic is broken
    uint32_t request;
};

class XzDictionaryRequest : public ::testing::TestWithParam<request_case> {};

// What liblzma will ask the allocator for, read from the first block header.
TEST_P(XzDictionaryRequest, IsTheFirstBlocksDictionaryAsTheDecoderAllocatesIt) {
    const request_case &c = GetParam();
    std::vector<uint8_t> stream = xz_with(c.options ? c.options : "--lzma2=dict=1MiB");
    if (!c.options) {
        stream[1] ^= 0xff;
    }
    ASSERT_GT(stream.size(), 32u);
    EXPECT_EQ(orvek::xz_dictionary_request(stream.data(), static_cast<uint32_t>(stream.size())),
              c.request);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, XzDictionaryRequest,
    ::testing::Values(
        request_case{"Smallest", "--lzma2=dict=4KiB", 0x1000},
        request_case{"ThreeTimesAPowerOfTwo", "--lzma2=dict=384KiB", 384 * 1024},
        request_case{"AfterTheArmFilter", "--arm --lzma2=dict=1536KiB", 1536 * 1024},
        request_case{"AsTheImageBuildsIt", "--arm --lzma2=preset=9e,dict=8MiB", 8 * 1024 * 1024},
        // The header stores the next size it can express, and the decoder uses that.
        request_case{"RoundedUpByTheHeader", "--lzma2=dict=1000000", 0x100000},
        // Several threads write the block's sizes into its header before the filters.
        request_case{"SizesInTheHeader", "-T2 --arm --lzma2=dict=384KiB", 384 * 1024},
        request_case{"NoXzMagic", nullptr, 0}),
    [](const ::testing::TestParamInfo<request_case> &info) {
        return std::string(info.param.name);
    });
// clang-format on

struct pre_exit_case {
    const char *name;
    std::vector<descriptor> map;
    uint32_t stride;
    bool firmware_translation;
    const char *options;  // the payload's xz options; null: a payload without the xz magic
    placement_status status;
    uint32_t address;
    uint32_t later_bytes = 0;  // still to be allocated before the exit
};

class PlaceDictionaryInMemoryMap : public ::testing::TestWithParam<pre_exit_case> {};

TEST_P(PlaceDictionaryInMemoryMap, DecidesAsTheBootCoreWillAfterTheExit) {
    const pre_exit_case &c = GetParam();
    std::vector<uint8_t> stream = xz_with(c.options ? c.options : "--lzma2=dict=1MiB");
    if (!c.options) {
        stream[0] ^= 0xff;
    }
    test_image::set_payload(stream, 0x100000);
    const std::vector<uint8_t> map = memory_map(c.map, 48, false);
    orvek::fake_firmware_translation = c.firmware_translation;
    orvek::asked_section_table = 0;
    const orvek::dictionary_placement placement = orvek::place_dictionary_in_memory_map(
        map.data(), static_cast<uint32_t>(map.size()), c.stride, dest, c.later_bytes);
    const bool fits = dictionary_fits_memory_map(map.data(), static_cast<uint32_t>(map.size()),
                                                 c.stride, dest, c.later_bytes);
    orvek::fake_firmware_translation = false;
    EXPECT_EQ(placement.status, c.status);
    EXPECT_EQ(fits, c.status == placement_status::placed);
    if (c.status == placement_status::placed) {
        EXPECT_EQ(placement.address, c.address) << std::hex << placement.address;
    }
}

// Free memory right above the stub's kernel allocation, 2 MiB of it.
const std::vector<descriptor> two_mib_above(uint32_t type) {
    return {kernel_area,
            {type, 0x80a00000, 0x80c00000, 0},
            {efi_loader_data, 0x80c00000, 0x90000000, 0}};
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PlaceDictionaryInMemoryMap,
    ::testing::Values(
        // name, map, stride, firmware translation live, payload, status, address
        pre_exit_case{"ConventionalMemoryAboveTheKernel", two_mib_above(efi_conventional_memory),
                      48, true, "--lzma2=dict=1MiB", placed, 0x80a00000},
        pre_exit_case{"BootServicesMemoryWhileTheFirmwareTranslationIsLive",
                      two_mib_above(efi_boot_services_data), 48, true, "--lzma2=dict=1MiB",
                      no_room, 0},
        pre_exit_case{"BootServicesMemoryUnderTheBootCoresOwnTranslation",
                      two_mib_above(efi_boot_services_data), 48, false, "--lzma2=dict=1MiB",
                      placed, 0x80a00000},
        pre_exit_case{"DictionaryLargerThanTheFreeMemory", two_mib_above(efi_conventional_memory),
                      48, true, "--lzma2=dict=3MiB", no_room, 0},
        pre_exit_case{"RoomLeftForLaterAllocations", two_mib_above(efi_conventional_memory), 48,
                      true, "--lzma2=dict=1MiB", placed, 0x80a00000, 0x100000},
        pre_exit_case{"NoRoomLeftForLaterAllocations", two_mib_above(efi_conventional_memory), 48,
                      true, "--lzma2=dict=1MiB", no_room, 0, 0x100001},
        pre_exit_case{"FreeMemoryBelowTheWindowDoesNotCount",
                      {{efi_conventional_memory, 0x70000000, 0x78000000, 0}, kernel_area}, 48, true,
                      "--lzma2=dict=1MiB", no_room, 0},
        pre_exit_case{"StrideTooShortForADescriptor", two_mib_above(efi_conventional_memory), 32,
                      true, "--lzma2=dict=1MiB", no_room, 0},
        // The heap holds a dictionary this small; a payload without a readable block header is
        // the boot core's to report.
        pre_exit_case{"SmallDictionaryNeedsNoRoom", {}, 48, true, "--lzma2=dict=16KiB", placed, 0},
        pre_exit_case{"UnreadablePayloadIsLeftToTheBootCore", {}, 48, true, nullptr, placed, 0}),
    [](const ::testing::TestParamInfo<pre_exit_case> &info) {
        return std::string(info.param.name);
    });
// clang-format on

}  // namespace

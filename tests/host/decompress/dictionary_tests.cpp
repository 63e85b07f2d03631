// Where the XZ dictionary goes: the pure decision as a table, then the reading of device trees
// and tag lists that feeds it.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <vector>

#include "dictionary.h"

namespace orvek {
// Found by argument-dependent lookup, for comparing and printing the reader's results.
bool operator==(const AddressRange &a, const AddressRange &b)
{
    return a.start == b.start && a.end == b.end;
}

void PrintTo(const AddressRange &range, std::ostream *out)
{
    *out << std::hex << "[0x" << range.start << ", 0x" << range.end << ")";
}
}  // namespace orvek

namespace {

using orvek::AddressRange;
using orvek::PlacementStatus;

constexpr uint64_t kGiB = 0x40000000ull;

struct ChooseCase {
    const char *name;
    std::vector<AddressRange> banks;
    uint32_t kernel_dest;
    std::vector<AddressRange> reserved;
    uint32_t size;
    PlacementStatus status;
    uint32_t address;
};

class ChooseDictionaryAddress : public ::testing::TestWithParam<ChooseCase> {};

TEST_P(ChooseDictionaryAddress, FindsTheLowestClearAlignedPlace)
{
    const ChooseCase &c = GetParam();
    const orvek::Placement placement = orvek::choose_dictionary_address(
        c.banks.data(), c.banks.size(), c.kernel_dest, c.reserved.data(), c.reserved.size(),
        c.size);
    EXPECT_EQ(placement.status, c.status);
    if (c.status == PlacementStatus::placed) {
        EXPECT_EQ(placement.address, c.address) << std::hex << placement.address;
    }
}

const AddressRange kBank = {0x80000000, 0x90000000};  // 256 MiB
constexpr uint32_t kDest = 0x80008000;
constexpr uint32_t kMiB = 0x100000;
constexpr auto placed = PlacementStatus::placed;
constexpr auto no_room = PlacementStatus::no_room;
constexpr auto no_bank = PlacementStatus::no_kernel_bank;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ChooseDictionaryAddress,
    ::testing::Values(
        // name, banks, kernel_dest, reserved ranges, size, status, address
        ChooseCase{"EmptyBankGivesItsStart", {kBank}, kDest, {}, kMiB, placed, 0x80000000},
        ChooseCase{"RangeOverItsFirstByteMovesPastIt", {kBank}, kDest,
                   {{0x80000000, 0x80000001}}, kMiB, placed, 0x80001000},
        ChooseCase{"RangeStartingRightAtTheEndIsClear", {kBank}, kDest,
                   {{0x80100000, 0x80200000}}, kMiB, placed, 0x80000000},
        ChooseCase{"RangeStartingOnTheLastByteOverlaps", {kBank}, kDest,
                   {{0x800fffff, 0x80200000}}, kMiB, placed, 0x80200000},
        ChooseCase{"UnalignedEndIsRoundedUp", {kBank}, kDest,
                   {{0x80000000, 0x80123457}}, kMiB, placed, 0x80124000},
        ChooseCase{"LowestGapWinsWhateverTheOrder", {kBank}, kDest,
                   {{0x80400000, 0x80500000}, {0x80000000, 0x80200000}}, 0x200000,
                   placed, 0x80200000},
        ChooseCase{"GapOneByteShortIsSkipped", {kBank}, kDest,
                   {{0x80400000, 0x80500000}, {0x80000000, 0x80200001}}, 0x200000,
                   placed, 0x80500000},
        ChooseCase{"KernelAndImageAsOnABoard", {kBank}, kDest,
                   {{0x80004000, 0x81898544}, {0x82000000, 0x826bb618}, {0x88000000, 0x88010000}},
                   0x1900000, placed, 0x826bc000},
        ChooseCase{"FitsExactlyUpToTheBankEnd", {kBank}, kDest,
                   {{0x80000000, 0x8ff00000}}, kMiB, placed, 0x8ff00000},
        ChooseCase{"OneByteTooManyForTheBankEnd", {kBank}, kDest,
                   {{0x80000000, 0x8ff00000}}, kMiB + 1, no_room, 0},
        ChooseCase{"BankTooSmall", {{0x80000000, 0x80100000}}, kDest, {}, 0x200000, no_room, 0},
        ChooseCase{"RangeBelowTheBankCannotPlaceItOutside", {{0x80000000, 0x80100000}}, kDest,
                   {{0x70000000, 0x70001000}, {0x80000000, 0x80100000}}, 0x1000, no_room, 0},
        ChooseCase{"NoBank", {}, kDest, {}, kMiB, no_bank, 0},
        ChooseCase{"KernelOutsideEveryBank", {{0x40000000, 0x80000000}, {0x90000000, 0xa0000000}},
                   kDest, {}, kMiB, no_bank, 0},
        ChooseCase{"KernelInTheSecondBankOnly", {{0x40000000, 0x50000000}, kBank}, kDest, {}, kMiB,
                   placed, 0x80000000},
        ChooseCase{"BankEndBeyond4GiBIsClipped", {{3 * kGiB, 5 * kGiB}}, 0xc0008000,
                   {{3 * kGiB, 0xfff00000}}, kMiB, placed, 0xfff00000},
        ChooseCase{"NothingPastTheClippedEnd", {{3 * kGiB, 5 * kGiB}}, 0xc0008000,
                   {{3 * kGiB, 0xfff00000}}, kMiB + 1, no_room, 0},
        ChooseCase{"RangesAbove4GiBAndEmptyOnesChangeNothing", {kBank}, kDest,
                   {{5 * kGiB, 6 * kGiB}, {0x80000800, 0x80000800}}, kMiB, placed, 0x80000000},
        ChooseCase{"UnalignedBankStartIsRoundedUp", {{0x80000800, 0x90000000}}, kDest, {}, kMiB,
                   placed, 0x80001000},
        ChooseCase{"NeverAtAddressZero", {{0, 0x10000000}}, 0x8000, {}, kMiB, placed, 0x1000}),
    [](const ::testing::TestParamInfo<ChooseCase> &info) { return std::string(info.param.name); });
// clang-format on

// Device trees for read_boot_memory, built with libfdt's read-write API.
class Tree {
public:
    explicit Tree(uint32_t address_cells = 1, uint32_t size_cells = 1) : buffer_(0x4000)
    {
        EXPECT_EQ(fdt_create_empty_tree(blob(), static_cast<int>(buffer_.size())), 0);
        EXPECT_EQ(fdt_setprop_u32(blob(), 0, "#address-cells", address_cells), 0);
        EXPECT_EQ(fdt_setprop_u32(blob(), 0, "#size-cells", size_cells), 0);
    }
    void *blob() { return buffer_.data(); }
    uint64_t start() { return reinterpret_cast<uintptr_t>(blob()); }
    int node(const char *parent_path, const char *name)
    {
        const int parent = fdt_path_offset(blob(), parent_path);
        int offset = fdt_subnode_offset(blob(), parent, name);
        if (offset < 0) {
            offset = fdt_add_subnode(blob(), parent, name);
        }
        EXPECT_GE(offset, 0);
        return offset;
    }
    void cells(int node, const char *name, std::vector<uint32_t> values)
    {
        for (uint32_t &value : values) {
            value = cpu_to_fdt32(value);
        }
        const int length = static_cast<int>(values.size() * 4);
        EXPECT_EQ(fdt_setprop(blob(), node, name, values.data(), length), 0);
    }
    void text(int node, const char *name, const char *value, int length)
    {
        EXPECT_EQ(fdt_setprop(blob(), node, name, value, length), 0);
    }
    void memory(const char *name, std::vector<uint32_t> reg)
    {
        const int offset = node("/", name);
        text(offset, "device_type", "memory", 7);
        cells(offset, "reg", std::move(reg));
    }
    // The reader's view keeps the totalsize as built.
    AddressRange extent() { return {start(), start() + fdt_totalsize(blob())}; }

private:
    std::vector<uint8_t> buffer_;
};

std::vector<AddressRange> banks_of(const orvek::BootMemory &memory)
{
    return {memory.banks, memory.banks + memory.bank_count};
}

std::vector<AddressRange> reserved_of(const orvek::BootMemory &memory)
{
    return {memory.reserved, memory.reserved + memory.reserved_count};
}

orvek::BootMemory memory;  // large for a test's stack frame

TEST(ReadBootMemory, OneCellTreeGivesBanksOfExactlyTheMemoryNodes)
{
    Tree tree;
    tree.memory("memory@80000000",
                {0x80000000, 0x20000000, 0xa0000000, 0, 0xc0000000, 0x1000, 0xdead});
    tree.memory("memory@40000000", {0x40000000, 0x100000});
    const int almost = tree.node("/", "memory@10000000");
    tree.text(almost, "device_type", "Memory", 7);
    tree.cells(almost, "reg", {0x10000000, 0x100000});
    tree.cells(tree.node("/", "plain-memory"), "reg", {0x20000000, 0x100000});

    ASSERT_TRUE(orvek::read_boot_memory(tree.blob(), &memory));
    // Entries of size 0 and a trailing partial entry are ignored. fdt_add_subnode puts each new
    // node first, so the later memory node comes first in the tree.
    const std::vector<AddressRange> banks = {
        {0x40000000, 0x40100000}, {0x80000000, 0xa0000000}, {0xc0000000, 0xc0001000}};
    EXPECT_EQ(banks_of(memory), banks);
    EXPECT_EQ(reserved_of(memory), std::vector<AddressRange>{tree.extent()});
    EXPECT_FALSE(memory.overflow);
}

TEST(ReadBootMemory, TwoCellTreeKeepsSixtyFourBitBoundsAndEveryReservation)
{
    Tree tree(2, 2);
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

    ASSERT_TRUE(orvek::read_boot_memory(tree.blob(), &memory));
    EXPECT_EQ(banks_of(memory), (std::vector<AddressRange>{{0x80000000, 0x180000000ull}}));
    const std::vector<AddressRange> expected = {tree.extent(),
                                                {0x88000000, 0x88400000},
                                                {0x8f000000, 0x8f010000},
                                                {0x100000000ull, 0x100001000ull},
                                                {0x8e000000, 0x8e200000},
                                                {0x8d000000, 0x8d001000}};
    EXPECT_EQ(reserved_of(memory), expected);
}

// The dictionary stays inside the memory the loader lets the kernel use, as the memory-start
// probe reads it: "orvek,usable-memory" over "reg", cut to "orvek,usable-memory-range".
TEST(ReadBootMemory, UsableMemoryNarrowsTheBanks)
{
    Tree tree;
    const int node = tree.node("/", "memory@40000000");
    tree.text(node, "device_type", "memory", 7);
    tree.cells(node, "reg", {0x40000000, 0x10000000});
    tree.cells(node, "orvek,usable-memory", {0x40000000, 0x08000000, 0x60000000, 0x1000000});
    tree.memory("memory@80000000", {0x80000000, 0x10000000});
    tree.cells(tree.node("/", "chosen"), "orvek,usable-memory-range",
               {0x44000000, 0x3c800000, 0x80800000, 0x1000000});

    ASSERT_TRUE(orvek::read_boot_memory(tree.blob(), &memory));
    // memory@80000000 (added later, so first in the tree) is cut at the range's end; the range's
    // second entry, which would extend it, does not count; "reg" of the first node is not read.
    const std::vector<AddressRange> banks = {
        {0x80000000, 0x80800000}, {0x44000000, 0x48000000}, {0x60000000, 0x61000000}};
    EXPECT_EQ(banks_of(memory), banks);
}

TEST(ReadBootMemory, UnusableTreesAndListsGiveNoDescription)
{
    EXPECT_FALSE(orvek::read_boot_memory(nullptr, &memory));

    Tree three_cells(3, 1);
    three_cells.memory("memory@0", {0, 0, 0, 0x1000});
    EXPECT_FALSE(orvek::read_boot_memory(three_cells.blob(), &memory));

    Tree bad_reserved;
    bad_reserved.cells(bad_reserved.node("/", "reserved-memory"), "#address-cells", {3});
    EXPECT_FALSE(orvek::read_boot_memory(bad_reserved.blob(), &memory));

    Tree broken;
    reinterpret_cast<fdt_header *>(broken.blob())->version = cpu_to_fdt32(1);
    EXPECT_FALSE(orvek::read_boot_memory(broken.blob(), &memory));

    const uint32_t no_core[] = {5, 0x54410002, 0x1000, 0x80000000, 0, 0, 0};
    EXPECT_FALSE(orvek::read_boot_memory(no_core, &memory));
    const uint32_t malformed[] = {2, 0x54410001, 1, 0x54410009};  // a tag of one word
    EXPECT_FALSE(orvek::read_boot_memory(malformed, &memory));
}

TEST(ReadBootMemory, TooManyReservationsAreFlagged)
{
    Tree tree;
    tree.memory("memory@80000000", {0x80000000, 0x20000000});
    for (uint32_t index = 0; index < orvek::BootMemory::kMaxReserved; ++index) {
        ASSERT_EQ(fdt_add_mem_rsv(tree.blob(), 0x81000000 + index * 0x1000, 0x1000), 0);
    }
    ASSERT_TRUE(orvek::read_boot_memory(tree.blob(), &memory));
    EXPECT_TRUE(memory.overflow);
}

TEST(ReadBootMemory, TagListGivesMemoryTagsAndKeepsItselfAndTheInitrd)
{
    const uint32_t tags[] = {
        5, 0x54410001, 0, 0x1000, 0,        // ATAG_CORE
        4, 0x54410002, 0x08000000, 0xa0000000,  // ATAG_MEM {size, start}
        3, 0x54410009, 0x20,                // another tag, skipped
        4, 0x54420005, 0xa1000000, 0x80000,  // ATAG_INITRD2 {start, size}
        4, 0x54410002, 0x0, 0xb0000000,      // empty bank
        4, 0x54410002, 0x08000000, 0xb0000000,
        0, 0};                              // ATAG_NONE
    ASSERT_TRUE(orvek::read_boot_memory(tags, &memory));
    const std::vector<AddressRange> banks = {{0xa0000000, 0xa8000000}, {0xb0000000, 0xb8000000}};
    EXPECT_EQ(banks_of(memory), banks);
    const uint64_t list = reinterpret_cast<uintptr_t>(tags);
    const std::vector<AddressRange> reserved = {{0xa1000000, 0xa1080000},
                                                {list, list + sizeof(tags)}};
    EXPECT_EQ(reserved_of(memory), reserved);
}

}  // namespace

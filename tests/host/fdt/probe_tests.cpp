// Host tests of the memory-start probe and its cell readers, against device trees compiled by dtc.
#include "boot_core.h"

#include <gtest/gtest.h>
#include <libfdt.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#ifndef ORVEK_PROBE_DTB_DIR
#error "ORVEK_PROBE_DTB_DIR must name the folder of the compiled fixtures"
#endif

namespace {

// A blob in 8-byte aligned storage, as a boot loader hands it over.
struct tree_blob {
    std::vector<uint64_t> words;
    uint8_t *bytes() { return reinterpret_cast<uint8_t *>(words.data()); }
    size_t size = 0;
};

tree_blob load_dtb(const std::string &fixture) {
    const std::string path = std::string(ORVEK_PROBE_DTB_DIR) + "/" + fixture + ".dtb";
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    tree_blob blob;
    blob.size = data.size();
    blob.words.resize((data.size() + 7) / 8 + 1);
    std::memcpy(blob.bytes(), data.data(), data.size());
    return blob;
}

void put_be32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Damage applied to a compiled tree before the probe sees it.
enum class tree_damage {
    none,
    break_magic,            // first word no longer the device-tree magic
    empty_structure_block,  // header claims a structure block of 0 bytes: the walk cannot start
    bad_tag_at_low_bank,    // an invalid tag where the node memory@40000000 begins
    // Headers that lie: a totalsize libfdt's read functions refuse, with the structure block near
    // its end (far outside the blob), or one its header check refuses, with the block 2 GiB away.
    // The node walk reads the structure block without looking at the header.
    totalsize_int_max_structure_at_end,
    totalsize_beyond_int_max_structure_far
};

const char *damage_name(tree_damage damage) {
    switch (damage) {
    case tree_damage::none: return "";
    case tree_damage::break_magic: return "_broken_magic";
    case tree_damage::empty_structure_block: return "_empty_structure";
    case tree_damage::bad_tag_at_low_bank: return "_bad_tag";
    case tree_damage::totalsize_int_max_structure_at_end: return "_int_max_structure_at_end";
    case tree_damage::totalsize_beyond_int_max_structure_far:
        return "_beyond_int_max_structure_far";
    }
    return "_unknown";
}

void apply(tree_damage damage, tree_blob &blob) {
    uint8_t *tree = blob.bytes();
    switch (damage) {
    case tree_damage::none: break;
    case tree_damage::break_magic: tree[0] = 0xD1; break;
    case tree_damage::empty_structure_block:
        put_be32(tree + offsetof(fdt_header, size_dt_struct), 0);
        ASSERT_LT(fdt_next_node(tree, -1, nullptr), 0);
        break;
    case tree_damage::bad_tag_at_low_bank: {
        const int node = fdt_path_offset(tree, "/memory@40000000");
        ASSERT_GE(node, 0);
        put_be32(tree + fdt_off_dt_struct(tree) + node, 0xFFFFFFFF);
        // The walk must now end in an error, not at the end of the tree.
        int offset = fdt_next_node(tree, -1, nullptr);
        while (offset >= 0) offset = fdt_next_node(tree, offset, nullptr);
        ASSERT_NE(offset, -FDT_ERR_NOTFOUND);
        break;
    }
    case tree_damage::totalsize_int_max_structure_at_end:
        put_be32(tree + offsetof(fdt_header, totalsize), 0x7fffffff);
        put_be32(tree + offsetof(fdt_header, off_dt_struct), 0x7fff0000);
        ASSERT_EQ(fdt_check_header(tree), 0) << "the header check alone lets it through";
        break;
    case tree_damage::totalsize_beyond_int_max_structure_far:
        put_be32(tree + offsetof(fdt_header, totalsize), 0xfffffff0);
        put_be32(tree + offsetof(fdt_header, off_dt_struct), 0x80000000);
        break;
    }
}

// Where the boot data comes from: a compiled fixture, a tag list, or nothing.
enum class boot_data_source { tree, tag_list, null_pointer };

// A tag list (core tag, a memory tag for 512 MiB at 0x40000000, end tag) in host byte order,
// which is what a little-endian boot loader leaves in memory.
const uint32_t tag_list[] = {5,          0x54410001, 0,          4096, 0, 4,
                             0x54410002, 0x20000000, 0x40000000, 0,    0};

struct probe_case {
    boot_data_source source;
    const char *fixture;  // for boot_data_source::tree
    uint32_t guessed_start;
    uint32_t expected;
    tree_damage damage;
};

std::string case_name(const testing::TestParamInfo<probe_case> &info) {
    const probe_case &c = info.param;
    std::string name;
    if (c.source == boot_data_source::null_pointer)
        name = "null";
    else if (c.source == boot_data_source::tag_list)
        name = "tag_list";
    else
        name = c.fixture;
    name += damage_name(c.damage);
    char guess[24];
    std::snprintf(guess, sizeof guess, "_guess_%08x", c.guessed_start);
    name += guess;
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

constexpr boot_data_source tree = boot_data_source::tree;
constexpr tree_damage none = tree_damage::none;

const probe_case probe_cases[] = {
    // Without a usable range: a bank holding the guess keeps it, unrounded; otherwise the lowest
    // bank base, rounded up to 2 MiB.
    {tree, "probe-one-bank", 0x40000000, 0x40000000, none},
    {tree, "probe-one-bank", 0x00000000, 0x40000000, none},
    {tree, "probe-one-bank", 0x58000000, 0x58000000, none},
    {tree, "probe-one-bank", 0x60000000, 0x40000000, none},  // the end is outside the bank
    {tree, "probe-bank-off-boundary", 0x40000000, 0x40200000, none},
    {tree, "probe-two-banks", 0x00000000, 0x40000000, none},
    {tree, "probe-two-banks", 0x48000000, 0x40000000, none},
    {tree, "probe-two-banks", 0x50000000, 0x50000000, none},
    {tree, "probe-no-memory", 0x40000000, 0x40000000, none},

    // A usable range: the lowest overlap with it counts, the guess only when nothing overlaps.
    {tree, "probe-usable-range", 0x40000000, 0x48000000, none},
    {tree, "probe-usable-range", 0x00000000, 0x48000000, none},
    {tree, "probe-usable-range-no-overlap", 0x40000000, 0x40000000, none},
    {tree, "probe-usable-range-no-overlap", 0x00000000, 0x00000000, none},
    {tree, "probe-usable-range-below-bank", 0x40000000, 0x40200000, none},
    {tree, "probe-usable-range-two-entries", 0x00000000, 0x48000000, none},
    {tree, "probe-usable-range-cells-2", 0x40000000, 0x48000000, none},
    {tree, "probe-usable-range-short", 0x00000000, 0x40200000, none},  // shorter than an entry
    {tree, "probe-usable-range-size-zero", 0x00000000, 0x00000000, none},
    {tree, "probe-usable-range-high-word", 0x00000000, 0x00000000, none},

    // Which nodes and which property describe the banks.
    {tree, "probe-usable-memory", 0x40000000, 0x48000000, none},
    {tree, "probe-usable-memory-short", 0x40000000, 0x60000000, none},
    {tree, "probe-device-type", 0x00000000, 0x60000000, none},

    // Entry layouts.
    {tree, "probe-reg-12-bytes", 0x00000000, 0x40200000, none},
    {tree, "probe-zero-size-bank", 0x00000000, 0x40000000, none},
    {tree, "probe-cells-2-2", 0x00000000, 0x40000000, none},
    {tree, "probe-cells-2-2-4g", 0xF8000000, 0xF8000000, none},
    {tree, "probe-cells-2-2-4g", 0x40000000, 0x40000000, none},
    {tree, "probe-cells-1-2", 0x00000000, 0x40200000, none},
    {tree, "probe-cells-2-1", 0x00000000, 0x40200000, none},
    {tree, "probe-cell-counts-default", 0x00000000, 0x40200000, none},
    {tree, "probe-address-cells-0", 0x00000000, 0x00000000, none},
    {tree, "probe-address-cells-3", 0x00000000, 0x00000000, none},
    {tree, "probe-size-cells-0", 0x00000000, 0x00000000, none},
    {tree, "probe-size-cells-3", 0x00000000, 0x00000000, none},

    // Rounding at the top of the 32-bit space: no boundary above 0xFFE00000 leaves the guess.
    {tree, "probe-bank-at-top-boundary", 0x00000000, 0xFFE00000, none},
    {tree, "probe-bank-near-top", 0x08000000, 0x08000000, none},

    // Boot data that is no usable tree.
    {boot_data_source::null_pointer, nullptr, 0x40000000, 0x40000000, none},
    {boot_data_source::tag_list, nullptr, 0x00000000, 0x00000000, none},
    {tree, "probe-one-bank", 0x00000000, 0x00000000, tree_damage::break_magic},
    {tree, "probe-one-bank", 0x00000000, 0x00000000, tree_damage::empty_structure_block},
    // An error part-way through the walk ends it; the bank seen before it still counts.
    {tree, "probe-two-banks", 0x00000000, 0x50000000, tree_damage::bad_tag_at_low_bank},
    // A header that libfdt refuses: nothing behind it is read, the guess stands.
    {tree, "probe-one-bank", 0x00000000, 0x00000000,
     tree_damage::totalsize_int_max_structure_at_end},
    {tree, "probe-one-bank", 0x00000000, 0x00000000,
     tree_damage::totalsize_beyond_int_max_structure_far},
};

void PrintTo(const probe_case &c, std::ostream *out) {
    *out << (c.fixture ? c.fixture : "-") << damage_name(c.damage) << std::hex << " guess 0x"
         << c.guessed_start << " -> 0x" << c.expected;
}

class ProbeMemoryStart : public testing::TestWithParam<probe_case> {};

TEST_P(ProbeMemoryStart, FindsRamStart) {
    const probe_case &c = GetParam();
    const void *boot_data = nullptr;
    tree_blob blob;
    if (c.source == boot_data_source::tree) {
        blob = load_dtb(c.fixture);
        ASSERT_GT(blob.size, 0u);
        apply(c.damage, blob);
        boot_data = blob.bytes();
    } else if (c.source == boot_data_source::tag_list) {
        boot_data = tag_list;
    }
    const std::vector<uint64_t> before = blob.words;

    EXPECT_EQ(probe_memory_start(c.guessed_start, boot_data), c.expected)
        << std::hex << "guessed_start 0x" << c.guessed_start;
    EXPECT_EQ(blob.words, before) << "the probe wrote into the tree";
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeMemoryStart, testing::ValuesIn(probe_cases), case_name);

// Cells as they lie in a tree: big-endian bytes.
const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x0F, 0xED, 0xCB, 0xA9};

struct cell_case {
    uint32_t count;
    uint64_t expected;
};

void PrintTo(const cell_case &c, std::ostream *out) { *out << "count " << c.count; }

class ReadCells : public testing::TestWithParam<cell_case> {};

TEST_P(ReadCells, ReadsBigEndianCells) {
    EXPECT_EQ(read_cells(cells, GetParam().count), GetParam().expected);
}

// Two cells make one 64-bit value, high word first; any other count reads the first cell alone.
INSTANTIATE_TEST_SUITE_P(Counts, ReadCells,
                         testing::Values(cell_case{1, 0x12345678u},
                                         cell_case{2, 0x123456789ABCDEF0u},
                                         cell_case{0, 0x12345678u}, cell_case{3, 0x12345678u}),
                         [](const testing::TestParamInfo<cell_case> &info) {
                             return "count_" + std::to_string(info.param.count);
                         });

TEST(ReadCells, NeedsNoAlignment) {
    uint8_t shifted[9] = {};
    std::memcpy(shifted + 1, cells, 8);
    EXPECT_EQ(read_cells(shifted + 1, 2), 0x123456789ABCDEF0u);
}

TEST(RootCellCount, ReadsTheRootProperty) {
    tree_blob blob = load_dtb("probe-address-cells-3");
    EXPECT_EQ(root_cell_count(blob.bytes(), "#address-cells"), 3u);
    EXPECT_EQ(root_cell_count(blob.bytes(), "#size-cells"), 1u);
    tree_blob wide = load_dtb("probe-cells-2-1");
    EXPECT_EQ(root_cell_count(wide.bytes(), "#address-cells"), 2u);
}

TEST(RootCellCount, MissingOrShortPropertyCountsAsOne) {
    tree_blob blob = load_dtb("probe-cell-counts-default");
    EXPECT_EQ(root_cell_count(blob.bytes(), "#address-cells"), 1u);  // missing
    EXPECT_EQ(root_cell_count(blob.bytes(), "#size-cells"), 1u);     // 2 bytes
}

TEST(RootCellCount, NoRootCountsAsOne) {
    tree_blob blob = load_dtb("probe-address-cells-3");
    blob.bytes()[0] = 0;  // libfdt finds no root in a blob without the magic
    EXPECT_EQ(root_cell_count(blob.bytes(), "#address-cells"), 1u);
}

}  // namespace

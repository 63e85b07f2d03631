// What of the boot data the checks before the move and the decompression see in their way: read
// only as the dictionary placement reads it, and never less than what was read of boot data the
// placement will refuse later (the move must leave it for the placement to find).
#include <gtest/gtest.h>
#include <libfdt.h>

#include <string>
#include <vector>

#include "boot_data_check.h"

namespace {

using orvek::boot_data_item;

constexpr uint32_t atag_core = 0x54410001;
constexpr uint32_t atag_mem = 0x54410002;
constexpr uint32_t atag_cmdline = 0x54410009;
constexpr uint32_t atag_initrd2 = 0x54420005;

// The boot data a row builds, and the stretch the boot is about to write.
struct overlap_scene {
    std::vector<uint32_t> words;  // a tag list, or the buffer a tree is built in
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t at(uint32_t byte_offset) const {
        return reinterpret_cast<uintptr_t>(words.data()) + byte_offset;
    }
};

struct overlap_case {
    const char *name;
    void (*build)(overlap_scene &scene);
    boot_data_item expected;
};

void PrintTo(const overlap_case &c, std::ostream *out) { *out << c.name; }

// Core; ATAG_MEM giving the list's first 64 bytes as its one bank; a 4 KiB tag running past the
// bank; behind it (never to be read) an ATAG_INITRD2 at 0x81000000; the end.
void list_past_its_bank(overlap_scene &s) {
    s.words = {5, atag_core, 0, 0x1000, 0, 4, atag_mem, 64, 0, 0x400, atag_cmdline};
    s.words.resize(9 + 0x400);
    s.words.insert(s.words.end(), {4, atag_initrd2, 0x81000000, 0x1000, 0, 0});
    s.words[8] = static_cast<uint32_t>(s.at(0));
}

// An empty tree whose totalsize claims 0x7fffffff bytes: libfdt's own check accepts it, the
// dictionary placement does not.
void tree_claiming_int_max(overlap_scene &s) {
    s.words.assign(0x400, 0);
    ASSERT_EQ(fdt_create_empty_tree(s.words.data(), 0x1000), 0);
    fdt_set_totalsize(s.words.data(), 0x7fffffff);
}

class BootDataOverlapping : public ::testing::TestWithParam<overlap_case> {};

TEST_P(BootDataOverlapping, SeesWhatThePlacementReads) {
    const overlap_case &c = GetParam();
    overlap_scene scene;
    c.build(scene);
    EXPECT_EQ(orvek::boot_data_overlapping(scene.words.data(), scene.start, scene.end), c.expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, BootDataOverlapping,
    ::testing::Values(
        overlap_case{"TagListInitrd", [](overlap_scene &s) {
            s.words = {5, atag_core, 0, 0x1000, 0, 4, atag_initrd2, 0x81000000, 0x1000, 0, 0};
            s.start = 0x81000800;
            s.end = 0x81002000;
        }, boot_data_item::initrd},
        // The walk stops where the tag leaves the bank: the initrd behind it is never read, and
        // the placement refuses the list.
        overlap_case{"TagPastItsBankHidesWhatFollows", [](overlap_scene &s) {
            list_past_its_bank(s);
            s.start = 0x81000000;
            s.end = 0x81001000;
        }, boot_data_item::none},
        overlap_case{"TagListReadPartInTheWay", [](overlap_scene &s) {
            list_past_its_bank(s);
            s.start = s.at(36);  // the long tag's header
            s.end = s.at(40);
        }, boot_data_item::tag_list},
        overlap_case{"TreeHeaderClaimingIntMaxLeftAlone", [](overlap_scene &s) {
            tree_claiming_int_max(s);
            s.start = s.at(0x2000);
            s.end = s.at(0x3000);
        }, boot_data_item::none},
        overlap_case{"TreeHeaderClaimingIntMaxInTheWay", [](overlap_scene &s) {
            tree_claiming_int_max(s);
            s.start = s.at(0);
            s.end = s.at(4);
        }, boot_data_item::device_tree}),
    [](const ::testing::TestParamInfo<overlap_case> &info) {
        return std::string(info.param.name);
    });
// clang-format on

}  // namespace

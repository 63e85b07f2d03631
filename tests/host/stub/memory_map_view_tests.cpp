// The memory-map view every map walk of the stub uses: descriptors at the firmware's stride,
// whole descriptors only, and no descriptors at all for a stride that cannot hold one.
#include "memory_map_view.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

namespace {

struct view_case {
    const char *name;
    UINTN stride;
    UINTN map_size;
    UINTN descriptors;  // what the view must hold
};
void PrintTo(const view_case &c, std::ostream *out) { *out << c.name; }

class MemoryMapView : public testing::TestWithParam<view_case> {};

// Eight slots of 64 bytes, each opening with a Type that tells its offset; the view must find
// descriptor i exactly i strides in, by index and by iteration alike, and nothing else.
TEST_P(MemoryMapView, HoldsTheWholeDescriptorsAtItsStride) {
    const view_case &c = GetParam();
    std::vector<uint64_t> storage(8 * 64 / 8, 0);
    uint8_t *bytes = reinterpret_cast<uint8_t *>(storage.data());
    for (UINTN offset = 0; offset + 4 <= storage.size() * 8; offset += 4)
        memcpy(bytes + offset, &offset, 4);  // every 4-byte word holds its own offset

    const efi::memory_map_view view(bytes, c.map_size, c.stride);

    EXPECT_EQ(c.descriptors, view.size());
    EXPECT_EQ(c.descriptors == 0, view.empty());
    UINTN seen = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : view) {
        EXPECT_EQ(seen * c.stride, d.Type) << "descriptor " << seen;
        EXPECT_EQ(&d, &view[seen]);
        seen++;
    }
    EXPECT_EQ(c.descriptors, seen);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryMapView,
    testing::Values(view_case{"StructureSizedStride", 40, 3 * 40, 3},
                    view_case{"LargerStride", 48, 4 * 48, 4},
                    view_case{"TrailingBytesShortOfAStride", 48, 2 * 48 + 40, 2},
                    view_case{"MapShorterThanOneDescriptor", 48, 47, 0},
                    view_case{"EmptyMap", 48, 0, 0}, view_case{"StrideZero", 0, 96, 0},
                    view_case{"StrideBelowTheStructure", 39, 3 * 39, 0},
                    view_case{"StrideOfAHalfDescriptor", 24, 4 * 24, 0}),
    [](const testing::TestParamInfo<view_case> &info) { return std::string(info.param.name); });

}  // namespace

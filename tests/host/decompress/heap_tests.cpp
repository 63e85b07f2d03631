// The bump heap over a 64 KiB decompressor_heap, and the fatal-error path.
#include <gtest/gtest.h>
#include <unistd.h>

#include "boot_core.h"
#include "dictionary.h"
#include "test_image.h"

namespace {

// The allocator keeps its state in globals that outlive a test, so SetUp rewinds all of it before
// each one.
class BumpHeap : public ::testing::Test {
protected:
    void SetUp() override {
        start = test_image::heap_base();
        // Tests expect the first block exactly at start, which holds only if rounding up to 8
        // leaves start unchanged.
        ASSERT_EQ(start % 8, 0u);
        heap_start = start;
        heap_end = start + test_image::heap_size;
        // With a zero cursor, the first accepted request is served from heap_start.
        heap_cursor = 0;
        live_block_count = 0;
    }
    static uint32_t address(const void *block) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
    }
    uint32_t start = 0;
};

TEST_F(BumpHeap, WholeHeapIsRefusedBecauseABlockMustEndBelowHeapEnd) {
    // The block would end at start + 65536, which equals heap_end.
    EXPECT_EQ(bump_alloc(65536), nullptr);
    EXPECT_EQ(live_block_count, 0u);
    EXPECT_GE(heap_cursor, heap_end);
    // The cursor stays past the end, so even a small request fails until the heap empties.
    EXPECT_EQ(bump_alloc(1), nullptr);
}

TEST_F(BumpHeap, OneByteLessThanTheHeapFits) {
    void *block = bump_alloc(65535);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(address(block), start);
    EXPECT_EQ(heap_cursor, start + 65535);
    EXPECT_EQ(live_block_count, 1u);
}

TEST_F(BumpHeap, NegativeRequestLeavesTheCursorAlone) {
    // With the top bit set the size is negative as a signed value, and it is refused before the
    // cursor moves, unlike an oversized request.
    EXPECT_EQ(bump_alloc(0x80000000u), nullptr);
    EXPECT_EQ(heap_cursor, 0u);
    ASSERT_NE(bump_alloc(24), nullptr);
    EXPECT_EQ(bump_alloc(0xfffffff0u), nullptr);
    EXPECT_EQ(heap_cursor, start + 24);
    EXPECT_EQ(live_block_count, 1u);
}

TEST_F(BumpHeap, BlocksAreEightAlignedAndComeBackOnlyAllTogether) {
    void *first = bump_alloc(1);
    void *second = bump_alloc(1);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(address(first), start);
    // The first block leaves the cursor at start + 1, which rounds up to start + 8; one more byte
    // makes it start + 9.
    EXPECT_EQ(address(second), start + 8);
    EXPECT_EQ(live_block_count, 2u);

    bump_release(first);
    EXPECT_EQ(heap_cursor, start + 9);
    EXPECT_EQ(live_block_count, 1u);
    bump_release(second);
    EXPECT_EQ(heap_cursor, start);
    EXPECT_EQ(live_block_count, 0u);
    // The emptied heap serves from its start again, and so does one emptied after a refusal.
    EXPECT_EQ(address(bump_alloc(16)), start);
    EXPECT_EQ(bump_alloc(65536), nullptr);
    // The 16-byte block is still live, and a null release counts for it, so the count reaches zero
    // and the cursor rewinds.
    bump_release(nullptr);
    EXPECT_EQ(address(bump_alloc(65535)), start);
}

TEST_F(BumpHeap, UnalignedStartIsRoundedUpAndNoEndMeansNoBound) {
    heap_start = start + 3;
    heap_end = 0;
    // The block ends at 0x80000007, far beyond the real heap, so only its address is checked and
    // nothing is written to it.
    EXPECT_EQ(address(bump_alloc(0x7fffffffu - start)), start + 8);
}

TEST_F(BumpHeap, RequestThatWouldWrapTheAddressSpaceIsRefused) {
    heap_start = 0xfffffff0u;
    heap_end = 0;
    // 0xfffffff0 + 0x20 wraps to 0x10; with no heap_end, only a wrap check can refuse this.
    EXPECT_EQ(bump_alloc(0x20), nullptr);
    EXPECT_EQ(live_block_count, 0u);
}

struct halt_case {
    const char *name;
    void (*trigger)();
    const char *message;
};

class FatalError : public ::testing::TestWithParam<halt_case> {};

TEST_P(FatalError, PrintsTheFramedMessageAndStops) {
    const halt_case &c = GetParam();
    // The statement runs in a child process, where emit_char exits with 0 only if the whole
    // console text matches; other framed text exits with 3.
    EXPECT_EXIT(
        {
            alarm(10);  // a halt that never completes its framing fails instead of hanging
            test_image::exit_at_halt(std::string("\n\n") + c.message + "\n\n -- System halted");
            c.trigger();
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Traps, FatalError,
    ::testing::Values(
        halt_case{"halt", [] { halt_with_message("any message"); }, "any message"},
        halt_case{"division", [] { division_by_zero_trap(); }, "Attempting division by 0!"},
        halt_case{"overflow", [] { overflow_trap(1, 2, 3); }, "detected buffer overflow"}),
    [](const ::testing::TestParamInfo<halt_case> &info) { return std::string(info.param.name); });

}  // namespace

// unpack_xz_payload and run_decompressor against real .xz streams made by xz at test time, with
// the dictionary placed in a RAM bank that a device tree describes.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot_core.h"
#include "dictionary.h"
#include "image_constants.h"
#include "test_image.h"

extern "C" {
extern uint32_t output_address;
extern uint32_t saved_machine_type;
extern const uint8_t kernel_payload[];
}

namespace {

constexpr uint32_t kRamSize = 0x1000000;  // 16 MiB bank; the tree sits at its start
constexpr uint32_t kTreeSize = 0x1000;
constexpr uint32_t kernel_offset = KERNEL_OFFSET;
constexpr uint8_t kFill = 0xa5;
constexpr uint32_t kKernelSize = 300000;
constexpr uint32_t kDictionarySize = 384 * 1024;  // the smallest xz dictionary size >= the kernel

alignas(0x4000) uint8_t ram[kRamSize];

uint32_t address_of(const void *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

uint8_t *kernel_dest() { return ram + kernel_offset; }

using test_image::kernel_like;
using test_image::xz_stream;

// A device tree at the start of `ram` whose one memory node covers `bank_size` bytes of it.
void describe_ram(uint32_t bank_size) {
    ASSERT_EQ(fdt_create_empty_tree(ram, kTreeSize), 0);
    ASSERT_EQ(fdt_setprop_u32(ram, 0, "#address-cells", 1), 0);
    ASSERT_EQ(fdt_setprop_u32(ram, 0, "#size-cells", 1), 0);
    const int node = fdt_add_subnode(ram, 0, "memory");
    ASSERT_GE(node, 0);
    ASSERT_EQ(fdt_setprop_string(ram, node, "device_type", "memory"), 0);
    const uint32_t reg[] = {cpu_to_fdt32(address_of(ram)), cpu_to_fdt32(bank_size)};
    ASSERT_EQ(fdt_setprop(ram, node, "reg", reg, sizeof(reg)), 0);
    record_boot_data(address_of(ram));
}

std::vector<std::string> messages;

void record_message(const char *message) { messages.emplace_back(message); }

// Bytes of ram in [from, to) that no longer hold the fill.
size_t touched(uint32_t from, uint32_t to) {
    size_t count = 0;
    for (uint32_t at = from; at < to; ++at) {
        count += ram[at] != kFill;
    }
    return count;
}

enum class Change {
    none,
    bad_magic,
    truncated,
    flipped_data,
    block_check,
    trailing_bytes,
    short_size_word
};
enum class Memory { bank, tiny_bank, no_boot_data };

struct UnpackCase {
    const char *name;
    const char *options;
    Change change;
    Memory memory;
    uint32_t heap_size;
    const char *message;  // null: decoded
};

class UnpackXzPayload : public ::testing::TestWithParam<UnpackCase> {
protected:
    void SetUp() override {
        std::memset(ram, kFill, kRamSize);
        heap_start = test_image::heap_base();
        heap_cursor = 0;
        live_block_count = 0;
        messages.clear();
    }
};

TEST_P(UnpackXzPayload, DecodesOrReportsExactlyOnceWithTheHeapEmptyAgain) {
    const UnpackCase &c = GetParam();
    heap_end = heap_start + c.heap_size;
    const std::vector<uint8_t> data = kernel_like(kKernelSize, 7);
    std::vector<uint8_t> stream = xz_stream(data, c.options);
    uint32_t size_word = kKernelSize;
    switch (c.change) {
    case Change::none: break;
    case Change::bad_magic: stream[0] ^= 0xff; break;
    case Change::truncated: stream.resize(stream.size() * 3 / 4); break;
    case Change::flipped_data: stream[stream.size() / 2] ^= 0x10; break;
    case Change::block_check: {
        // One block: its 4-byte CRC-32 lies directly before the index, whose size the footer's
        // backward-size field gives in 4-byte units, minus one.
        const size_t footer = stream.size() - 12;
        uint32_t backward = 0;
        std::memcpy(&backward, &stream[footer + 4], 4);
        stream[footer - (backward + 1) * 4 - 1] ^= 0x01;
        break;
    }
    case Change::trailing_bytes:
        for (uint32_t index = 0; index < 1000; ++index) {
            stream.push_back(static_cast<uint8_t>(index * 37 + 11));
        }
        break;
    case Change::short_size_word: size_word = kKernelSize - 1; break;
    }
    test_image::set_payload(stream, size_word);

    switch (c.memory) {
    case Memory::bank: describe_ram(kRamSize); break;
    case Memory::tiny_bank: describe_ram(kernel_offset + kKernelSize + 0x10000); break;
    case Memory::no_boot_data: record_boot_data(0); break;
    }

    const int result = unpack_xz_payload(kernel_payload, static_cast<uint32_t>(stream.size()),
                                         kernel_dest(), record_message);

    EXPECT_EQ(live_block_count, 0u);
    EXPECT_EQ(heap_cursor, heap_start);
    if (c.message == nullptr) {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
        // Nothing but the tree, the kernel and the dictionary right above the kernel was written.
        const uint32_t kernel_end = kernel_offset + kKernelSize;
        const uint32_t dictionary = (address_of(ram + kernel_end) + 0xfff) & ~0xfffu;
        const uint32_t dictionary_offset = dictionary - address_of(ram);
        EXPECT_EQ(touched(kTreeSize, kernel_offset), 0u);
        EXPECT_EQ(touched(kernel_end, dictionary_offset), 0u);
        EXPECT_GT(touched(dictionary_offset, dictionary_offset + kDictionarySize), 0u);
        EXPECT_EQ(touched(dictionary_offset + kDictionarySize, kRamSize), 0u);
    } else {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
    }
}

constexpr uint32_t kHeap = test_image::kHeapSize;
constexpr const char *kArm = "--check=crc32 --arm --lzma2=preset=6,dict=384KiB";
constexpr const char *kCorrupt = "XZ-compressed data is corrupt";
constexpr const char *kUnsupported =
    "Input was encoded with settings that are not supported by this XZ decoder";

INSTANTIATE_TEST_SUITE_P(
    Streams, UnpackXzPayload,
    ::testing::Values(
        UnpackCase{"ArmFilterAndCrc32", kArm, Change::none, Memory::bank, kHeap, nullptr},
        UnpackCase{"Lzma2AloneAndCrc32", "--check=crc32 --lzma2=preset=6,dict=384KiB", Change::none,
                   Memory::bank, kHeap, nullptr},
        UnpackCase{"NoCheck", "--check=none --arm --lzma2=preset=6,dict=384KiB", Change::none,
                   Memory::bank, kHeap, nullptr},
        UnpackCase{"TrailingBytesAreIgnored", kArm, Change::trailing_bytes, Memory::bank, kHeap,
                   nullptr},
        UnpackCase{"BadMagic", kArm, Change::bad_magic, Memory::bank, kHeap,
                   "Input is not in the XZ format (wrong magic bytes)"},
        UnpackCase{"Truncated", kArm, Change::truncated, Memory::bank, kHeap, kCorrupt},
        UnpackCase{"FlippedDataByte", kArm, Change::flipped_data, Memory::bank, kHeap, kCorrupt},
        UnpackCase{"BlockCrcMismatch", kArm, Change::block_check, Memory::bank, kHeap, kCorrupt},
        UnpackCase{"MoreOutputThanTheSizeWord", kArm, Change::short_size_word, Memory::bank, kHeap,
                   kCorrupt},
        UnpackCase{"Crc64CheckIsUnsupported", "--check=crc64 --arm --lzma2=preset=6,dict=384KiB",
                   Change::none, Memory::bank, kHeap, kUnsupported},
        UnpackCase{"Sha256CheckIsUnsupported", "--check=sha256 --lzma2=preset=6,dict=384KiB",
                   Change::none, Memory::bank, kHeap, kUnsupported},
        UnpackCase{"X86FilterIsUnsupported", "--check=crc32 --x86 --lzma2=preset=6,dict=384KiB",
                   Change::none, Memory::bank, kHeap, kUnsupported},
        UnpackCase{"HeapTooSmallForTheDecoderState", kArm, Change::none, Memory::bank, 0x2000,
                   "XZ decompressor ran out of memory"},
        // Without a memory description RAM is assumed from the kernel's RAM start on.
        UnpackCase{"NoBootData", kArm, Change::none, Memory::no_boot_data, kHeap, nullptr},
        UnpackCase{"BankTooSmallForTheDictionary", kArm, Change::none, Memory::tiny_bank, kHeap,
                   "Not enough free memory for the XZ dictionary"}),
    [](const ::testing::TestParamInfo<UnpackCase> &info) { return std::string(info.param.name); });

struct DictionaryCase {
    const char *name;
    uint32_t kernel_size;
    const char *options;
    bool in_ram;
};

class DictionaryMemory : public ::testing::TestWithParam<DictionaryCase> {};

// Below half the heap the dictionary shares the heap with the decoder's state, so no RAM
// description is needed; from half the heap on it goes to RAM, right above the kernel.
TEST_P(DictionaryMemory, SmallDictionariesStayOnTheHeap) {
    const DictionaryCase &c = GetParam();
    std::memset(ram, kFill, kRamSize);
    const std::vector<uint8_t> data = kernel_like(c.kernel_size, 3);
    const std::vector<uint8_t> &stream = xz_stream(data, c.options);
    test_image::set_payload(stream, c.kernel_size);
    if (c.in_ram) {
        describe_ram(kRamSize);
    } else {
        record_boot_data(0);  // no RAM described: RAM assumed from the kernel's RAM start
    }
    heap_start = test_image::heap_base();
    heap_end = heap_start + test_image::kHeapSize;
    heap_cursor = 0;
    live_block_count = 0;
    messages.clear();

    EXPECT_EQ(unpack_xz_payload(kernel_payload, static_cast<uint32_t>(stream.size()), kernel_dest(),
                                record_message),
              0);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
    const uint32_t kernel_end = kernel_offset + c.kernel_size;
    EXPECT_EQ(touched(kernel_end, kRamSize) != 0, c.in_ram);
    EXPECT_EQ(heap_cursor, heap_start);
    EXPECT_EQ(live_block_count, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, DictionaryMemory,
    ::testing::Values(DictionaryCase{"Dictionary4KiB", 3000,
                                     "--check=crc32 --arm --lzma2=preset=6,dict=4KiB", false},
                      DictionaryCase{"Dictionary24KiB", 24000,
                                     "--check=crc32 --arm --lzma2=preset=6,dict=24KiB", false},
                      DictionaryCase{"Dictionary32KiB", 30000,
                                     "--check=crc32 --arm --lzma2=preset=6,dict=32KiB", true}),
    [](const ::testing::TestParamInfo<DictionaryCase> &info) {
        return std::string(info.param.name);
    });

class RunDecompressor : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(ram, kFill, kRamSize);
        describe_ram(kRamSize);
        data = kernel_like(kKernelSize, 11);
        test_image::console.clear();
        // What the start-up code's clearing of the zero-initialised data does before the call.
        heap_cursor = 0;
        live_block_count = 0;
    }
    std::vector<uint8_t> data;
};

TEST_F(RunDecompressor, SuccessfulBootSaysExactlyTwoThings) {
    test_image::set_payload(xz_stream(data, kArm), kKernelSize);
    const uint32_t heap = test_image::heap_base();
    ASSERT_EQ(
        run_decompressor(address_of(kernel_dest()), heap, heap + test_image::kHeapSize, 0x8e0), 0);
    EXPECT_EQ(test_image::console, "Uncompressing Orvek... done, booting the kernel.\n");
    EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
    EXPECT_EQ(output_address, address_of(kernel_dest()));
    EXPECT_EQ(saved_machine_type, 0x8e0u);
    EXPECT_EQ(heap_start, heap);
    EXPECT_EQ(heap_end, heap + test_image::kHeapSize);
    EXPECT_EQ(heap_cursor, heap);
    EXPECT_EQ(live_block_count, 0u);
}

TEST_F(RunDecompressor, BadMagicHaltsWithTheFramedMessage) {
    std::vector<uint8_t> stream = xz_stream(data, kArm);
    stream[1] ^= 0x01;
    test_image::set_payload(stream, kKernelSize);
    const uint32_t heap = test_image::heap_base();
    EXPECT_EXIT(
        {
            alarm(20);
            test_image::exit_at_halt(
                "Uncompressing Orvek...\n\nInput is not in the XZ format "
                "(wrong magic bytes)\n\n -- System halted");
            run_decompressor(address_of(kernel_dest()), heap, heap + test_image::kHeapSize, 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Boot data where the kernel goes: the decompression must halt before it writes a byte, naming
// what is in the way; boot data that only touches the kernel's destination is no obstacle.
enum class BootData { tree_with_initrd, tree, tag_list_with_initrd, tag_list };

struct InTheWayCase {
    const char *name;
    BootData kind;
    uint32_t at;                        // offset in ram of the tree or the list
    uint32_t initrd_start, initrd_end;  // offsets in ram
    const char *message;                // null: decoded
};

void PrintTo(const InTheWayCase &c, std::ostream *out) { *out << c.name; }

class BootDataInTheKernelsWay : public RunDecompressor,
                                public ::testing::WithParamInterface<InTheWayCase> {};

void place_boot_data(const InTheWayCase &c) {
    uint8_t *at = ram + c.at;
    const uint32_t initrd_start = address_of(ram + c.initrd_start);
    const uint32_t initrd_end = address_of(ram + c.initrd_end);
    if (c.kind == BootData::tree || c.kind == BootData::tree_with_initrd) {
        ASSERT_EQ(fdt_create_empty_tree(at, kTreeSize), 0);
        const int node = fdt_add_subnode(at, 0, "memory");
        ASSERT_EQ(fdt_setprop_string(at, node, "device_type", "memory"), 0);
        const uint32_t reg[] = {cpu_to_fdt32(address_of(ram)), cpu_to_fdt32(kRamSize)};
        ASSERT_EQ(fdt_setprop(at, node, "reg", reg, sizeof(reg)), 0);
        if (c.kind == BootData::tree_with_initrd) {
            const int chosen = fdt_add_subnode(at, 0, "chosen");
            ASSERT_EQ(fdt_setprop_u32(at, chosen, "linux,initrd-start", initrd_start), 0);
            ASSERT_EQ(fdt_setprop_u64(at, chosen, "linux,initrd-end", initrd_end), 0);
        }
    } else {
        // ATAG_CORE, ATAG_MEM {size, start}, ATAG_INITRD2 {start, size}, ATAG_NONE.
        std::vector<uint32_t> tags = {5, 0x54410001, 0,        4096,           0,
                                      4, 0x54410002, kRamSize, address_of(ram)};
        if (c.kind == BootData::tag_list_with_initrd) {
            tags.insert(tags.end(), {4, 0x54420005, initrd_start, initrd_end - initrd_start});
        }
        tags.insert(tags.end(), {0, 0});
        std::memcpy(at, tags.data(), tags.size() * 4);
    }
    record_boot_data(address_of(at));
}

TEST_P(BootDataInTheKernelsWay, HaltsBeforeWritingTheKernel) {
    const InTheWayCase &c = GetParam();
    test_image::set_payload(xz_stream(data, kArm), kKernelSize);
    place_boot_data(c);
    const uint32_t heap = test_image::heap_base();
    if (c.message == nullptr) {
        ASSERT_EQ(
            run_decompressor(address_of(kernel_dest()), heap, heap + test_image::kHeapSize, 0), 0);
        EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
        return;
    }
    EXPECT_EXIT(
        {
            alarm(20);
            test_image::exit_at_halt(std::string("\n\n") + c.message + "\n\n -- System halted");
            run_decompressor(address_of(kernel_dest()), heap, heap + test_image::kHeapSize, 0);
        },
        ::testing::ExitedWithCode(0), "");
}

constexpr uint32_t kKernelEnd = kernel_offset + kKernelSize;

INSTANTIATE_TEST_SUITE_P(
    Cases, BootDataInTheKernelsWay,
    ::testing::Values(
        InTheWayCase{"TreeInsideTheKernel", BootData::tree, kernel_offset + 0x10000, 0, 0,
                     "Device tree overlaps the kernel's destination"},
        InTheWayCase{"TreeOverTheKernelsLastByte", BootData::tree, kKernelEnd - 8, 0, 0,
                     "Device tree overlaps the kernel's destination"},
        InTheWayCase{"TreeInitrdInsideTheKernel", BootData::tree_with_initrd, 0,
                     kernel_offset + 0x1000, kernel_offset + 0x2000,
                     "Initial RAM disk overlaps the kernel's destination"},
        InTheWayCase{"TagListInsideTheKernel", BootData::tag_list, kernel_offset + 0x100, 0, 0,
                     "Tag list overlaps the kernel's destination"},
        InTheWayCase{"TagListInitrdOverTheKernel", BootData::tag_list_with_initrd, 0x100,
                     kernel_offset - 0x1000, kernel_offset + 1,
                     "Initial RAM disk overlaps the kernel's destination"},
        // Touching is not overlapping: an initrd that ends where the kernel starts, a tree that
        // starts where it ends.
        InTheWayCase{"InitrdEndsAtTheKernel", BootData::tree_with_initrd, 0, 0x2000, kernel_offset,
                     nullptr},
        InTheWayCase{"TreeRightAfterTheKernel", BootData::tree, kKernelEnd, 0, 0, nullptr}),
    [](const ::testing::TestParamInfo<InTheWayCase> &info) {
        return std::string(info.param.name);
    });

}  // namespace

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
// The tests read these back after run_decompressor: the first is expected to hold the address
// passed as its first argument, the second the value passed as its fourth.
extern uint32_t output_address;
extern uint32_t saved_machine_type;
extern const uint8_t kernel_payload[];
}

namespace {

constexpr uint32_t ram_size = 0x1000000;  // 16 MiB bank; the tree sits at its start
constexpr uint32_t tree_size = 0x1000;
constexpr uint32_t kernel_offset = KERNEL_OFFSET;
constexpr uint8_t fill_byte = 0xa5;
// Above 256 KiB (262144) and below 384 KiB (393216), so a new value may need another
// dictionary_size and other dict= options. It is also a multiple of 8, which keeps a tree placed
// right behind the kernel as well aligned as kernel_offset is.
constexpr uint32_t test_kernel_size = 300000;
constexpr uint32_t dictionary_size = 384 * 1024;  // the smallest xz dictionary size >= the kernel

// Static storage, because the boot data and the decoder refer to it by 32-bit address. The
// alignment also means that rounding an address in it up to 4 KiB gives the same result as
// rounding its offset.
alignas(0x4000) uint8_t ram[ram_size];

uint32_t address_of(const void *pointer) {
    // The cast drops any high bits, so an object passed here must lie in the low 4 GiB for the
    // result to lead back to it.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

uint8_t *kernel_dest() { return ram + kernel_offset; }

using test_image::kernel_like;
using test_image::xz_stream;

// A device tree at the start of `ram` whose one memory node covers `bank_size` bytes of it.
void describe_ram(uint32_t bank_size) {
    // The tree takes up the first tree_size bytes of ram, which is why the checks for stray writes
    // start counting at tree_size.
    ASSERT_EQ(fdt_create_empty_tree(ram, tree_size), 0);
    // One cell each for address and size, to match the two 32-bit words that make up reg below.
    ASSERT_EQ(fdt_setprop_u32(ram, 0, "#address-cells", 1), 0);
    ASSERT_EQ(fdt_setprop_u32(ram, 0, "#size-cells", 1), 0);
    const int node = fdt_add_subnode(ram, 0, "memory");
    ASSERT_GE(node, 0);
    ASSERT_EQ(fdt_setprop_string(ram, node, "device_type", "memory"), 0);
    // Device tree numbers are big-endian, so both words are converted before they are stored:
    // first the start of the bank, then its length.
    const uint32_t reg[] = {cpu_to_fdt32(address_of(ram)), cpu_to_fdt32(bank_size)};
    ASSERT_EQ(fdt_setprop(ram, node, "reg", reg, sizeof(reg)), 0);
    // The address is handed over once the tree is complete, so it does not matter whether the tree
    // is read now or by a later call.
    record_boot_data(address_of(ram));
}

// Global because record_message is passed as a plain function and has no other place to put its
// text. Each test that uses it must clear it before unpacking.
std::vector<std::string> messages;

// Stores a copy of the text, so the comparison does not depend on how long the pointer stays
// valid.
void record_message(const char *message) { messages.emplace_back(message); }

// Bytes of ram in [from, to) that no longer hold the fill.
size_t touched(uint32_t from, uint32_t to) {
    size_t count = 0;
    for (uint32_t at = from; at < to; ++at) {
        // Adds 0 or 1 per byte. A write of 0xa5 itself leaves no trace, so the count is a lower
        // bound of the bytes written; an empty range gives 0.
        count += ram[at] != fill_byte;
    }
    return count;
}

// What is done to the sound stream before decoding. All but short_size_word and none alter the
// stream's bytes; short_size_word leaves them whole and stores a wrong decoded size instead.
enum class stream_change {
    none,
    bad_magic,
    truncated,
    flipped_data,
    block_check,
    trailing_bytes,
    short_size_word
};
// What the decoder is told about RAM: all of ram, a bank that ends 64 KiB above the kernel, or
// nothing at all.
enum class memory_setup { bank, tiny_bank, no_boot_data };

// One row of the table: how xz makes the stream, what is then changed in it, which memory the
// decoder gets and what must come out.
struct unpack_case {
    const char *name;
    const char *options;
    stream_change change;
    memory_setup memory;
    // Distance from heap_start to heap_end for this case; a value below test_image::heap_size
    // starves the decoder.
    uint32_t heap_size;
    const char *message;  // null: decoded
};

class UnpackXzPayload : public ::testing::TestWithParam<unpack_case> {
protected:
    // Puts the shared globals back to a known state, since all cases work on the same ram and
    // heap. heap_end is left to the test body because it depends on the case.
    void SetUp() override {
        std::memset(ram, fill_byte, ram_size);
        heap_start = test_image::heap_base();
        // Starts at 0 although the tests expect heap_start afterwards, so the unpacking itself has
        // to put that value there.
        heap_cursor = 0;
        live_block_count = 0;
        messages.clear();
    }
};

// Makes the stream, applies the case's change, installs payload and boot data, then unpacks. The
// heap checks come before the split into success and failure because they hold for both.
TEST_P(UnpackXzPayload, DecodesOrReportsExactlyOnceWithTheHeapEmptyAgain) {
    const unpack_case &c = GetParam();
    heap_end = heap_start + c.heap_size;
    const std::vector<uint8_t> data = kernel_like(test_kernel_size, 7);
    // A copy, because xz_stream hands out a cached vector that other cases with the same data and
    // options share.
    std::vector<uint8_t> stream = xz_stream(data, c.options);
    uint32_t size_word = test_kernel_size;
    switch (c.change) {
    case stream_change::none: break;
    case stream_change::bad_magic: stream[0] ^= 0xff; break;
    // Keeps the first three quarters: the header stays intact, while the end of the block, the
    // index and the footer are gone.
    case stream_change::truncated: stream.resize(stream.size() * 3 / 4); break;
    // The middle of the stream lies within the block's compressed data, so the header, index and
    // footer stay sound.
    case stream_change::flipped_data: stream[stream.size() / 2] ^= 0x10; break;
    case stream_change::block_check: {
        // One block: its 4-byte CRC-32 lies directly before the index, whose size the footer's
        // backward-size field gives in 4-byte units, minus one.
        const size_t footer = stream.size() - 12;
        uint32_t backward = 0;
        // Copied because the field need not be aligned in the vector. It is little-endian in the
        // stream, so this relies on a little-endian host.
        std::memcpy(&backward, &stream[footer + 4], 4);
        // The index takes (backward + 1) * 4 bytes, and the byte before it is the last one of the
        // block's CRC-32. With a stored value of 2 the index is 12 bytes long and the byte at
        // footer - 13 is changed.
        stream[footer - (backward + 1) * 4 - 1] ^= 0x01;
        break;
    }
    case stream_change::trailing_bytes:
        for (uint32_t index = 0; index < 1000; ++index) {
            // Gives 11, 48, 85 and so on, which is neither the zero padding the format allows
            // after a stream nor the start of another stream.
            stream.push_back(static_cast<uint8_t>(index * 37 + 11));
        }
        break;
    // The stream is sound but decodes to 300000 bytes where the word announces 299999.
    case stream_change::short_size_word: size_word = test_kernel_size - 1; break;
    }
    test_image::set_payload(stream, size_word);

    switch (c.memory) {
    case memory_setup::bank: describe_ram(ram_size); break;
    // The 64 KiB left above the kernel cannot hold the 384 KiB dictionary.
    case memory_setup::tiny_bank: describe_ram(kernel_offset + test_kernel_size + 0x10000); break;
    // Called with 0 instead of being skipped, because an earlier case in the same process may have
    // recorded a tree.
    case memory_setup::no_boot_data: record_boot_data(0); break;
    }

    // The length is taken after the change, so it covers the 1000 trailing bytes or reflects the
    // truncation.
    const int result = unpack_xz_payload(kernel_payload, static_cast<uint32_t>(stream.size()),
                                         kernel_dest(), record_message);

    // Applies to the failing cases too: whatever was allocated before the error must have been
    // released, and the cursor must be back at the start.
    EXPECT_EQ(live_block_count, 0u);
    EXPECT_EQ(heap_cursor, heap_start);
    if (c.message == nullptr) {
        EXPECT_EQ(result, 0);
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty vector.
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
        // Nothing but the tree, the kernel and the dictionary right above the kernel was written.
        const uint32_t kernel_end = kernel_offset + test_kernel_size;
        // Rounds up to the next 4 KiB boundary: 0x513e0 becomes 0x52000, while 0x52000 stays as it
        // is.
        const uint32_t dictionary = (address_of(ram + kernel_end) + 0xfff) & ~0xfffu;
        const uint32_t dictionary_offset = dictionary - address_of(ram);
        EXPECT_EQ(touched(tree_size, kernel_offset), 0u);
        EXPECT_EQ(touched(kernel_end, dictionary_offset), 0u);
        // Some change is enough here: the 300000 bytes of output do not fill a dictionary of
        // 393216 bytes.
        EXPECT_GT(touched(dictionary_offset, dictionary_offset + dictionary_size), 0u);
        EXPECT_EQ(touched(dictionary_offset + dictionary_size, ram_size), 0u);
    } else {
        EXPECT_EQ(result, -1);
        // Comparing the whole vector also catches a second message or none, not just a wrong text.
        EXPECT_EQ(messages, std::vector<std::string>{c.message});
    }
}

constexpr uint32_t whole_heap = test_image::heap_size;
// The dict= size must agree with dictionary_size, because the placement checks compute the end of
// the dictionary from that constant.
constexpr const char *arm_options = "--check=crc32 --arm --lzma2=preset=6,dict=384KiB";
constexpr const char *corrupt_message = "XZ-compressed data is corrupt";
constexpr const char *unsupported_message =
    "Input was encoded with settings that are not supported by this XZ decoder";

// The names become part of the test names, so they must be unique and consist of letters and
// digits. HeapTooSmallForTheDecoderState gets 8 KiB in place of the full 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Streams, UnpackXzPayload,
    ::testing::Values(
        unpack_case{"ArmFilterAndCrc32", arm_options, stream_change::none, memory_setup::bank,
                    whole_heap, nullptr},
        unpack_case{"Lzma2AloneAndCrc32", "--check=crc32 --lzma2=preset=6,dict=384KiB",
                    stream_change::none, memory_setup::bank, whole_heap, nullptr},
        unpack_case{"NoCheck", "--check=none --arm --lzma2=preset=6,dict=384KiB",
                    stream_change::none, memory_setup::bank, whole_heap, nullptr},
        unpack_case{"TrailingBytesAreIgnored", arm_options, stream_change::trailing_bytes,
                    memory_setup::bank, whole_heap, nullptr},
        unpack_case{"BadMagic", arm_options, stream_change::bad_magic, memory_setup::bank,
                    whole_heap, "Input is not in the XZ format (wrong magic bytes)"},
        unpack_case{"Truncated", arm_options, stream_change::truncated, memory_setup::bank,
                    whole_heap, corrupt_message},
        unpack_case{"FlippedDataByte", arm_options, stream_change::flipped_data, memory_setup::bank,
                    whole_heap, corrupt_message},
        unpack_case{"BlockCrcMismatch", arm_options, stream_change::block_check, memory_setup::bank,
                    whole_heap, corrupt_message},
        unpack_case{"MoreOutputThanTheSizeWord", arm_options, stream_change::short_size_word,
                    memory_setup::bank, whole_heap, corrupt_message},
        unpack_case{"Crc64CheckIsUnsupported", "--check=crc64 --arm --lzma2=preset=6,dict=384KiB",
                    stream_change::none, memory_setup::bank, whole_heap, unsupported_message},
        unpack_case{"Sha256CheckIsUnsupported", "--check=sha256 --lzma2=preset=6,dict=384KiB",
                    stream_change::none, memory_setup::bank, whole_heap, unsupported_message},
        unpack_case{"X86FilterIsUnsupported", "--check=crc32 --x86 --lzma2=preset=6,dict=384KiB",
                    stream_change::none, memory_setup::bank, whole_heap, unsupported_message},
        unpack_case{"HeapTooSmallForTheDecoderState", arm_options, stream_change::none,
                    memory_setup::bank, 0x2000, "XZ decompressor ran out of memory"},
        // Without a memory description RAM is assumed from the kernel's RAM start on.
        unpack_case{"NoBootData", arm_options, stream_change::none, memory_setup::no_boot_data,
                    whole_heap, nullptr},
        unpack_case{"BankTooSmallForTheDictionary", arm_options, stream_change::none,
                    memory_setup::tiny_bank, whole_heap,
                    "Not enough free memory for the XZ dictionary"}),
    [](const ::testing::TestParamInfo<unpack_case> &info) { return std::string(info.param.name); });

struct dictionary_case {
    const char *name;
    uint32_t kernel_size;
    const char *options;
    // Selects both the set-up (a described bank or no boot data) and the expectation that memory
    // above the kernel is written or left alone.
    bool in_ram;
};

// Has no SetUp of its own, so the test body resets ram, the heap globals and the messages itself.
class DictionaryMemory : public ::testing::TestWithParam<dictionary_case> {};

// Below half the heap the dictionary shares the heap with the decoder's state, so no RAM
// description is needed; from half the heap on it goes to RAM, right above the kernel.
TEST_P(DictionaryMemory, SmallDictionariesStayOnTheHeap) {
    const dictionary_case &c = GetParam();
    std::memset(ram, fill_byte, ram_size);
    const std::vector<uint8_t> data = kernel_like(c.kernel_size, 3);
    // A reference to the cached stream is enough, as nothing is changed in it here.
    const std::vector<uint8_t> &stream = xz_stream(data, c.options);
    test_image::set_payload(stream, c.kernel_size);
    if (c.in_ram) {
        describe_ram(ram_size);
    } else {
        record_boot_data(0);  // no RAM described: RAM assumed from the kernel's RAM start
    }
    heap_start = test_image::heap_base();
    heap_end = heap_start + test_image::heap_size;
    heap_cursor = 0;
    live_block_count = 0;
    messages.clear();

    EXPECT_EQ(unpack_xz_payload(kernel_payload, static_cast<uint32_t>(stream.size()), kernel_dest(),
                                record_message),
              0);
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
    const uint32_t kernel_end = kernel_offset + c.kernel_size;
    // This tells the two placements apart. Without boot data RAM is still assumed to exist, so a
    // small dictionary wrongly put there would decode just as well; only the changed bytes above
    // the kernel would show it.
    EXPECT_EQ(touched(kernel_end, ram_size) != 0, c.in_ram);
    EXPECT_EQ(heap_cursor, heap_start);
    EXPECT_EQ(live_block_count, 0u);
}

// The heap is 64 KiB, so the limit is 32768 bytes: 24 KiB (24576) stays below it, and 32 KiB meets
// it exactly and goes to RAM. Each kernel is a little smaller than its dictionary.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DictionaryMemory,
    ::testing::Values(dictionary_case{"Dictionary4KiB", 3000,
                                      "--check=crc32 --arm --lzma2=preset=6,dict=4KiB", false},
                      dictionary_case{"Dictionary24KiB", 24000,
                                      "--check=crc32 --arm --lzma2=preset=6,dict=24KiB", false},
                      dictionary_case{"Dictionary32KiB", 30000,
                                      "--check=crc32 --arm --lzma2=preset=6,dict=32KiB", true}),
    [](const ::testing::TestParamInfo<dictionary_case> &info) {
        return std::string(info.param.name);
    });

// Base for tests of the whole run. heap_start and heap_end are not set here because
// run_decompressor receives the heap bounds as arguments and must store them itself.
class RunDecompressor : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(ram, fill_byte, ram_size);
        describe_ram(ram_size);
        data = kernel_like(test_kernel_size, 11);
        // The console collects output across tests, and the success test compares it as a whole.
        test_image::console.clear();
        // What the start-up code's clearing of the zero-initialised data does before the call.
        heap_cursor = 0;
        live_block_count = 0;
    }
    // Serves twice in a test: as the input for xz and as the expected content at the kernel's
    // destination.
    std::vector<uint8_t> data;
};

// Checks the complete console text, so an extra message fails the test as much as a missing one,
// and then the globals the run leaves behind.
TEST_F(RunDecompressor, SuccessfulBootSaysExactlyTwoThings) {
    test_image::set_payload(xz_stream(data, arm_options), test_kernel_size);
    const uint32_t heap = test_image::heap_base();
    ASSERT_EQ(
        run_decompressor(address_of(kernel_dest()), heap, heap + test_image::heap_size, 0x8e0), 0);
    EXPECT_EQ(test_image::console, "Uncompressing Orvek... done, booting the kernel.\n");
    EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
    EXPECT_EQ(output_address, address_of(kernel_dest()));
    EXPECT_EQ(saved_machine_type, 0x8e0u);
    EXPECT_EQ(heap_start, heap);
    EXPECT_EQ(heap_end, heap + test_image::heap_size);
    EXPECT_EQ(heap_cursor, heap);
    EXPECT_EQ(live_block_count, 0u);
}

TEST_F(RunDecompressor, BadMagicHaltsWithTheFramedMessage) {
    std::vector<uint8_t> stream = xz_stream(data, arm_options);
    // Turns the second magic byte from '7' (0x37) into '6' (0x36).
    stream[1] ^= 0x01;
    test_image::set_payload(stream, test_kernel_size);
    const uint32_t heap = test_image::heap_base();
    // A halt does not return, so the run takes place in the child process of a death test, where
    // exit_at_halt turns the expected text into status 0. The alarm kills a child that hangs for
    // 20 seconds; ending by a signal does not count as exiting with 0.
    EXPECT_EXIT(
        {
            alarm(20);
            test_image::exit_at_halt(
                "Uncompressing Orvek...\n\nInput is not in the XZ format "
                "(wrong magic bytes)\n\n -- System halted");
            run_decompressor(address_of(kernel_dest()), heap, heap + test_image::heap_size, 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Boot data where the kernel goes: the decompression must halt before it writes a byte, naming
// what is in the way; boot data that only touches the kernel's destination is no obstacle.
enum class boot_data_kind { tree_with_initrd, tree, tag_list_with_initrd, tag_list };

// Positions are offsets, so the table does not depend on where ram lies; place_boot_data turns
// them into addresses.
struct in_the_way_case {
    const char *name;
    boot_data_kind kind;
    uint32_t at;                        // offset in ram of the tree or the list
    // The end is exclusive. Both are 0 and unused for the kinds without an initrd.
    uint32_t initrd_start, initrd_end;  // offsets in ram
    const char *message;                // null: decoded
};

// Lets gtest show the case by name; otherwise it would dump the bytes of the struct, pointers
// included.
void PrintTo(const in_the_way_case &c, std::ostream *out) { *out << c.name; }

// RunDecompressor already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class BootDataInTheKernelsWay : public RunDecompressor,
                                public ::testing::WithParamInterface<in_the_way_case> {};

// Writes the case's tree or tag list into ram and records its address. It must run after SetUp,
// which fills ram and records a tree of its own.
void place_boot_data(const in_the_way_case &c) {
    uint8_t *at = ram + c.at;
    const uint32_t initrd_start = address_of(ram + c.initrd_start);
    const uint32_t initrd_end = address_of(ram + c.initrd_end);
    if (c.kind == boot_data_kind::tree || c.kind == boot_data_kind::tree_with_initrd) {
        ASSERT_EQ(fdt_create_empty_tree(at, tree_size), 0);
        const int node = fdt_add_subnode(at, 0, "memory");
        ASSERT_EQ(fdt_setprop_string(at, node, "device_type", "memory"), 0);
        const uint32_t reg[] = {cpu_to_fdt32(address_of(ram)), cpu_to_fdt32(ram_size)};
        ASSERT_EQ(fdt_setprop(at, node, "reg", reg, sizeof(reg)), 0);
        if (c.kind == boot_data_kind::tree_with_initrd) {
            const int chosen = fdt_add_subnode(at, 0, "chosen");
            ASSERT_EQ(fdt_setprop_u32(at, chosen, "linux,initrd-start", initrd_start), 0);
            // The start is stored in 4 bytes and the end in 8, so a reader has to go by the length
            // of each property.
            ASSERT_EQ(fdt_setprop_u64(at, chosen, "linux,initrd-end", initrd_end), 0);
        }
    } else {
        // ATAG_CORE, ATAG_MEM {size, start}, ATAG_INITRD2 {start, size}, ATAG_NONE.
        std::vector<uint32_t> tags = {5, 0x54410001, 0,        4096,           0,
                                      4, 0x54410002, ram_size, address_of(ram)};
        if (c.kind == boot_data_kind::tag_list_with_initrd) {
            // The first word of a tag is its length in words, the two header words included, hence
            // 4. Unlike the tree, the tag holds the initrd's length and not its end.
            tags.insert(tags.end(), {4, 0x54420005, initrd_start, initrd_end - initrd_start});
        }
        // The closing tag has length 0 and must come last, after the optional initrd tag.
        tags.insert(tags.end(), {0, 0});
        std::memcpy(at, tags.data(), tags.size() * 4);
    }
    record_boot_data(address_of(at));
}

TEST_P(BootDataInTheKernelsWay, HaltsBeforeWritingTheKernel) {
    const in_the_way_case &c = GetParam();
    test_image::set_payload(xz_stream(data, arm_options), test_kernel_size);
    place_boot_data(c);
    const uint32_t heap = test_image::heap_base();
    if (c.message == nullptr) {
        ASSERT_EQ(
            run_decompressor(address_of(kernel_dest()), heap, heap + test_image::heap_size, 0), 0);
        EXPECT_EQ(std::memcmp(kernel_dest(), data.data(), data.size()), 0);
        return;
    }
    // The expected text starts with the error and lacks the "Uncompressing" line, so the halt must
    // come before that message. The child works on its own copy of ram, so the console is the
    // evidence the parent gets.
    EXPECT_EXIT(
        {
            alarm(20);
            test_image::exit_at_halt(std::string("\n\n") + c.message + "\n\n -- System halted");
            run_decompressor(address_of(kernel_dest()), heap, heap + test_image::heap_size, 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Offset of the first byte behind the kernel.
constexpr uint32_t test_kernel_end = kernel_offset + test_kernel_size;

// The rows probe both edges. A tree at test_kernel_end - 8 covers the kernel's last 8 bytes and
// one at test_kernel_end covers none; an initrd ending at kernel_offset + 1 covers one byte and
// one ending at kernel_offset covers none.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootDataInTheKernelsWay,
    ::testing::Values(
        in_the_way_case{"TreeInsideTheKernel", boot_data_kind::tree, kernel_offset + 0x10000, 0, 0,
                        "Device tree overlaps the kernel's destination"},
        in_the_way_case{"TreeOverTheKernelsLastByte", boot_data_kind::tree, test_kernel_end - 8, 0,
                        0, "Device tree overlaps the kernel's destination"},
        in_the_way_case{"TreeInitrdInsideTheKernel", boot_data_kind::tree_with_initrd, 0,
                        kernel_offset + 0x1000, kernel_offset + 0x2000,
                        "Initial RAM disk overlaps the kernel's destination"},
        in_the_way_case{"TagListInsideTheKernel", boot_data_kind::tag_list, kernel_offset + 0x100,
                        0, 0, "Tag list overlaps the kernel's destination"},
        in_the_way_case{"TagListInitrdOverTheKernel", boot_data_kind::tag_list_with_initrd, 0x100,
                        kernel_offset - 0x1000, kernel_offset + 1,
                        "Initial RAM disk overlaps the kernel's destination"},
        // Touching is not overlapping: an initrd that ends where the kernel starts, a tree that
        // starts where it ends.
        in_the_way_case{"InitrdEndsAtTheKernel", boot_data_kind::tree_with_initrd, 0, 0x2000,
                        kernel_offset, nullptr},
        in_the_way_case{"TreeRightAfterTheKernel", boot_data_kind::tree, test_kernel_end, 0, 0,
                        nullptr}),
    [](const ::testing::TestParamInfo<in_the_way_case> &info) {
        return std::string(info.param.name);
    });

}  // namespace

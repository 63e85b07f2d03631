// The XZ framing reader: streams made by the xz program, and streams framed here record by
// record (their blocks are filler: the reader never looks inside a block), each with one fault
// the reader must see or must not be fooled by.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_image.h"
#include "xz_index.h"

namespace {

using byte_vector = std::vector<uint8_t>;
using orvek::xz_framing;

// Writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void put_le32(byte_vector &out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// Writes 7 bits per byte, lowest group first, with the top bit set while more bytes follow. 300
// becomes ac 02: the low seven bits 0x2c with the top bit added, then 300 >> 7 = 2.
void put_vli(byte_vector &out, uint64_t value, bool one_byte_too_long = false) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    if (one_byte_too_long) {
        // Marks the last group as continued and adds an empty one, so 7 becomes 87 00: the same
        // value in a form the format forbids.
        out.push_back(static_cast<uint8_t>(value | 0x80));
        out.push_back(0);
    } else {
        out.push_back(static_cast<uint8_t>(value));
    }
}

// Uses the function that comes with the reader, so framed streams are only as sound as that
// function; Crc32Bitwise checks it against a known value.
uint32_t crc32_of(const uint8_t *bytes, size_t length) {
    return orvek::crc32_bitwise(bytes, static_cast<uint32_t>(length));
}

// What the index says about one block: its size without the padding to a multiple of 4, and the
// size it decodes to. The blocks are filler, so the second number can be far larger than memory.
struct index_record {
    uint64_t unpadded;
    uint64_t uncompressed;
};

// How a framed stream departs from a sound one. Every field's default is the sound value; CRCs
// are computed over what was written, so each fault shows alone.
struct stream_faults {
    // Goes into both header and footer, so changing it keeps the two in agreement.
    uint8_t check = 1;             // CRC-32
    uint8_t header_flag_bits = 0;  // ORed into the header's second flags byte
    uint8_t footer_flag_bits = 0;  // ... and into the footer's
    uint8_t indicator = 0;
    int64_t count_delta = 0;     // the stored record count minus the real one
    bool long_vli = false;       // the first record's uncompressed size one byte longer than needed
    uint8_t padding_fill = 0;    // the value of the index's padding bytes
    // Counted in units of 4 bytes, and included in the footer's CRC.
    int64_t backward_delta = 0;  // added to the footer's stored backward size
    uint32_t extra_block_bytes = 0;  // bytes between the blocks and the index nobody accounts for
};

// Header, filler blocks of the records' sizes, index, footer.
byte_vector framed_stream(const std::vector<index_record> &records, const stream_faults &f = {}) {
    byte_vector out = {0xfd, '7', 'z', 'X',
                       'Z',  0,   0,   static_cast<uint8_t>(f.check | f.header_flag_bits)};
    // The CRC covers the two flags bytes only, not the six magic bytes before them.
    put_le32(out, crc32_of(&out[6], 2));
    for (const index_record &r : records) {
        // Each block is padded to a multiple of 4 in the stream while its record keeps the
        // unpadded size: 61 takes 64 bytes, 1000 stays 1000.
        out.insert(out.end(), (r.unpadded + 3) & ~3ull, 0x5a);
    }
    out.insert(out.end(), f.extra_block_bytes, 0x5a);

    const size_t index = out.size();
    out.push_back(f.indicator);
    // The sum is formed in signed arithmetic so that a negative delta works: two records with -1
    // are stored as 1.
    put_vli(out, static_cast<uint64_t>(static_cast<int64_t>(records.size()) + f.count_delta));
    for (size_t i = 0; i < records.size(); ++i) {
        put_vli(out, records[i].unpadded);
        put_vli(out, records[i].uncompressed, f.long_vli && i == 0);
    }
    // Pads the index to a multiple of 4 before its CRC. For two_blocks the fields take 1 + 1 + 2 +
    // 3 + 1 + 1 = 9 bytes, so three padding bytes follow; without any, padding_fill would have no
    // effect.
    while ((out.size() - index) % 4 != 0) {
        out.push_back(f.padding_fill);
    }
    // Computed after the padding, which it covers, so a fault in the index is not given away by a
    // wrong CRC.
    put_le32(out, crc32_of(&out[index], out.size() - index));
    const uint32_t index_size = static_cast<uint32_t>(out.size() - index);

    const size_t footer = out.size();
    put_le32(out, 0);  // CRC, below
    // The size is stored in 4-byte units, minus one. The index of two_blocks has 12 bytes and a
    // 4-byte CRC, so 16 / 4 - 1 = 3 is stored, and a delta of -1 makes it 2.
    put_le32(out, static_cast<uint32_t>(index_size / 4 - 1 + f.backward_delta));
    out.push_back(0);
    out.push_back(static_cast<uint8_t>(f.check | f.footer_flag_bits));
    out.push_back('Y');
    out.push_back('Z');
    // Covers the backward size and the flags but not the magic, so it can only be filled in once
    // those six bytes are written.
    const uint32_t crc = crc32_of(&out[footer + 4], 6);
    std::memcpy(&out[footer], &crc, 4);
    return out;
}

// Works on its own copy, as the other helpers that alter a stream do. The count must not exceed
// the stream's size.
byte_vector without_last(byte_vector stream, size_t count) {
    stream.resize(stream.size() - count);
    return stream;
}

byte_vector flipped(byte_vector stream, size_t at, uint8_t bits = 0x01) {
    stream[at] ^= bits;
    return stream;
}

// Built on first use and then kept, so all real streams here are made from the same 200000 bytes.
const std::vector<uint8_t> &kernel() {
    static const std::vector<uint8_t> data = test_image::kernel_like(200000, 5);
    return data;
}

byte_vector real_stream(const std::string &options) {
    return test_image::xz_stream(kernel(), options);
}

// The first block needs no padding and the second needs three bytes, so both paths of the rounding
// are used. The uncompressed sizes add up to 300007.
const std::vector<index_record> two_blocks = {{1000, 300000}, {61, 7}};

TEST(Crc32Bitwise, StandardCheckValue) {
    // The array also holds a terminating zero, which the length of 9 leaves out.
    const char text[] = "123456789";
    EXPECT_EQ(orvek::crc32_bitwise(reinterpret_cast<const uint8_t *>(text), 9), 0xcbf43926u);
    // With length 0 there is nothing to read, so a null pointer is allowed and the result is 0.
    EXPECT_EQ(orvek::crc32_bitwise(nullptr, 0), 0u);
}

// Streams are made when a case runs: the xz program is not run before the tests start.
using stream_maker = byte_vector (*)();

// A stream and what the index reader must make of it: the sum of its records' uncompressed sizes,
// or a refusal.
struct index_case {
    const char *name;
    stream_maker stream;
    bool readable;
    uint64_t total;  // when readable
};

void PrintTo(const index_case &c, std::ostream *out) { *out << c.name; }

class IndexSize : public ::testing::TestWithParam<index_case> {};

TEST_P(IndexSize, SumOfTheRecordsOrUnreadable) {
    const index_case &c = GetParam();
    const byte_vector stream = c.stream();
    // A value that no row expects, so a reader that reports success without storing a total fails,
    // even where the right total is 0.
    uint64_t total = 0xdeadbeef;
    EXPECT_EQ(orvek::xz_index_uncompressed_size(stream.data(), static_cast<uint32_t>(stream.size()),
                                                &total),
              c.readable);
    if (c.readable) {
        EXPECT_EQ(total, c.total);
    }
}

// Recomputes the CRC at the start of the 12-byte footer from the six bytes after it. A changed
// footer then passes its CRC check, and the reader has to find the fault itself.
byte_vector with_footer_crc_fixed(byte_vector stream) {
    const size_t footer = stream.size() - 12;
    const uint32_t crc = crc32_of(&stream[footer + 4], 6);
    std::memcpy(&stream[footer], &crc, 4);
    return stream;
}

// The backward size lies 8 bytes before the end, right behind the footer's CRC, which has to be
// redone afterwards.
byte_vector with_backward_size(byte_vector stream, uint32_t stored) {
    std::memcpy(&stream[stream.size() - 8], &stored, 4);
    return with_footer_crc_fixed(stream);
}

byte_vector real_one_block() {
    return real_stream("--check=crc32 --arm --lzma2=preset=6,dict=256KiB");
}

byte_vector framed_two() { return framed_stream(two_blocks); }

// The plus before a lambda turns it into the plain function pointer that stream_maker is.
// Positions in the flipped rows count from the end: 1 is the last byte of the footer magic, 12 the
// first byte of the footer's CRC and 13 the last byte of the index's CRC.
INSTANTIATE_TEST_SUITE_P(
    Streams, IndexSize,
    ::testing::Values(
        index_case{"XzOneBlock", real_one_block, true, 200000},
        index_case{"XzSeveralBlocks",
                   +[] {
                       // Blocks of 65536 bytes split the 200000 bytes into four, the last one
                       // holding 3392, so the total is right only if all records are added.
                       return real_stream(
                           "--check=crc32 --block-size=65536 --lzma2=preset=6,dict=64KiB");
                   },
                   true, 200000},
        index_case{"XzEmptyInputHasNoRecords",
                   +[] { return test_image::xz_stream({}, "--check=crc32"); }, true, 0},
        index_case{"FramedTwoRecords", framed_two, true, 300007},
        // Sizes that need multi-byte VLIs, up to the largest the format allows.
        index_case{"FramedLargeSizes",
                   +[] {
                       // The uncompressed size fills all 63 bits and takes nine VLI bytes, yet the
                       // stream itself holds only 74568 bytes of filler for the block.
                       return framed_stream({{0x12345, (1ull << 63) - 1}});
                   },
                   true, (1ull << 63) - 1},
        index_case{"XzTruncated", +[] { return without_last(real_one_block(), 4096); }, false, 0},
        index_case{"XzFollowedByPadding",
                   +[] {
                       byte_vector s = real_one_block();
                       // Four zero bytes are valid padding after a stream, but the footer is then
                       // no longer at the very end, where this reader expects it.
                       s.insert(s.end(), 4, 0);
                       return s;
                   },
                   false, 0},
        index_case{"FooterMagic", +[] { return flipped(framed_two(), framed_two().size() - 1); },
                   false, 0},
        index_case{"FooterCrc", +[] { return flipped(framed_two(), framed_two().size() - 12); },
                   false, 0},
        index_case{"FooterReservedFlags",
                   +[] { return framed_stream(two_blocks, {.footer_flag_bits = 0x10}); }, false, 0},
        index_case{"BackwardSizeBeyondTheStream",
                   +[] { return with_backward_size(framed_two(), 0xffffffff); }, false, 0},
        index_case{"BackwardSizeOneUnitShort",
                   +[] { return framed_stream(two_blocks, {.backward_delta = -1}); }, false, 0},
        index_case{"BackwardSizeOneUnitLong",
                   +[] { return framed_stream(two_blocks, {.backward_delta = 1}); }, false, 0},
        index_case{"IndexCrc", +[] { return flipped(framed_two(), framed_two().size() - 13); },
                   false, 0},
        index_case{"IndexIndicator", +[] { return framed_stream(two_blocks, {.indicator = 1}); },
                   false, 0},
        index_case{"RecordCountHigh", +[] { return framed_stream(two_blocks, {.count_delta = 1}); },
                   false, 0},
        index_case{"RecordCountLow", +[] { return framed_stream(two_blocks, {.count_delta = -1}); },
                   false, 0},
        index_case{"RecordCountHuge",
                   +[] { return framed_stream(two_blocks, {.count_delta = 1ll << 40}); }, false, 0},
        index_case{"LongerVliThanNeeded",
                   +[] { return framed_stream(two_blocks, {.long_vli = true}); }, false, 0},
        index_case{"PaddingNotZero",
                   +[] { return framed_stream(two_blocks, {.padding_fill = 0x80}); }, false, 0},
        index_case{"BlocksLargerThanTheIndexSays",
                   +[] { return framed_stream(two_blocks, {.extra_block_bytes = 4}); }, false, 0},
        index_case{"UnpaddedSizeBelowTheMinimum",
                   +[] {
                       // One below the smallest unpadded size the format permits, which is 5.
                       return framed_stream({{4, 10}});
                   },
                   false, 0},
        index_case{"TooShortForAnyStream", +[] { return byte_vector(31, 0); }, false, 0}),
    [](const ::testing::TestParamInfo<index_case> &info) { return std::string(info.param.name); });

// A stream, the decoded size announced for it, and the verdict xz_check_framing must give.
struct framing_case {
    const char *name;
    stream_maker stream;
    uint32_t size_word;
    xz_framing expected;
};

void PrintTo(const framing_case &c, std::ostream *out) { *out << c.name; }

class Framing : public ::testing::TestWithParam<framing_case> {};

// The image's decoder: CRC-32 or no check.
bool image_checks(uint32_t check_type) { return check_type == 0 || check_type == 1; }

// image_checks is passed in to decide which check types count as supported, so the same stream
// could get another verdict with another function.
TEST_P(Framing, WhatTheDecoderWouldRefuse) {
    const framing_case &c = GetParam();
    const byte_vector stream = c.stream();
    EXPECT_EQ(orvek::xz_check_framing(stream.data(), static_cast<uint32_t>(stream.size()),
                                      c.size_word, image_checks),
              c.expected);
}

// The rows also fix which verdict belongs to which fault: a wrong magic or an empty input is
// not_xz, flags or checks the decoder lacks are unsupported, and damage or a size that disagrees
// with the index is corrupt.
INSTANTIATE_TEST_SUITE_P(
    Streams, Framing,
    ::testing::Values(
        framing_case{"Sound", real_one_block, 200000, xz_framing::ok},
        framing_case{"NoCheck",
                     +[] { return real_stream("--check=none --lzma2=preset=6,dict=256KiB"); },
                     200000, xz_framing::ok},
        framing_case{"SizeWordShort", real_one_block, 199999, xz_framing::corrupt},
        framing_case{"SizeWordHuge", real_one_block, 0x7fffffff, xz_framing::corrupt},
        // A total beyond 32 bits whose low word is the size word.
        framing_case{"TotalBeyond32Bits",
                     +[] {
                         return framed_stream({{100, 0x100000000ull + 7}});
                     },
                     7, xz_framing::corrupt},
        framing_case{"HeaderMagic", +[] { return flipped(real_one_block(), 0, 0xff); }, 200000,
                     xz_framing::not_xz},
        framing_case{"HeaderCrc", +[] { return flipped(real_one_block(), 8); }, 200000,
                     xz_framing::corrupt},
        framing_case{"HeaderReservedFlags",
                     +[] {
                         // The same bit is set in header and footer, and both CRCs and the size
                         // word are right, so the reserved flag is the only thing left to refuse.
                         return framed_stream(two_blocks,
                                              {.header_flag_bits = 0x20, .footer_flag_bits = 0x20});
                     },
                     300007, xz_framing::unsupported},
        framing_case{"Crc64IsUnsupported",
                     +[] { return real_stream("--check=crc64 --lzma2=preset=6,dict=256KiB"); },
                     200000, xz_framing::unsupported},
        framing_case{"FooterFlagsDiffer",
                     +[] {
                         byte_vector s = real_one_block();
                         // The third byte from the end is the footer's second flags byte, just
                         // before the two magic bytes. Type 0 is one that image_checks accepts, so
                         // only the disagreement with the header can cause the refusal.
                         s[s.size() - 3] = 0;  // check type none in the footer only
                         return with_footer_crc_fixed(s);
                     },
                     200000, xz_framing::corrupt},
        framing_case{"IndexUnreadable", +[] { return without_last(real_one_block(), 1); }, 200000,
                     xz_framing::corrupt},
        framing_case{"Empty", +[] { return byte_vector(); }, 0, xz_framing::not_xz}),
    [](const ::testing::TestParamInfo<framing_case> &info) {
        return std::string(info.param.name);
    });

}  // namespace

// The framing of one .xz stream, read without decoding it: the stream header, the footer and
// the index the footer points back to. The start-up code needs the index's uncompressed size
// before it trusts payload_size_word, long before the decoder runs, so this code keeps no
// global data and no tables (its CRC-32 is computed bit by bit) and may run before the offset
// table is adjusted.
#pragma once

#include <stdint.h>

namespace orvek {

enum class xz_framing {
    ok,
    not_xz,       // the stream header's magic bytes are wrong
    unsupported,  // header flags the format reserves, or a check type the decoder lacks
    corrupt,      // a CRC, the footer, the index, or a size that disagrees
};

// The sum of the uncompressed sizes in the index of the one stream that fills
// [stream, stream + size) exactly, footer last. False when the footer or the index cannot be
// read: wrong footer magic or CRC, reserved footer flags set, a backward size that does not fit,
// a malformed or non-minimal VLI, a record count that does not match the index's size, non-zero
// padding, an index CRC mismatch, or blocks that do not fill the space between the header and
// the index. The header is not read.
bool xz_index_uncompressed_size(const uint8_t *stream, uint32_t size, uint64_t *total);

// The whole framing: header (magic, CRC, reserved flags, `check_supported`(check type)),
// footer flags equal to the header's, the index as above, and its total equal to `size_word`.
xz_framing xz_check_framing(const uint8_t *stream, uint32_t size, uint32_t size_word,
                            bool (*check_supported)(uint32_t check_type));

// CRC-32 (reflected polynomial 0xEDB88320) of `length` bytes, without a table.
uint32_t crc32_bitwise(const uint8_t *bytes, uint32_t length);

// The bytes liblzma asks for as the dictionary of the first block of the XZ `stream`: the
// LZMA2 dictionary size, at least 4 KiB, rounded up to 16. 0 when the stream's first block header
// cannot be read (the decoder then reports the stream itself).
uint32_t xz_dictionary_request(const uint8_t *stream, uint32_t stream_size);

// A little-endian word read a byte at a time: the stream's fields and payload_size_word behind
// it need not be aligned.
inline uint32_t load_le32(const uint8_t *bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

}  // namespace orvek

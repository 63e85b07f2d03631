// Reads an .xz stream's header, footer and index. No global or static data, no tables: the
// start-up code calls this before the offset table is adjusted (see xz_index.h).
#include "xz_index.h"

namespace orvek {
namespace {

constexpr uint32_t stream_header_size = 12;  // magic (6), flags (2), CRC-32 (4)
constexpr uint32_t stream_footer_size = 12;  // CRC-32 (4), backward size (4), flags (2), "YZ"
constexpr uint32_t max_vli_bytes = 9;        // 63 bits, 7 per byte
constexpr uint64_t min_unpadded_size = 5;    // the smallest block header and no check

constexpr uint64_t lzma2_filter_id = 0x21;

bool has_stream_magic(const uint8_t *stream) {
    return stream[0] == 0xfd && stream[1] == '7' && stream[2] == 'z' && stream[3] == 'X' &&
           stream[4] == 'Z' && stream[5] == 0;
}

// The stream flags are a zero byte, then the check type in the low four bits of the second.
bool flags_are_valid(const uint8_t *flags) { return flags[0] == 0 && (flags[1] & 0xf0) == 0; }

// One variable-length integer from [*at, end): 7 bits a byte, low first, the top bit set on
// every byte but the last. A final zero byte after the first (a longer encoding than needed)
// is malformed, as the format says.
bool read_vli(const uint8_t **at, const uint8_t *end, uint64_t *value) {
    uint64_t result = 0;
    for (uint32_t index = 0; index < max_vli_bytes; ++index) {
        if (*at == end) {
            return false;
        }
        const uint8_t byte = *(*at)++;
        result |= static_cast<uint64_t>(byte & 0x7f) << (7 * index);
        if ((byte & 0x80) == 0) {
            if (byte == 0 && index != 0) {
                return false;
            }
            *value = result;
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t crc32_bitwise(const uint8_t *bytes, uint32_t length) {
    uint32_t crc = 0xffffffffu;
    for (uint32_t at = 0; at < length; ++at) {
        crc ^= bytes[at];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

bool xz_index_uncompressed_size(const uint8_t *stream, uint32_t size, uint64_t *total) {
    if (size < stream_header_size + stream_footer_size + 8) {  // the smallest index is 8 bytes
        return false;
    }
    const uint8_t *footer = stream + size - stream_footer_size;
    if (footer[10] != 'Y' || footer[11] != 'Z' || !flags_are_valid(footer + 8) ||
        crc32_bitwise(footer + 4, 6) != load_le32(footer)) {
        return false;
    }
    // Stored as the index's size in 4-byte units, minus one; worked in 64 bits so that no
    // stored value wraps.
    const uint64_t index_size = (static_cast<uint64_t>(load_le32(footer + 4)) + 1) * 4;
    if (index_size > size - stream_header_size - stream_footer_size) {
        return false;
    }
    const uint8_t *index = footer - index_size;
    const uint8_t *crc_at = footer - 4;
    if (index[0] != 0 ||
        crc32_bitwise(index, static_cast<uint32_t>(index_size) - 4) != load_le32(crc_at)) {
        return false;
    }

    const uint8_t *at = index + 1;
    uint64_t records = 0;
    if (!read_vli(&at, crc_at, &records)) {
        return false;
    }
    // Each record takes at least two bytes: the count bounds the walk before it starts.
    if (records > static_cast<uint64_t>(crc_at - at) / 2) {
        return false;
    }
    uint64_t blocks_size = 0;
    uint64_t uncompressed = 0;
    for (uint64_t record = 0; record < records; ++record) {
        uint64_t unpadded = 0;
        uint64_t record_uncompressed = 0;
        if (!read_vli(&at, crc_at, &unpadded) || !read_vli(&at, crc_at, &record_uncompressed) ||
            unpadded < min_unpadded_size) {
            return false;
        }
        // Each VLI is below 2^63, and there are fewer than 2^32 records: the sums are bounded
        // by the stream's size (blocks) or checked for a wrap (sizes).
        blocks_size += (unpadded + 3) & ~static_cast<uint64_t>(3);
        if (blocks_size > size || uncompressed + record_uncompressed < uncompressed) {
            return false;
        }
        uncompressed += record_uncompressed;
    }
    // Up to three zero bytes pad the records to the CRC (the index's size is a multiple of 4);
    // more would be records the count leaves out.
    if (crc_at - at > 3) {
        return false;
    }
    while (at < crc_at) {
        if (*at++ != 0) {
            return false;
        }
    }
    // The blocks fill the space between the header and the index exactly.
    if (static_cast<uint64_t>(index - stream) - stream_header_size != blocks_size) {
        return false;
    }
    *total = uncompressed;
    return true;
}

xz_framing xz_check_framing(const uint8_t *stream, uint32_t size, uint32_t size_word,
                            bool (*check_supported)(uint32_t check_type)) {
    if (size < stream_header_size || !has_stream_magic(stream)) {
        return xz_framing::not_xz;
    }
    // In the decoder's order: the CRC first, then what the flags say.
    if (crc32_bitwise(stream + 6, 2) != load_le32(stream + 8)) {
        return xz_framing::corrupt;
    }
    if (!flags_are_valid(stream + 6) || !check_supported(stream[7] & 0x0f)) {
        return xz_framing::unsupported;
    }
    uint64_t total = 0;
    if (!xz_index_uncompressed_size(stream, size, &total)) {
        return xz_framing::corrupt;
    }
    const uint8_t *footer_flags = stream + size - 4;
    if (footer_flags[0] != stream[6] || footer_flags[1] != stream[7] || total != size_word) {
        return xz_framing::corrupt;
    }
    return xz_framing::ok;
}

uint32_t xz_dictionary_request(const uint8_t *stream, uint32_t stream_size) {
    if (stream_size < stream_header_size + 2 || !has_stream_magic(stream)) {
        return 0;
    }
    const uint8_t *header = stream + stream_header_size;
    const uint32_t header_size = (header[0] + 1u) * 4;
    if (header[0] == 0 || header_size > stream_size - stream_header_size) {
        return 0;  // no block (the index follows at once), or a header past the stream
    }
    const uint8_t *at = header + 2;
    const uint8_t *const end = header + header_size;
    const uint8_t flags = header[1];
    uint64_t ignored = 0;
    if (((flags & 0x40) != 0 && !read_vli(&at, end, &ignored)) ||
        ((flags & 0x80) != 0 && !read_vli(&at, end, &ignored))) {
        return 0;
    }
    for (uint32_t filter = 0; filter <= (flags & 3u); ++filter) {
        uint64_t id = 0;
        uint64_t properties = 0;
        if (!read_vli(&at, end, &id) || !read_vli(&at, end, &properties) ||
            properties > static_cast<uint64_t>(end - at)) {
            return 0;
        }
        if (id == lzma2_filter_id) {
            const uint8_t bits = properties == 1 ? at[0] : 0xff;
            if (bits > 40) {
                return 0;
            }
            // liblzma's LZMA2 properties, then its LZ decoder's minimum and rounding.
            uint64_t size = bits == 40 ? 0xffffffffull : (2u | (bits & 1u)) << (bits / 2 + 11);
            size = size < 4096 ? 4096 : (size + 15) & ~static_cast<uint64_t>(15);
            return size > 0xffffffffull ? 0 : static_cast<uint32_t>(size);
        }
        at += properties;
    }
    return 0;
}

}  // namespace orvek

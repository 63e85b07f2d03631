// Decompression driver: decodes kernel_payload straight into kernel_dest with liblzma's
// single-call stream decoder, its state on the bump heap and its dictionary placed in free RAM.
#include "boot_core.h"
#include "boot_data_check.h"
#include "dictionary.h"
#include "xz_index.h"

#include <lzma.h>

extern "C" {
// Linker-script symbols: the XZ stream, and the end of payload_size_word directly behind it.
extern const uint8_t kernel_payload[];
extern const uint8_t kernel_payload_end[];
extern const uint8_t payload_size_word[];

uint32_t output_address;
uint32_t saved_machine_type;
}

namespace {

using orvek::address_range;

// The word directly follows the stream and need not be aligned.
uint32_t decompressed_size() { return orvek::load_le32(payload_size_word); }

// What the allocator knows of one decode, reached through lzma_allocator::opaque.
struct decoder_memory {
    uint32_t kernel_dest;
    uint32_t kernel_size;
    address_range input;
    void *dictionary;               // the live dictionary block, or null
    const char *placement_failure;  // why the dictionary found no place, or null
};

void *decoder_alloc(void *opaque, size_t count, size_t size) {
    auto *memory = static_cast<decoder_memory *>(opaque);
    if (size != 0 && count > static_cast<size_t>(-1) / size) {
        return nullptr;
    }
    const size_t bytes = count * size;
    if (bytes < orvek::dictionary_threshold) {
        return bump_alloc(static_cast<uint32_t>(bytes));
    }
    if (memory->dictionary != nullptr) {
        return nullptr;  // one dictionary at a time: the decoder frees it before a new one
    }
    const orvek::dictionary_placement placement = orvek::place_dictionary(
        static_cast<uint32_t>(bytes), memory->kernel_dest, memory->kernel_size, memory->input);
    if (placement.status != orvek::placement_status::placed) {
        memory->placement_failure = orvek::placement_message(placement.status);
        return nullptr;
    }
    memory->dictionary = reinterpret_cast<void *>(static_cast<uintptr_t>(placement.address));
    return memory->dictionary;
}

void decoder_free(void *opaque, void *block) {
    auto *memory = static_cast<decoder_memory *>(opaque);
    if (block == nullptr) {
        return;
    }
    if (block == memory->dictionary) {
        memory->dictionary = nullptr;
        return;
    }
    bump_release(block);
}

const char *message_for(lzma_ret result) {
    switch (result) {
    case LZMA_OK: return nullptr;
    case LZMA_MEM_ERROR: return "XZ decompressor ran out of memory";
    case LZMA_FORMAT_ERROR: return "Input is not in the XZ format (wrong magic bytes)";
    case LZMA_OPTIONS_ERROR:
    case LZMA_UNSUPPORTED_CHECK:
        return "Input was encoded with settings that are not supported by this XZ decoder";
    case LZMA_DATA_ERROR:
    case LZMA_BUF_ERROR: return "XZ-compressed data is corrupt";
    default: return "Bug in the XZ decompressor";
    }
}

// Nothing the boot loader or the stub handed over may lie where the kernel is written: the
// kernel would start with boot data the decompression destroyed.
void check_kernel_destination(uint32_t kernel_dest, uint32_t kernel_size) {
    orvek::halt_if_boot_data_in(
        reinterpret_cast<const void *>(static_cast<uintptr_t>(recorded_boot_data_address())),
        kernel_dest, static_cast<uint64_t>(kernel_dest) + kernel_size,
        orvek::write_destination::kernel);
}

bool check_is_supported(uint32_t check_type) {
    return lzma_check_is_supported(static_cast<lzma_check>(check_type)) != 0;
}

}  // namespace

extern "C" {

int check_payload_framing(void) {
    const uint32_t stream_size =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(payload_size_word) -
                              reinterpret_cast<uintptr_t>(kernel_payload));
    switch (orvek::xz_check_framing(kernel_payload, stream_size, decompressed_size(),
                                    check_is_supported)) {
    case orvek::xz_framing::ok: return payload_framing_ok;
    case orvek::xz_framing::unsupported: return payload_framing_unsupported;
    case orvek::xz_framing::not_xz:
    case orvek::xz_framing::corrupt: break;
    }
    return payload_framing_corrupt;
}

int unpack_xz_payload(const uint8_t *input, uint32_t input_size, uint8_t *output,
                      xz_error_routine error) {
    const uint32_t kernel_dest = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(output));
    const uint32_t kernel_size = decompressed_size();
    const uint64_t input_start = reinterpret_cast<uintptr_t>(input);
    decoder_memory memory = {
        kernel_dest, kernel_size, {input_start, input_start + input_size}, nullptr, nullptr};
    const lzma_allocator allocator = {decoder_alloc, decoder_free, &memory};

    uint64_t memory_limit = UINT64_MAX;
    size_t input_position = 0;
    size_t output_position = 0;
    // One stream, no concatenation: the decoder stops at the stream's footer, so the bytes after
    // it (payload_size_word) are never read. The output is bounded by the size word, because the
    // dictionary may lie directly above the kernel's end. An unverifiable check is refused.
    const lzma_ret result = lzma_stream_buffer_decode(
        &memory_limit, LZMA_TELL_UNSUPPORTED_CHECK, &allocator, input, &input_position, input_size,
        output, &output_position, kernel_size);
    // lzma_stream_buffer_decode has released every block by now, before any message.

    const char *message = message_for(result);
    if (message == nullptr) {
        return 0;
    }
    if (result == LZMA_MEM_ERROR && memory.placement_failure != nullptr) {
        message = memory.placement_failure;
    }
    error(message);
    return -1;
}

int run_decompressor(uint32_t kernel_dest, uint32_t heap_start_address, uint32_t heap_end_address,
                     uint32_t machine_type) {
    output_address = kernel_dest;
    heap_start = heap_start_address;
    heap_end = heap_end_address;
    saved_machine_type = machine_type;
    check_kernel_destination(kernel_dest, decompressed_size());

    emit_string("Uncompressing Orvek...");
#if defined(ORVEK_TEST_DIVIDE_BY_ZERO)
    // Fixture images prove the division hook: both operands volatile, so the compiler can neither
    // see the zero nor turn the division into a comparison; it calls the run-time routine.
    volatile int dividend = 1;
    volatile int zero = 0;
    volatile int quotient = dividend / zero;
    (void)quotient;
#endif

    const uint32_t input_size =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kernel_payload_end) -
                              reinterpret_cast<uintptr_t>(kernel_payload));
    const int result = unpack_xz_payload(
        kernel_payload, input_size,
        reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(kernel_dest)), halt_with_message);
    if (result != 0) {
        halt_with_message("decompressor returned an error");
    }
    emit_string(" done, booting the kernel.\n");
    return 0;
}

}  // extern "C"

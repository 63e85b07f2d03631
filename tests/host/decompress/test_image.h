// Stand-ins for what the image's linker script and console give the decompression code on the
// target: kernel_payload with payload_size_word behind it, the 64 KiB heap, the running image's
// bounds (image_base to heap_limit) and emit_char.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace test_image {

constexpr uint32_t payload_capacity = 0x100000;  // kernel_payload .. payload_size_word
constexpr uint32_t heap_size = 0x10000;

// Copies `stream` to kernel_payload, zero-fills the rest up to payload_size_word and stores
// `size_word` there, little-endian: the decoder's input is the whole capacity plus the word.
void set_payload(const std::vector<uint8_t> &stream, uint32_t size_word);
// Sets payload_size_word alone, for calls of unpack_xz_payload with another input.
void set_size_word(uint32_t size_word);

// The 8-aligned start of the heap area inside the image stand-in.
uint32_t heap_base();

// Code-like data of `size` bytes: branch-with-link words, common instruction words, literals.
std::vector<uint8_t> kernel_like(uint32_t size, uint32_t seed);
// `data` compressed by the xz program with the given options (cached per data and options).
const std::vector<uint8_t> &xz_stream(const std::vector<uint8_t> &data, const std::string &options);

// Everything emit_char has received since the last clear.
extern std::string console;

// Once emit_char completes a halt's framing the process ends: with status 0 when exit_at_halt
// was called and the console then reads exactly `text`, otherwise with status 3 and the console
// on stderr. For death tests.
void exit_at_halt(const std::string &text);

}  // namespace test_image

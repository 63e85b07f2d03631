#include "test_image.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

#include "boot_core.h"

#define ORVEK_STR2(x) #x
#define ORVEK_STR(x) ORVEK_STR2(x)
#define PAYLOAD_CAPACITY 0x100000
#define HEAP_OFFSET 0x100008  // payload, size word, padding to 8
#define IMAGE_SIZE 0x110008   // HEAP_OFFSET + 64 KiB heap

static_assert(PAYLOAD_CAPACITY == test_image::payload_capacity, "one layout");
static_assert(IMAGE_SIZE - HEAP_OFFSET == test_image::heap_size, "one layout");

// The image stand-in; the linker-script symbols are placed in it by name, as the script would.
extern "C" {
alignas(4096) uint8_t orvek_test_image[IMAGE_SIZE];
}
asm(".globl image_base\n.set image_base, orvek_test_image\n"
    ".globl kernel_payload\n.set kernel_payload, orvek_test_image\n"
    ".globl payload_size_word\n.set payload_size_word, orvek_test_image + " ORVEK_STR(
        PAYLOAD_CAPACITY) "\n"
                          ".globl kernel_payload_end\n.set kernel_payload_end, orvek_test_image "
                          "+ " ORVEK_STR(PAYLOAD_CAPACITY) " + 4\n"
                                                           ".globl heap_limit\n.set heap_limit, "
                                                           "orvek_test_image + " ORVEK_STR(
                                                               IMAGE_SIZE) "\n");

namespace test_image {

std::string console;

// Code-like data: branch-with-link words to a few targets (what the ARM filter is for),
// common instruction words, small literals and some noise.
std::vector<uint8_t> kernel_like(uint32_t size, uint32_t seed) {
    static const uint32_t common[] = {0xe92d4010, 0xe8bd8010, 0xe1a00000, 0xe3a00000, 0xe5900000,
                                      0xe5801004, 0xe2800001, 0xe3500000, 0x0a000003, 0xe12fff1e,
                                      0xe59f3010, 0xe0833002, 0xe1a01004, 0xe3130001, 0x1afffffa};
    std::vector<uint8_t> data(size);
    uint32_t state = seed;
    for (uint32_t at = 0; at + 4 <= size; at += 4) {
        state = state * 1664525u + 1013904223u;
        const uint32_t pick = state >> 24;
        uint32_t word;
        if (pick < 64) {
            const uint32_t target = 0x1000 * (1 + (pick & 15));
            word = 0xeb000000u | (((target - at - 8) >> 2) & 0xffffff);
        } else if (pick < 200) {
            word = common[pick % (sizeof(common) / sizeof(common[0]))];
        } else if (pick < 240) {
            word = (state >> 4) & 0xff;
        } else {
            word = state;
        }
        std::memcpy(&data[at], &word, 4);
    }
    return data;
}

namespace {
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

// The data compressed by the xz program with the given options (cached: several cases share one).
const std::vector<uint8_t> &xz_stream(const std::vector<uint8_t> &data,
                                      const std::string &options) {
    static std::map<std::pair<std::vector<uint8_t>, std::string>, std::vector<uint8_t>> cache;
    auto &stream = cache[{data, options}];
    if (stream.empty()) {
        const std::string base = ::testing::TempDir() + "orvek-xz-" + std::to_string(getpid());
        {
            std::ofstream out(base + ".bin", std::ios::binary);
            out.write(reinterpret_cast<const char *>(data.data()),
                      static_cast<std::streamsize>(data.size()));
        }
        const std::string command = std::string(ORVEK_XZ) + " --format=xz " + options + " -c '" +
                                    base + ".bin' > '" + base + ".xz'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        stream = read_file(base + ".xz");
        std::remove((base + ".bin").c_str());
        std::remove((base + ".xz").c_str());
    }
    EXPECT_GE(stream.size(), 32u);  // an empty input gives 32 bytes
    return stream;
}

namespace {
bool exit_armed = false;
std::string expected_halt;
}  // namespace

void set_size_word(uint32_t size_word) {
    for (int index = 0; index < 4; ++index) {
        orvek_test_image[PAYLOAD_CAPACITY + index] = static_cast<uint8_t>(size_word >> (8 * index));
    }
}

void set_payload(const std::vector<uint8_t> &stream, uint32_t size_word) {
    std::memset(orvek_test_image, 0, PAYLOAD_CAPACITY);
    std::memcpy(orvek_test_image, stream.data(), stream.size());
    set_size_word(size_word);
}

uint32_t heap_base() {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(orvek_test_image + HEAP_OFFSET));
}

void exit_at_halt(const std::string &text) {
    console.clear();
    expected_halt = text;
    exit_armed = true;
}

}  // namespace test_image

extern "C" void emit_char(char c) {
    using namespace test_image;
    console.push_back(c);
    static const std::string framing_end = "\n\n -- System halted";
    // The halt loops forever after its framing, so the process ends here instead: a halt that a
    // test did not arm for fails the whole run rather than hanging it.
    if (console.size() >= framing_end.size() &&
        console.compare(console.size() - framing_end.size(), framing_end.size(), framing_end) ==
            0) {
        if (exit_armed && console == expected_halt) {
            _exit(0);
        }
        const std::string report = "\nunexpected halt, console:\n" + console + "\n";
        ssize_t written = write(2, report.data(), report.size());
        (void)written;
        _exit(3);
    }
}

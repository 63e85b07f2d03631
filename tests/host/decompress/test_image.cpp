#include "test_image.h"

#include <unistd.h>

#include <cstring>

#include "boot_core.h"

#define ORVEK_STR2(x) #x
#define ORVEK_STR(x) ORVEK_STR2(x)
#define PAYLOAD_CAPACITY 0x100000
#define HEAP_OFFSET 0x100008  // payload, size word, padding to 8
#define IMAGE_SIZE 0x110008  // HEAP_OFFSET + 64 KiB heap

static_assert(PAYLOAD_CAPACITY == test_image::kPayloadCapacity, "one layout");
static_assert(IMAGE_SIZE - HEAP_OFFSET == test_image::kHeapSize, "one layout");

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

namespace {
bool exit_armed = false;
std::string expected_halt;
}  // namespace

void set_size_word(uint32_t size_word)
{
    for (int index = 0; index < 4; ++index) {
        orvek_test_image[PAYLOAD_CAPACITY + index] = static_cast<uint8_t>(size_word >> (8 * index));
    }
}

void set_payload(const std::vector<uint8_t> &stream, uint32_t size_word)
{
    std::memset(orvek_test_image, 0, PAYLOAD_CAPACITY);
    std::memcpy(orvek_test_image, stream.data(), stream.size());
    set_size_word(size_word);
}

uint32_t heap_base()
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(orvek_test_image + HEAP_OFFSET));
}

void exit_at_halt(const std::string &text)
{
    console.clear();
    expected_halt = text;
    exit_armed = true;
}

}  // namespace test_image

extern "C" void emit_char(char c)
{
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

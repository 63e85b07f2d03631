// Fuzz target of the command line: fuzzer-chosen bytes are the LoadOptions, in a heap block of
// exactly LoadOptionsSize bytes so that ASan sees any read past them. The converted line is
// checked against a reference conversion written from the rules (it is a prefix of it, whole
// when it fits in 1023 bytes, cut only at a space-class character below 0x80 outside quotes),
// then its options are parsed and the line must come back unchanged, with every pool block
// released except the line itself.
//
// Input: the LoadOptions bytes, any length (odd ones included).
#include "command_line.h"
#include "stub_state.h"
#include "tpm_event_log.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

// No TPM in the fuzzer: the load options' measurement does nothing, as without one.
EFI_STATUS measure_tagged_data(const void *, uint32_t, uint32_t) { return EFI_UNSUPPORTED; }

static_assert(sizeof(void *) == 4, "built -m32, like the stub");

namespace {

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

// A list, not a set: ordering by address would make the coverage depend on where the heap lies.
std::vector<void *> live_blocks;

size_t live_count(void *block) {
    return size_t(std::count(live_blocks.begin(), live_blocks.end(), block));
}

unsigned messages;

EFI_STATUS allocate_pool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
    *buffer = malloc(size ? size : 1);
    live_blocks.push_back(*buffer);
    return EFI_SUCCESS;
}

EFI_STATUS free_pool(void *buffer) {
    CHECK(live_count(buffer) == 1);
    live_blocks.erase(std::find(live_blocks.begin(), live_blocks.end(), buffer));
    free(buffer);
    return EFI_SUCCESS;
}

EFI_STATUS count_output(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *) {
    messages++;
    return EFI_SUCCESS;
}

void put_utf8(std::string &out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The whole line before any cut: up to an LF or NUL unit, lone surrogates as U+FFFD, a high
// surrogate as the last unit dropped.
std::string reference_line(const uint8_t *bytes, size_t size) {
    std::string out;
    size_t n = size / 2;
    auto unit = [&](size_t i) { return uint32_t(bytes[2 * i] | bytes[2 * i + 1] << 8); };
    for (size_t i = 0; i < n; i++) {
        uint32_t u = unit(i);
        if (u == '\n' || u == 0) break;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 == n) break;
            uint32_t next = unit(i + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                put_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00));
                i++;
                continue;
            }
            put_utf8(out, 0xFFFD);
            continue;
        }
        put_utf8(out, u >= 0xDC00 && u <= 0xDFFF ? 0xFFFD : u);
    }
    return out;
}

bool is_space_below_0x80(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out;
    static EFI_BOOT_SERVICES boot_services;
    static EFI_SYSTEM_TABLE system_table;
    con_out.OutputString = count_output;
    boot_services.AllocatePool = allocate_pool;
    boot_services.FreePool = free_pool;
    system_table.ConOut = &con_out;
    system_table.BootServices = &boot_services;
    uefi_system_table = &system_table;
    stub_log_level = default_stub_log_level;
    messages = 0;

    // Exactly the options on the heap: any read past LoadOptionsSize is an ASan report.
    void *options = size ? malloc(size) : nullptr;
    if (size) memcpy(options, data, size);
    EFI_LOADED_IMAGE_PROTOCOL image{};
    image.LoadOptions = options;
    image.LoadOptionsSize = uint32_t(size);

    char *line = nullptr;
    CHECK(fetch_command_line(&image, &line) == EFI_SUCCESS);
    CHECK(line != nullptr);
    CHECK(live_blocks.size() == 1 && live_count(line) == 1);

    const std::string reference = reference_line(data, size);
    const size_t length = strlen(line);
    CHECK(length <= command_line_limit);
    CHECK(reference.compare(0, length, line) == 0);
    if (reference.size() <= command_line_limit) {
        // Whole, except for a U+FFFD of a high surrogate that the formatter leaves out at the
        // very end (it takes one only with 4 bytes of room).
        CHECK(length == reference.size() || (length + 3 == reference.size() &&
                                             reference.compare(length, 3, "\xef\xbf\xbd") == 0));
        CHECK(messages == 0);
    } else {
        CHECK(messages > 0);
        // Cut just before white space below 0x80 that lies outside quotes, or nothing kept.
        if (length > 0) {
            size_t cut = length;
            if (reference.compare(cut, 3, "\xef\xbf\xbd") == 0) cut += 3;  // as above
            CHECK(is_space_below_0x80(reference[cut]));
            size_t quotes = 0;
            for (size_t i = 0; i < length; i++) quotes += line[i] == '"';
            CHECK(quotes % 2 == 0);
        }
    }

    // The options never change the line the kernel gets.
    const std::string kept(line);
    CHECK(apply_command_line_options(line) == EFI_SUCCESS);
    CHECK(kept == line);
    CHECK(live_blocks.size() == 1);
    for (uint8_t flag : {no_kaslr_flag, spare_efi_flag, no_initrd_flag, no_chunk_flag,
                         no_vamap_flag, pci_dma_off_flag})
        CHECK(flag <= 1);
    CHECK(stub_log_level == 4 || stub_log_level == 7 || stub_log_level == 10);

    free_pool(line);
    free(options);
    return 0;
}

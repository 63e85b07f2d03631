// The command line: LoadOptions to a UTF-8 line for the kernel, and the stub's own options.
//
// The flags live in initialised data (never .bss, which lies beyond the loaded file), and no
// initialised data holds an address: this runs before the image's relocations are applied. The
// calls out are the boot services, log_stub_message, format_into, parse_unsigned, the
// measurement of the load options, the graphics request, and strnlen, strlen, strcmp, strncmp
// and memcpy.
#include "command_line.h"
#include "tpm_event_log.h"

#include <string.h>

#include "char_classes.h"
#include "console.h"
#include "efi_calls.h"
#include "format.h"
#include "graphics.h"
#include "stub_state.h"

#define OPTION_DATA __attribute__((section(".data.command_line")))

#ifndef ORVEK_BUILTIN_COMMAND_LINE
#define ORVEK_BUILTIN_COMMAND_LINE ""
#endif

uint8_t no_kaslr_flag OPTION_DATA = 1;
uint8_t spare_efi_flag OPTION_DATA = 0;
uint8_t no_initrd_flag OPTION_DATA = 0;
uint8_t no_chunk_flag OPTION_DATA = 0;
uint8_t no_vamap_flag OPTION_DATA = 0;
uint8_t pci_dma_off_flag OPTION_DATA = 0;

const char builtin_command_line[] = ORVEK_BUILTIN_COMMAND_LINE;

namespace {

// The count stops here: a line must stay below it.
constexpr uint32_t line_room = command_line_limit + 1;

// `text` is exactly `word`: compared over the literal's bytes, terminator included, which is
// strcmp's answer; the image then links one string comparison instead of two.
template <size_t N>
bool is_word(const char *text, const char (&word)[N]) {
    return strncmp(text, word, N) == 0;
}

inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-8 bytes of the line in the first n units: up to an LF or NUL unit, and, when the limit is
// reached, back to the last white space outside quotes (nothing at all without one).
uint32_t count_line_bytes(const uint16_t *units, uint32_t n) {
    uint32_t count = 0;
    uint32_t cut = 0;
    bool quoted = false;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t unit = units[i];
        if (unit < 0x80) {
            if (unit == '\n' || unit == 0) break;
            if (unit == '"')
                quoted = !quoted;
            else if (!quoted && is_white_space(static_cast<char>(unit)))
                cut = count;
            count += 1;
        } else if (unit < 0x800) {
            count += 2;
        } else if (is_high_surrogate(unit)) {
            // A high surrogate as the very last unit has lost its partner: it is dropped.
            if (i + 1 == n) break;
            if (is_low_surrogate(units[i + 1])) {
                count += 4;
                ++i;
            } else {
                count += 3;
            }
        } else {
            count += 3;
        }
        if (count >= line_room) {
            log_stub_error("Command line is too long: truncated to %d bytes\n",
                           static_cast<int>(cut));
            return cut;
        }
    }
    return count;
}

}  // namespace

EFI_STATUS fetch_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, char **line_out) {
    uint32_t size = 0;
    char *line = convert_load_options(image, &size);
    if (line == nullptr) {
        log_stub_error("getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }

    EFI_STATUS status = EFI_SUCCESS;
    if (line[0] == '\0') status = apply_command_line_options(builtin_command_line);
    if (status == EFI_SUCCESS) status = apply_command_line_options(line);
    if (status != EFI_SUCCESS) {
        log_stub_error("Failed to parse options\n");
        efi::free_pool(line);
        return status;
    }

    *line_out = line;
    return EFI_SUCCESS;
}

char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size) {
    const void *options = image->LoadOptions;
    uint32_t bytes = image->LoadOptionsSize;

    // Everything the firmware passed is measured, an odd last byte included; a missing TPM or a
    // failed measurement is no reason to stop.
    if (options != nullptr && bytes != 0)
        measure_tagged_data(options, bytes, measure_row_load_options);

    const uint16_t *units = static_cast<const uint16_t *>(options);
    uint32_t count = units != nullptr ? count_line_bytes(units, bytes / 2) : 0;

    efi::result<void *> block = efi::allocate_pool(EfiLoaderData, count + 1);
    if (!block.ok()) return nullptr;
    char *line = static_cast<char *>(block.value);
    format_into(line, count + 1, "%.*ls", static_cast<int>(count), units);
    *size = count + 1;
    return line;
}

EFI_STATUS apply_command_line_options(const char *line) {
    if (line == nullptr) return EFI_SUCCESS;

    // A private copy, because the argument split writes into the text and the kernel is to get
    // the line as it stands.
    uint32_t n = static_cast<uint32_t>(strnlen(line, command_line_limit));
    efi::result<void *> block = efi::allocate_pool(EfiLoaderData, n + 1);
    if (!block.ok()) return block.status;
    char *copy = static_cast<char *>(block.value);
    memcpy(copy, line, n);
    copy[n] = '\0';

    static constexpr char video_prefix[] = "efifb:";
    constexpr uint32_t video_prefix_length = sizeof video_prefix - 1;

    char *cursor = skip_white_space(copy);
    while (*cursor != '\0') {
        char *param = nullptr;
        char *value = nullptr;
        cursor = split_next_argument(cursor, &param, &value);

        if (is_word(param, "--") && value == nullptr) break;  // the rest is the kernel's alone
        if (is_word(param, "nokaslr")) {
            no_kaslr_flag = 1;
        } else if (is_word(param, "quiet")) {
            stub_log_level = 4;
        } else if (is_word(param, "noinitrd")) {
            no_initrd_flag = 1;
        } else if (is_word(param, "efi") && value != nullptr) {
            no_chunk_flag = list_has_option(value, "nochunk") ? 1 : 0;
            if (list_has_option(value, "novamap")) no_vamap_flag = 1;
            spare_efi_flag = 0;
            if (list_has_option(value, "disable_early_pci_dma")) pci_dma_off_flag = 1;
            if (list_has_option(value, "no_disable_early_pci_dma")) pci_dma_off_flag = 0;
            if (list_has_option(value, "debug")) stub_log_level = 10;
        } else if (is_word(param, "video") && value != nullptr &&
                   strncmp(value, video_prefix, video_prefix_length) == 0) {
            parse_video_option(value + video_prefix_length);
        }
    }

    efi::free_pool(copy);
    return EFI_SUCCESS;
}

char *split_next_argument(char *text, char **param, char **value) {
    // An argument opened by a quote starts quoted, so its white space is its own.
    bool opened = *text == '"';
    char *start = opened ? text + 1 : text;
    bool quoted = opened;

    uint32_t split = 0;  // 0: none; an '=' at index 0 never splits
    uint32_t stop = 0;
    for (;; ++stop) {
        char c = start[stop];
        if (c == '\0' || (!quoted && is_white_space(c))) break;
        if (split == 0 && c == '=') {
            if (stop > 0) split = stop;
        } else if (c == '"') {
            quoted = !quoted;
        }
    }

    *param = start;
    if (split == 0) {
        *value = nullptr;
    } else {
        start[split] = '\0';
        char *v = start + split + 1;
        if (*v == '"') {
            ++v;
            if (start[stop - 1] == '"') start[stop - 1] = '\0';
        }
        *value = v;
    }
    if (opened && stop > 0 && start[stop - 1] == '"') start[stop - 1] = '\0';

    char *next = start + stop;
    if (*next != '\0') *next++ = '\0';
    return skip_white_space(next);
}

int list_has_option(const char *list, const char *word) {
    size_t length = strlen(word);
    const char *item = list;
    for (;;) {
        if (*item == '\0') return 0;
        if (strncmp(item, word, length) == 0 && (item[length] == ',' || item[length] == '\0'))
            return 1;
        while (*item != '\0' && *item != ',') ++item;
        if (*item == ',') ++item;
    }
}

const char *skip_white_space(const char *text) {
    while (is_white_space(*text)) ++text;
    return text;
}

void adjust_load_options(void **, uint32_t *) {}

// The stub's command line: the loaded image's LoadOptions (UTF-16) converted to a UTF-8 line of
// at most 1023 bytes, which goes to the kernel unchanged, and the stub's own options parsed from
// it into the option flags, the log level and the graphics request.
#pragma once

#include <stdint.h>

#include "efi.h"

// Hidden, so that these are reached relative to the code and never through the GOT, which is
// not yet adjusted when the stub runs.
#pragma GCC visibility push(hidden)

// The longest line the kernel gets, in UTF-8 bytes without the NUL.
constexpr uint32_t command_line_limit = 1023;

// Option flags, one byte each, 0 or 1. Final once fetch_command_line has returned, except
// no_vamap_flag, which the main sequence also sets when the firmware cannot take a virtual map.
extern uint8_t no_kaslr_flag;     // "nokaslr"; starts at 1, nothing reads it
extern uint8_t spare_efi_flag;    // cleared by every "efi=" option
extern uint8_t no_initrd_flag;    // "noinitrd": no initial RAM disk is loaded
extern uint8_t no_chunk_flag;     // "efi=nochunk", rewritten by every "efi=" option
extern uint8_t no_vamap_flag;     // "efi=novamap": no runtime virtual map; never cleared
extern uint8_t pci_dma_off_flag;  // "efi=disable_early_pci_dma": stop bus-master DMA at exit

// Parsed for options when the converted line is empty; a build-time setting.
extern const char builtin_command_line[];

// Converts and parses the image's load options. On EFI_SUCCESS *line holds the command line, a
// pool block the caller keeps until the hand-off; on failure nothing is handed out, a message
// has been printed, and the status is the caller's to return.
EFI_STATUS fetch_command_line(EFI_LOADED_IMAGE_PROTOCOL *image, char **line);

// Measures the load options, then converts them into a fresh EfiLoaderData pool block;
// *size receives its length + 1. NULL when the block cannot be allocated.
char *convert_load_options(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size);

// Parses the options of line (NULL: nothing) from a private copy of its first 1023 bytes;
// line itself is never changed. Fails only with the status of that copy's allocation.
EFI_STATUS apply_command_line_options(const char *line);

// Cuts the next argument out of text in place: *param gets its name, *value its value or NULL.
// Returns where the next argument begins.
char *split_next_argument(char *text, char **param, char **value);

// 1 when the comma-separated list has an item that is exactly word, else 0.
int list_has_option(const char *list, const char *word);

// The first character at or after text that is not white space (the NUL included).
const char *skip_white_space(const char *text);
inline char *skip_white_space(char *text) {
    return const_cast<char *>(skip_white_space(static_cast<const char *>(text)));
}

// Called by the file loader on its copies of the LoadOptions pointer and size; changes nothing.
void adjust_load_options(void **options, uint32_t *size);

#pragma GCC visibility pop

// Files named in the image's raw load options ("initrd=", "dtb="), read back to back into one
// page allocation. Each name is a device-path text or a path on the image's own volume.
#pragma once

#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// The firmware's device-path text converter; NULL until the first lookup succeeds, so a failed
// lookup is tried again by the next load.
extern EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_proto;

// Loads every file that an occurrence of option_name (UTF-16, option_name_bytes long, no NUL
// needed) names into one EfiLoaderData page buffer, in the order of the occurrences. The buffer
// lies below soft_limit when that is below hard_limit and has room, else below hard_limit.
//
// EFI_SUCCESS: *address_out and *size_out hold the buffer (the caller owns it) and the byte
// total. EFI_NOT_READY: no occurrence or only empty files; both outs are 0. Any other status:
// a step failed, everything allocated was released and the outs are untouched.
// EFI_INVALID_PARAMETER when either out pointer is NULL.
EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option_name,
                                  uint32_t option_name_bytes, uint32_t soft_limit,
                                  uint32_t hard_limit, uint32_t *address_out, uint32_t *size_out);

#pragma GCC visibility pop

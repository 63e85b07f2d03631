// The initial RAM disk: taken from a Load File 2 provider on a fixed vendor device path, or else
// from the "initrd=" files, and published for the kernel as a configuration table.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// The vendor media path (ORVEK_EFI_INITRD_MEDIA_GUID) a Load File 2 provider of the initrd sits
// on, closed by an end node.
constexpr uint32_t initrd_device_path_size = 24;
extern const uint8_t initrd_device_path[initrd_device_path_size];

// Installed under ORVEK_EFI_INITRD_MEDIA_GUID; it and the pages it describes belong to the
// kernel from then on.
struct initrd_range_record {
    uint32_t initrd_start;
    uint32_t initrd_length;
};
static_assert(sizeof(initrd_range_record) == 8, "the record is 8 bytes");
static_assert(offsetof(initrd_range_record, initrd_length) == 4, "record layout");

// Loads and publishes the initrd unless "noinitrd" was given. EFI_SUCCESS also when there is no
// initrd at all; a failure status only when a source exists and loading or publishing failed,
// and then nothing stays allocated. image may be NULL (no "initrd=" fallback); with record_out,
// *record_out receives the installed record.
EFI_STATUS load_and_publish_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit,
                                   uint32_t hard_limit, initrd_range_record **record_out);

#pragma GCC visibility pop

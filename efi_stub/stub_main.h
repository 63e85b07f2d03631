// The stub's entry point and main sequence: every step from the firmware's call to the hand-off
// to the boot core runs inside these two, in a fixed order. Neither returns when the boot
// succeeds; a returned status is always a failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// Published empty under ORVEK_EFI_MEMRESERVE_LIST_GUID, for the kernel to chain its own
// reservations to; the stub never touches it after the install.
struct memreserve_entry {
    uint32_t entry_word_0;
    uint32_t entry_word_1;
    uint64_t entry_quad;
};
static_assert(sizeof(memreserve_entry) == 16, "memreserve_entry is 16 bytes");
static_assert(offsetof(memreserve_entry, entry_quad) == 8, "memreserve_entry layout");

// The initial RAM disk may lie anywhere below 4 GiB by preference, and must end within 512 MiB
// of the 4 MiB block holding the kernel, which the kernel maps early.
constexpr uint32_t initrd_soft_limit = 0xffffffff;
constexpr uint32_t initrd_hard_limit(uint32_t kernel_dest) {
    return (kernel_dest & ~uint32_t(0x3fffff)) + 0x20000000;  // wraps in 32 bits
}

// The PE entry point, called once by the firmware. Returns only on failure: the firmware gets
// back the kernel's memory and the status of the step that failed.
extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table);

// Everything after the kernel placement, ending in the device-tree update and the hand-off.
// Returns only on failure, with the failing step's status; the screen-information record is
// withdrawn by then, every other table left for the kernel's sake stays.
EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                            uint32_t kernel_dest, const char *command_line);

#pragma GCC visibility pop

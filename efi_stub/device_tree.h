// The kernel's device tree: chosen from a "dtb=" file, the firmware's table or nothing, rebuilt
// with the stub's "/chosen" properties, and the last step of the stub: the exit from the
// firmware and the hand-off to the boot core.
#pragma once

#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// The size of the whole buffer the tree is rebuilt in; the packed tree is far smaller.
constexpr uint32_t tree_buffer_size = 0x200000;

// The last step of the stub: builds the kernel's tree, leaves the boot services, sets the
// runtime virtual map and enters the boot core. Returns only on failure: EFI_LOAD_ERROR, or
// the status of the virtual-map buffer's allocation, with what it allocated released.
EFI_STATUS build_tree_and_hand_off(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                                   uint32_t kernel_dest, const char *command_line);

// The firmware's device tree and its header's total size, or NULL when there is none or its
// header is not that of a usable tree (with an error message).
void *find_firmware_device_tree(uint32_t *size);

// Device-tree numbers are big-endian.
uint32_t load_be32(const void *pointer);

#pragma GCC visibility pop

// What the stub calls of the boot core's hand-written code.
#pragma once

#include <stdint.h>

#include "../boot/payload_framing.h"

#pragma GCC visibility push(hidden)
extern "C" {

// Adds the image's load offset to the offset table and to the relative words, once: the
// libraries the stub calls (libfdt reads its stack guard through the offset table) need
// run-time addresses. The boot core's own fix-up later adds only what is still missing.
void apply_load_offset_for_stub();

// Whether the boot core will find a place for the XZ dictionary in the memory this map leaves
// free after the exit (conventional memory alone while the firmware's translation is live),
// with the image and the kernel's area at kernel_dest kept clear, and `later_bytes` more in the
// same free stretch for what is still allocated before the exit. True when the payload does not
// say how large the dictionary is: the boot core then decides alone.
bool dictionary_fits_memory_map(const void *descriptors, uint32_t map_size,
                                uint32_t descriptor_size, uint32_t kernel_dest,
                                uint32_t later_bytes);

// What the decompression would refuse in the payload's framing (XZ header, footer, index, and
// the size word against the index), read without decoding; needs the load offset applied.
// One of enum payload_framing.
int check_payload_framing();

// Enters the boot core with the firmware's boot services gone; never returns.
[[noreturn]] void uefi_handoff_entry(uint32_t kernel_dest, void *tree, uint32_t tree_size);
}
#pragma GCC visibility pop

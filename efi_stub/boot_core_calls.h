// What the stub calls of the boot core's hand-written code.
#pragma once

#include <stdint.h>

#pragma GCC visibility push(hidden)
extern "C" {

// Adds the image's load offset to the offset table and to the relative words, once: the
// libraries the stub calls (libfdt reads its stack guard through the offset table) need
// run-time addresses. The boot core's own fix-up later adds only what is still missing.
void apply_load_offset_for_stub();

// Enters the boot core with the firmware's boot services gone; never returns.
[[noreturn]] void uefi_handoff_entry(uint32_t kernel_dest, void *tree, uint32_t tree_size);
}
#pragma GCC visibility pop

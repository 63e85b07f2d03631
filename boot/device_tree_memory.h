// How the boot core reads memory out of a device tree: cells, cell counts and which nodes are
// memory nodes. The memory-start probe and the boot-data readers share these, so that the RAM
// the kernel's destination is derived from and the RAM the dictionary is placed in come from the
// same nodes.
//
// Inline and without global or static data: the probe runs before the offset table is adjusted.
// The node tests are not inlined, so that the probe and the readers share one copy.
#pragma once

#include <libfdt.h>
#include <stdint.h>
#include <string.h>

namespace orvek {

// Cell `index` of a big-endian cell array. Read bytewise (fdt32_ld): the tree need not sit at an
// aligned address, and ARMv4 cores cannot load unaligned words.
inline uint32_t cell_at(const void *cells, uint32_t index) {
    return fdt32_ld(static_cast<const fdt32_t *>(cells) + index);
}

// One cell: that cell; two cells: (first << 32) | second.
inline uint64_t read_cells(const void *cells, uint32_t count) {
    if (count == 2) return (static_cast<uint64_t>(cell_at(cells, 0)) << 32) | cell_at(cells, 1);
    return cell_at(cells, 0);
}

// "#address-cells" or "#size-cells" of a node; `fallback` when missing or short.
inline uint32_t cell_count(const void *tree, int node, const char *name, uint32_t fallback) {
    int length = 0;
    const void *value = fdt_getprop(tree, node, name, &length);
    return value != nullptr && length >= 4 ? cell_at(value, 0) : fallback;
}

// Entries of one or two cells per address and per size: the layouts read_cells serves.
inline bool cells_supported(uint32_t address_cells, uint32_t size_cells) {
    return address_cells >= 1 && address_cells <= 2 && size_cells >= 1 && size_cells <= 2;
}

// A memory node is one whose "device_type", read as a string, is "memory"; its name plays no
// part. Compared over the literal's bytes, terminator included, which is strcmp's answer: the
// image then links one string comparison instead of two.
[[gnu::noinline]] inline bool is_memory_node(const void *tree, int node) {
    const char *type = static_cast<const char *>(fdt_getprop(tree, node, "device_type", nullptr));
    return type != nullptr && strncmp(type, "memory", sizeof "memory") == 0;
}

// A memory node's banks: "orvek,usable-memory" by its mere presence (even when too short to hold
// an entry), else "reg". Null when the node has neither.
[[gnu::noinline]] inline const fdt32_t *memory_node_banks(const void *tree, int node, int *length) {
    const void *banks = fdt_getprop(tree, node, "orvek,usable-memory", length);
    if (banks == nullptr) banks = fdt_getprop(tree, node, "reg", length);
    return static_cast<const fdt32_t *>(banks);
}

}  // namespace orvek

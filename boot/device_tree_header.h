// The one test of a device-tree header that both readers of the boot loader's tree apply (the
// memory-start probe and the dictionary placement) before they read anything behind the header.
//
// fdt_check_header keeps every block inside totalsize but accepts a totalsize of 0x7fffffff,
// which libfdt's read functions then refuse; fdt_next_node and the reservation calls do not
// look at the header at all, so a tree that only the walk would reach is refused here as well.
// Inline and without data: the probe runs before the offset table is adjusted.
#pragma once

#include <libfdt.h>
#include <stdint.h>

namespace orvek {

inline bool device_tree_header_usable(const void *tree) {
    return fdt_check_header(tree) == 0 && fdt_totalsize(tree) < 0x7fffffffu;
}

}  // namespace orvek

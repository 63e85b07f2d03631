// What of the boot data lies in a stretch of memory the boot core is about to write: the kernel's
// destination, or the place the image moves itself to. No global or static data: the start-up
// code asks before the offset table is adjusted.
#pragma once

#include <stdint.h>

namespace orvek {

enum class BootDataItem {
    none,
    device_tree,  // [boot_data, boot_data + totalsize) of a tree libfdt's header check accepts
    initrd,  // the tree's /chosen "linux,initrd-start" to "linux,initrd-end", or ATAG_INITRD2
    tag_list,  // the list itself, from ATAG_CORE to the end of its ATAG_NONE
};

// The first item, in the order above, that overlaps [start, end). Boot data that is neither a
// tree libfdt accepts nor a tag list that begins with ATAG_CORE and ends within 256 tags has
// nothing to keep clear; neither has a null pointer.
BootDataItem boot_data_overlapping(const void *boot_data, uint64_t start, uint64_t end);

}  // namespace orvek

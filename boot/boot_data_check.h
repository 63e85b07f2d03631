// What of the boot data lies in a stretch of memory the boot core is about to write: the kernel's
// destination, or the place the image moves itself to. No global or static data: the start-up
// code asks before the offset table is adjusted.
#pragma once

#include <stdint.h>

namespace orvek {

enum class boot_data_item {
    none,
    device_tree,  // [boot_data, boot_data + totalsize); only the header of one the reader refuses
    initrd,       // the tree's /chosen "linux,initrd-start" to "linux,initrd-end", or ATAG_INITRD2
    tag_list,     // the list, from ATAG_CORE to the end of its ATAG_NONE or as far as it was read
};

// The first item, in the order above, that overlaps [start, end), read by the dictionary
// placement's rules (boot_data_reader.h): a tree only behind a header it accepts, a tag list
// only inside the banks it gives. Boot data that the placement will refuse has only what was
// read of it to keep clear; boot data that is neither a tree nor a tag list beginning with
// ATAG_CORE has nothing, and neither has a null pointer.
boot_data_item boot_data_overlapping(const void *boot_data, uint64_t start, uint64_t end);

// What the boot is about to write to.
enum class write_destination {
    kernel,  // the kernel's destination (with its translation table, before the move)
    move,    // where the image moves itself to
};

// Halts, naming the item and the destination, when boot_data_overlapping finds an item in
// [start, end); returns otherwise. No global data either.
void halt_if_boot_data_in(const void *boot_data, uint64_t start, uint64_t end,
                          write_destination destination);

}  // namespace orvek

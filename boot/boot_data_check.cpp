// The start-up code's checks before the move: the payload's size word against the stream's
// index, then the boot data against the kernel's destination and against the move's.
//
// This runs before the offset table is adjusted, like the memory-start probe: no global or
// static data, messages as string literals reached relative to the code, calls only to libfdt's
// read functions, the XZ framing reader and the halt.
#include "boot_data_check.h"

#include <libfdt.h>

#include "boot_core.h"
#include "boot_data_reader.h"
#include "device_tree_header.h"
#include "image_constants.h"
#include "xz_index.h"

namespace orvek {
namespace {

[[gnu::noinline]] bool overlaps(uint64_t item_start, uint64_t item_end, uint64_t start,
                                uint64_t end) {
    return item_start < item_end && start < end && item_start < end && start < item_end;
}

// A tree read as the dictionary placement reads it. Of a header libfdt's check or the size
// bound refuses, only the header is known to be there: the placement refuses the tree later, and
// it must find the header as the loader left it.
boot_data_item tree_overlapping(const void *tree, uint64_t start, uint64_t end) {
    const uint64_t tree_start = reinterpret_cast<uintptr_t>(tree);
    if (!device_tree_header_usable(tree)) {
        return overlaps(tree_start, tree_start + sizeof(fdt_header), start, end)
                   ? boot_data_item::device_tree
                   : boot_data_item::none;
    }
    if (overlaps(tree_start, tree_start + fdt_totalsize(tree), start, end)) {
        return boot_data_item::device_tree;
    }
    const int chosen = fdt_path_offset(tree, "/chosen");
    address_range initrd{};
    if (chosen >= 0 && read_tree_initrd(tree, chosen, &initrd) == boot_data_status::read &&
        overlaps(initrd.start, initrd.end, start, end)) {
        return boot_data_item::initrd;
    }
    return boot_data_item::none;
}

// Whether an initrd of the list overlaps [start, end).
struct initrd_check {
    uint64_t start;
    uint64_t end;
    bool in_the_way;
};

// The walk's callback: a function of this file, reached relative to the code like the rest.
void note_initrd(void *context, uint64_t first, uint64_t last) {
    auto *check = static_cast<initrd_check *>(context);
    check->in_the_way = check->in_the_way || overlaps(first, last, check->start, check->end);
}

// A list read as the dictionary placement reads it: inside the banks it gives. A list that
// cannot be read is refused by the placement later; what was read of it must still be there
// then, so that part counts as the list.
boot_data_item tag_list_overlapping(const uint32_t *list, uint64_t start, uint64_t end) {
    address_range bank_storage[boot_memory::max_banks];
    tag_list_banks banks{bank_storage, boot_memory::max_banks, 0, false, false};
    initrd_check check{start, end, false};
    uint64_t list_end = 0;
    const boot_data_status status = walk_tag_list(list, &banks, &list_end, note_initrd, &check);
    if (overlaps(reinterpret_cast<uintptr_t>(list), list_end, start, end)) {
        return boot_data_item::tag_list;
    }
    return status == boot_data_status::read && check.in_the_way ? boot_data_item::initrd
                                                                : boot_data_item::none;
}

}  // namespace

boot_data_item boot_data_overlapping(const void *boot_data, uint64_t start, uint64_t end) {
    if (boot_data == nullptr) {
        return boot_data_item::none;
    }
    if (fdt_magic(boot_data) == FDT_MAGIC) {
        return tree_overlapping(boot_data, start, end);
    }
    if ((reinterpret_cast<uintptr_t>(boot_data) & 3) != 0) {
        return boot_data_item::none;  // a tag list is made of aligned words
    }
    return tag_list_overlapping(static_cast<const uint32_t *>(boot_data), start, end);
}

namespace {

// The halt message for what boot_data_overlapping found in [start, end), null for nothing. It
// returns before any halt, so the registers its work used are restored by then.
[[gnu::noinline]] const char *boot_data_in_the_way(const void *boot_data, uint64_t start,
                                                   uint64_t end, write_destination destination) {
    const bool kernel = destination == write_destination::kernel;
    switch (boot_data_overlapping(boot_data, start, end)) {
    case boot_data_item::none: break;
    case boot_data_item::device_tree:
        return kernel ? "Device tree overlaps the kernel's destination"
                      : "Device tree overlaps the boot image's move destination";
    case boot_data_item::initrd:
        return kernel ? "Initial RAM disk overlaps the kernel's destination"
                      : "Initial RAM disk overlaps the boot image's move destination";
    case boot_data_item::tag_list:
        return kernel ? "Tag list overlaps the kernel's destination"
                      : "Tag list overlaps the boot image's move destination";
    }
    return nullptr;
}

// Inlined into the start-up code's checks: a halt there leaves the boot's long-lived registers
// as the start-up code holds them, for whoever reads them at the halt.
[[gnu::always_inline]] inline void halt_if_in_the_way(const void *boot_data, uint64_t start,
                                                      uint64_t end, write_destination destination) {
    const char *message = boot_data_in_the_way(boot_data, start, end, destination);
    if (message != nullptr) {
        halt_with_message(message);
    }
}

}  // namespace

void halt_if_boot_data_in(const void *boot_data, uint64_t start, uint64_t end,
                          write_destination destination) {
    halt_if_in_the_way(boot_data, start, end, destination);
}

}  // namespace orvek

using orvek::write_destination;

extern "C" {

void check_before_move(uint32_t kernel_dest, const void *boot_data, const uint8_t *payload,
                       const uint8_t *size_word) {
    // The size word steers the move and bounds the kernel; it must be what the stream says.
    const uint32_t kernel_size = orvek::load_le32(size_word);
    uint64_t indexed_size = 0;
    if (!orvek::xz_index_uncompressed_size(payload, static_cast<uint32_t>(size_word - payload),
                                           &indexed_size) ||
        indexed_size != kernel_size) {
        halt_with_message("XZ-compressed data is corrupt");
    }

    // What the boot writes for the kernel: the translation table directly below it (built when
    // the caches go on), then the decompressed image.
    orvek::halt_if_in_the_way(boot_data, section_table_address(kernel_dest),
                              static_cast<uint64_t>(kernel_dest) + kernel_size,
                              write_destination::kernel);
}

void check_move_destination(uint32_t start, uint32_t end, const void *boot_data) {
    // An end that wrapped means a destination past 4 GiB: nothing there to move to.
    const uint64_t end_64 = end >= start ? end : 0x100000000ull;
    orvek::halt_if_in_the_way(boot_data, start, end_64, write_destination::move);
}

}  // extern "C"

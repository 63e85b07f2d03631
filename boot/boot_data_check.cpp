// The start-up code's checks before the move: the payload's size word against the stream's
// index, then the boot data against the kernel's destination and against the move's.
//
// This runs before the offset table is adjusted, like the memory-start probe: no global or
// static data, messages as string literals reached relative to the code, calls only to libfdt's
// read functions, the XZ framing reader and the halt.
#include "boot_data_check.h"

#include <libfdt.h>

#include "boot_core.h"
#include "xz_index.h"

namespace orvek {
namespace {

constexpr uint32_t kAtagNone = 0x00000000;
constexpr uint32_t kAtagCore = 0x54410001;
constexpr uint32_t kAtagInitrd2 = 0x54420005;
constexpr uint32_t kMaxTags = 256;  // a bound on a walk over memory that may not be a list
constexpr uint32_t kMaxTagWords = 0x1000;
constexpr uint32_t kTranslationTableSize = 0x4000;

bool overlaps(uint64_t item_start, uint64_t item_end, uint64_t start, uint64_t end)
{
    return item_start < item_end && start < end && item_start < end && start < item_end;
}

// "linux,initrd-start" / "linux,initrd-end" hold one or two cells, as loaders write them.
bool read_initrd_bound(const void *tree, int chosen, const char *name, uint64_t *value)
{
    int length = 0;
    const void *cells = fdt_getprop(tree, chosen, name, &length);
    if (cells == nullptr || (length != 4 && length != 8)) {
        return false;
    }
    *value = read_cells(cells, static_cast<uint32_t>(length / 4));
    return true;
}

BootDataItem tree_overlapping(const void *tree, uint64_t start, uint64_t end)
{
    if (fdt_check_header(tree) != 0) {
        return BootDataItem::none;
    }
    const uint64_t tree_start = reinterpret_cast<uintptr_t>(tree);
    if (overlaps(tree_start, tree_start + fdt_totalsize(tree), start, end)) {
        return BootDataItem::device_tree;
    }
    const int chosen = fdt_path_offset(tree, "/chosen");
    uint64_t initrd_start = 0;
    uint64_t initrd_end = 0;
    if (chosen >= 0 && read_initrd_bound(tree, chosen, "linux,initrd-start", &initrd_start) &&
        read_initrd_bound(tree, chosen, "linux,initrd-end", &initrd_end) &&
        overlaps(initrd_start, initrd_end, start, end)) {
        return BootDataItem::initrd;
    }
    return BootDataItem::none;
}

// Tags are {size in words, tag, payload...}, ATAG_CORE first, ended by a tag of size 0.
BootDataItem tag_list_overlapping(const uint32_t *list, uint64_t start, uint64_t end)
{
    if (list[0] < 2 || list[1] != kAtagCore) {
        return BootDataItem::none;
    }
    bool initrd_in_the_way = false;
    const uint32_t *tag = list;
    for (uint32_t count = 0; count < kMaxTags; ++count) {
        const uint32_t words = tag[0];
        if (words == 0 || tag[1] == kAtagNone) {
            const uint64_t list_start = reinterpret_cast<uintptr_t>(list);
            if (overlaps(list_start, reinterpret_cast<uintptr_t>(tag + 2), start, end)) {
                return BootDataItem::tag_list;
            }
            return initrd_in_the_way ? BootDataItem::initrd : BootDataItem::none;
        }
        if (words < 2 || words > kMaxTagWords) {
            return BootDataItem::none;
        }
        if (tag[1] == kAtagInitrd2 && words >= 4 &&
            overlaps(tag[2], static_cast<uint64_t>(tag[2]) + tag[3], start, end)) {  // {start, size}
            initrd_in_the_way = true;
        }
        tag += words;
    }
    return BootDataItem::none;
}

}  // namespace

BootDataItem boot_data_overlapping(const void *boot_data, uint64_t start, uint64_t end)
{
    if (boot_data == nullptr) {
        return BootDataItem::none;
    }
    if (fdt_magic(boot_data) == FDT_MAGIC) {
        return tree_overlapping(boot_data, start, end);
    }
    if ((reinterpret_cast<uintptr_t>(boot_data) & 3) != 0) {
        return BootDataItem::none;  // a tag list is made of aligned words
    }
    return tag_list_overlapping(static_cast<const uint32_t *>(boot_data), start, end);
}

}  // namespace orvek

using orvek::BootDataItem;

extern "C" {

void check_before_move(uint32_t kernel_dest, const void *boot_data, const uint8_t *payload,
                       const uint8_t *size_word)
{
    // The size word steers the move and bounds the kernel; it must be what the stream says.
    const uint32_t kernel_size = static_cast<uint32_t>(size_word[0]) |
                                 (static_cast<uint32_t>(size_word[1]) << 8) |
                                 (static_cast<uint32_t>(size_word[2]) << 16) |
                                 (static_cast<uint32_t>(size_word[3]) << 24);
    uint64_t indexed_size = 0;
    if (!orvek::xz_index_uncompressed_size(payload, static_cast<uint32_t>(size_word - payload),
                                           &indexed_size) ||
        indexed_size != kernel_size) {
        halt_with_message("XZ-compressed data is corrupt");
    }

    // What the boot writes for the kernel: the translation table directly below it (built when
    // the caches go on), then the decompressed image.
    using orvek::kTranslationTableSize;
    const uint32_t table =
        kernel_dest >= kTranslationTableSize
            ? (kernel_dest - kTranslationTableSize) & ~(kTranslationTableSize - 1)
            : 0;
    const BootDataItem item = orvek::boot_data_overlapping(
        boot_data, table, static_cast<uint64_t>(kernel_dest) + kernel_size);
    if (item == BootDataItem::device_tree) {
        halt_with_message("Device tree overlaps the kernel's destination");
    }
    if (item == BootDataItem::initrd) {
        halt_with_message("Initial RAM disk overlaps the kernel's destination");
    }
    if (item == BootDataItem::tag_list) {
        halt_with_message("Tag list overlaps the kernel's destination");
    }
}

void check_move_destination(uint32_t start, uint32_t end, const void *boot_data)
{
    // An end that wrapped means a destination past 4 GiB: nothing there to move to.
    const uint64_t end_64 = end >= start ? end : 0x100000000ull;
    const BootDataItem item = orvek::boot_data_overlapping(boot_data, start, end_64);
    if (item == BootDataItem::device_tree) {
        halt_with_message("Device tree overlaps the boot image's move destination");
    }
    if (item == BootDataItem::initrd) {
        halt_with_message("Initial RAM disk overlaps the boot image's move destination");
    }
    if (item == BootDataItem::tag_list) {
        halt_with_message("Tag list overlaps the boot image's move destination");
    }
}

}  // extern "C"

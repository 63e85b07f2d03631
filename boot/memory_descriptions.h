// What the boot data says about memory, read into one plain description: the RAM banks, the
// ranges in them that the loader or the firmware gave a purpose, and, after the UEFI stub, the
// free memory of the firmware's map. The readers of the device tree, the tag list and the UEFI
// memory map live in memory_descriptions.cpp; what is done with the description is the
// dictionary placement's (dictionary.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace orvek {

constexpr uint64_t four_gib = 0x100000000ull;

// Bytes [start, end) of the physical address space; either bound may lie beyond 4 GiB.
struct address_range {
    uint64_t start;
    uint64_t end;
};

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a + b < a ? ~static_cast<uint64_t>(0) : a + b;
}

// What the boot data says about memory: its banks, and the ranges in them that the loader or the
// firmware gave a purpose (the boot data itself, an initrd, memory reservations).
struct boot_memory {
    static constexpr size_t max_banks = 16;
    static constexpr size_t max_reserved = 36;  // boot data's own, plus the caller's few
    static constexpr size_t max_free = 32;      // after merging; a UEFI map's free runs are few
    address_range banks[max_banks];
    size_t bank_count;
    address_range reserved[max_reserved];
    size_t reserved_count;
    // With uefi_map, free_ranges (not banks) say where the dictionary may go. Touching or
    // overlapping runs are merged whatever their order; past max_free the smallest are dropped,
    // which only gives up choices, so it does not set overflow.
    address_range free_ranges[max_free];
    size_t free_count;
    bool uefi_map;
    // Some memory description exists: a memory node, an ATAG_MEM tag or a UEFI map. Without
    // one, and only then, the caller may assume RAM.
    bool described;
    bool overflow;  // some bank or range did not fit: no decision can be trusted
};

// Appends a bank of `size` bytes (none for 0) or the reserved range [start, end) (none when
// empty); one that does not fit sets memory->overflow.
void add_bank(boot_memory *memory, uint64_t start, uint64_t size);
void add_reserved(boot_memory *memory, uint64_t start, uint64_t end);

// Which memory of a UEFI map is free for the dictionary: what the firmware gives up at the exit,
// or, while the firmware's own translation is still live, conventional memory alone (its tables
// lie in boot-services memory, and so may guard pages that look free but are not mapped).
enum class uefi_free { after_exit, conventional_only };

// Who made the boot data: a boot loader, or this boot's UEFI stub, whose map says where RAM is
// better than any memory node of the tree it was given (a "dtb=" file may understate the RAM).
enum class boot_road { boot_loader, uefi };

// What read_boot_memory made of the boot data: `read`, or why no decision can rest on it.
enum class boot_data_status {
    read,
    not_boot_data,  // null, or neither a device tree nor a tag list that starts with ATAG_CORE
    // Refusals; the placement halts with them (placement_status keeps these numbers, after its
    // own statuses).
    bad_tree_header = 4,  // the device-tree magic, but a header libfdt refuses
    unreadable_memory,    // memory nodes, a usable range, a UEFI map or tags that cannot be read
    unreadable_reservations,  // reservations (initrd, reservation block, /reserved-memory) ditto
    outside_ram,  // a UEFI map or tag list that lies outside the RAM the boot data describes
};

// Reads a device tree (memory nodes' "reg", the tree itself, /chosen "linux,initrd-start" and
// "linux,initrd-end", the memory-reservation block, /reserved-memory children's "reg") or an
// ATAG list (ATAG_MEM, ATAG_INITRD2, the list itself) into `memory`, which it first empties.
// A tree whose /chosen carries a filled UEFI memory map ("orvek,uefi-mmap-start", -size,
// -desc-size, -desc-ver; all ones is the stub's unfilled placeholder and counts as none) sets
// uefi_map and gives free_ranges instead of banks: the descriptors `free` names, without
// EFI_MEMORY_RUNTIME, cut to `window`. The map must be sane (version 1, stride >= 40, size a
// non-zero multiple of it, at most 4096 descriptors, below 4 GiB), lie in memory it describes
// itself as RAM in use, and, from a boot loader, inside the tree's memory nodes when it has any
// (it is not read otherwise). A tag list is walked
// only inside the banks its ATAG_MEM tags give, once it has given one, and must lie in them.
// Everything present must be readable: what is not is reported, never skipped.
boot_data_status read_boot_memory(const void *boot_data, boot_memory *memory,
                                  address_range window = {0, 0x100000000ull},
                                  uefi_free free = uefi_free::after_exit,
                                  boot_road road = boot_road::boot_loader);

// The free memory of a UEFI memory map (descriptor array, its size in bytes, its stride) as
// read_boot_memory keeps it: appended to memory->free_ranges. Whole descriptors only, read at any
// alignment; a stride too short for a descriptor reads as an empty map.
void read_uefi_free_memory(const uint8_t *descriptors, uint32_t map_size, uint32_t stride,
                           address_range window, uefi_free free, boot_memory *memory);

}  // namespace orvek

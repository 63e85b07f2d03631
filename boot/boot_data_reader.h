// How the boot data is read: the one set of rules for the dictionary placement and for the
// start-up code's checks before the move, so that neither reads a word the other would refuse.
//
// Inline, without global or static data: the start-up code uses it before the BSS is cleared
// and on a copy of the image that is about to move.
#pragma once

#include <libfdt.h>
#include <stddef.h>
#include <stdint.h>

#include "boot_core.h"
#include "memory_descriptions.h"

namespace orvek {

constexpr uint32_t kAtagNone = 0x00000000;
constexpr uint32_t kAtagCore = 0x54410001;
constexpr uint32_t kAtagMem = 0x54410002;
constexpr uint32_t kAtagInitrd2 = 0x54420005;
constexpr uint32_t kMaxTags = 256;  // a bound on a walk over memory that may not be a list
constexpr uint32_t kMaxTagWords = 0x1000;

// Whether [start, end) lies wholly inside the union of `ranges` (which may touch one another).
[[gnu::noinline]] inline bool covered_by(const AddressRange *ranges, size_t count, uint64_t start,
                                         uint64_t end) {
    while (start < end) {
        const AddressRange *holder = nullptr;
        for (size_t index = 0; index < count && holder == nullptr; ++index) {
            if (ranges[index].start <= start && start < ranges[index].end) {
                holder = &ranges[index];
            }
        }
        if (holder == nullptr) {
            return false;
        }
        start = holder->end;
    }
    return true;
}

// The RAM a tag list's ATAG_MEM tags give, kept in storage of the caller's.
struct TagListBanks {
    AddressRange *ranges;
    size_t capacity;
    size_t count;
    bool overflow;   // more banks than fit: the list is bounded by the ones kept
    bool described;  // some ATAG_MEM tag, even one of size 0
};

// Called with the caller's `context` for each initrd a tag list gives: [start, end).
using OnInitrd = void (*)(void *context, uint64_t start, uint64_t end);

// Walks the tag list at `list`: tags of {size in words, tag, payload...}, ATAG_CORE first, ended
// by a tag of size 0 or ATAG_NONE. ATAG_MEM ({size, start}) goes to `banks`, each ATAG_INITRD2
// ({start, size}) to on_initrd(context, start, end). Once an ATAG_MEM tag has said where RAM is,
// no word is read outside the banks, and the whole list must lie in them. *list_end is where the
// list ends (`read`), or how far it is known to reach when the walk stops early.
// One copy for both of its callers: the callback is a pointer, not a template parameter.
[[gnu::noinline]] inline BootDataStatus walk_tag_list(const uint32_t *list, TagListBanks *banks,
                                                      uint64_t *list_end, OnInitrd on_initrd,
                                                      void *context) {
    const uint64_t list_start = reinterpret_cast<uintptr_t>(list);
    *list_end = list_start;
    if (list[0] < 2 || list[1] != kAtagCore) {
        return BootDataStatus::not_boot_data;
    }
    auto inside = [banks](uint64_t start, uint64_t end) {
        return banks->count == 0 || covered_by(banks->ranges, banks->count, start, end);
    };
    const uint32_t *tag = list;
    for (uint32_t count = 0; count < kMaxTags; ++count) {
        const uint64_t at = reinterpret_cast<uintptr_t>(tag);
        if (!inside(at, at + 8)) {
            return BootDataStatus::outside_ram;
        }
        *list_end = at + 8;
        const uint32_t words = tag[0];
        if (words == 0 || tag[1] == kAtagNone) {
            return inside(list_start, at + 8) ? BootDataStatus::read : BootDataStatus::outside_ram;
        }
        if (words < 2 || words > kMaxTagWords) {
            return BootDataStatus::unreadable_memory;
        }
        if (!inside(at, at + words * 4ull)) {
            return BootDataStatus::outside_ram;
        }
        *list_end = at + words * 4ull;
        if (tag[1] == kAtagMem || tag[1] == kAtagInitrd2) {
            if (words < 4) {
                return tag[1] == kAtagMem ? BootDataStatus::unreadable_memory
                                          : BootDataStatus::unreadable_reservations;
            }
            if (tag[1] == kAtagInitrd2) {
                on_initrd(context, tag[2], static_cast<uint64_t>(tag[2]) + tag[3]);
            } else {
                banks->described = true;
                const uint64_t size = tag[2];
                const uint64_t start = tag[3];
                if (size != 0 && banks->count == banks->capacity) {
                    banks->overflow = true;
                } else if (size != 0) {
                    banks->ranges[banks->count++] = {start, start + size};
                }
            }
        }
        tag += words;
    }
    return BootDataStatus::unreadable_memory;  // no end within the tags a list may have
}

// /chosen "linux,initrd-start" and "linux,initrd-end", one or two cells each, as loaders write
// them: both or neither (*initrd empty), and no end below the start.
[[gnu::noinline]] inline BootDataStatus read_tree_initrd(const void *tree, int chosen,
                                                         AddressRange *initrd) {
    *initrd = {0, 0};
    int start_length = 0;
    int end_length = 0;
    const void *start = fdt_getprop(tree, chosen, "linux,initrd-start", &start_length);
    const void *end = fdt_getprop(tree, chosen, "linux,initrd-end", &end_length);
    if (start == nullptr && end == nullptr) {
        return BootDataStatus::read;
    }
    if (start == nullptr || end == nullptr || (start_length != 4 && start_length != 8) ||
        (end_length != 4 && end_length != 8)) {
        return BootDataStatus::unreadable_reservations;
    }
    const uint64_t first = ::read_cells(start, static_cast<uint32_t>(start_length / 4));
    const uint64_t last = ::read_cells(end, static_cast<uint32_t>(end_length / 4));
    if (last < first) {
        return BootDataStatus::unreadable_reservations;
    }
    *initrd = {first, last};
    return BootDataStatus::read;
}

}  // namespace orvek

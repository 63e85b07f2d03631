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

constexpr uint32_t atag_none = 0x00000000;
constexpr uint32_t atag_core = 0x54410001;
constexpr uint32_t atag_mem = 0x54410002;
constexpr uint32_t atag_initrd2 = 0x54420005;
constexpr uint32_t max_tags = 256;  // a bound on a walk over memory that may not be a list
constexpr uint32_t max_tag_words = 0x1000;

// Whether [start, end) lies wholly inside the union of `ranges` (which may touch one another).
[[gnu::noinline]] inline bool covered_by(const address_range *ranges, size_t count, uint64_t start,
                                         uint64_t end) {
    while (start < end) {
        const address_range *holder = nullptr;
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
struct tag_list_banks {
    address_range *ranges;
    size_t capacity;
    size_t count;
    bool overflow;   // more banks than fit: the list is bounded by the ones kept
    bool described;  // some ATAG_MEM tag, even one of size 0
};

// Called with the caller's `context` for each initrd a tag list gives: [start, end).
using initrd_callback = void (*)(void *context, uint64_t start, uint64_t end);

// Walks the tag list at `list`: tags of {size in words, tag, payload...}, ATAG_CORE first, ended
// by a tag of size 0 or ATAG_NONE. ATAG_MEM ({size, start}) goes to `banks`, each ATAG_INITRD2
// ({start, size}) to on_initrd(context, start, end). Once an ATAG_MEM tag has said where RAM is,
// no word is read outside the banks, and the whole list must lie in them. *list_end is where the
// list ends (`read`), or how far it is known to reach when the walk stops early.
// One copy for both of its callers: the callback is a pointer, not a template parameter.
[[gnu::noinline]] inline boot_data_status walk_tag_list(const uint32_t *list, tag_list_banks *banks,
                                                        uint64_t *list_end,
                                                        initrd_callback on_initrd, void *context) {
    const uint64_t list_start = reinterpret_cast<uintptr_t>(list);
    *list_end = list_start;
    if (list[0] < 2 || list[1] != atag_core) {
        return boot_data_status::not_boot_data;
    }
    auto inside = [banks](uint64_t start, uint64_t end) {
        return banks->count == 0 || covered_by(banks->ranges, banks->count, start, end);
    };
    const uint32_t *tag = list;
    for (uint32_t count = 0; count < max_tags; ++count) {
        const uint64_t at = reinterpret_cast<uintptr_t>(tag);
        if (!inside(at, at + 8)) {
            return boot_data_status::outside_ram;
        }
        *list_end = at + 8;
        const uint32_t words = tag[0];
        if (words == 0 || tag[1] == atag_none) {
            return inside(list_start, at + 8) ? boot_data_status::read
                                              : boot_data_status::outside_ram;
        }
        if (words < 2 || words > max_tag_words) {
            return boot_data_status::unreadable_memory;
        }
        if (!inside(at, at + words * 4ull)) {
            return boot_data_status::outside_ram;
        }
        *list_end = at + words * 4ull;
        if (tag[1] == atag_mem || tag[1] == atag_initrd2) {
            if (words < 4) {
                return tag[1] == atag_mem ? boot_data_status::unreadable_memory
                                          : boot_data_status::unreadable_reservations;
            }
            if (tag[1] == atag_initrd2) {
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
    return boot_data_status::unreadable_memory;  // no end within the tags a list may have
}

// /chosen "linux,initrd-start" and "linux,initrd-end", one or two cells each, as loaders write
// them: both or neither (*initrd empty), and no end below the start.
[[gnu::noinline]] inline boot_data_status read_tree_initrd(const void *tree, int chosen,
                                                           address_range *initrd) {
    *initrd = {0, 0};
    int start_length = 0;
    int end_length = 0;
    const void *start = fdt_getprop(tree, chosen, "linux,initrd-start", &start_length);
    const void *end = fdt_getprop(tree, chosen, "linux,initrd-end", &end_length);
    if (start == nullptr && end == nullptr) {
        return boot_data_status::read;
    }
    if (start == nullptr || end == nullptr || (start_length != 4 && start_length != 8) ||
        (end_length != 4 && end_length != 8)) {
        return boot_data_status::unreadable_reservations;
    }
    const uint64_t first = ::read_cells(start, static_cast<uint32_t>(start_length / 4));
    const uint64_t last = ::read_cells(end, static_cast<uint32_t>(end_length / 4));
    if (last < first) {
        return boot_data_status::unreadable_reservations;
    }
    *initrd = {first, last};
    return boot_data_status::read;
}

}  // namespace orvek

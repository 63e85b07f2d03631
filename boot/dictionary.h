// The XZ decoder's working memory: the variables of the bump heap over decompressor_heap
// (heap.cpp), and the placement of the one block the heap cannot hold, the LZ dictionary.
//
// lzma_stream_buffer_decode allocates a dictionary as large as the stream declares; the build
// makes that about the kernel's size. The dictionary goes into the RAM bank that holds the
// kernel, at the lowest 4 KiB-aligned address that overlaps nothing the boot still needs. After
// the UEFI stub, the firmware's memory map says instead which memory the kernel may reuse.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "memory_descriptions.h"

extern "C" {
// Zero-initialised data, written by run_decompressor, bump_alloc and bump_release.
extern uint32_t heap_start;
extern uint32_t heap_end;     // 0: no bound
extern uint32_t heap_cursor;  // 0 until the first allocation
extern uint32_t live_block_count;
}

namespace orvek {

// Decoder requests of this size or more are the dictionary; the rest (its state, about 34 KiB
// in blocks of at most 28 KiB) comes from the 64 KiB heap, which then still holds a dictionary
// of up to 24 KiB, the next smaller xz dictionary size.
constexpr uint32_t dictionary_threshold = 0x8000;  // half of decompressor_heap
constexpr uint32_t dictionary_alignment = 0x1000;

enum class placement_status {
    placed,
    no_kernel_bank,   // no memory bank holds kernel_dest
    no_room,          // the bank has no free stretch of the size
    too_many_ranges,  // the boot data lists more ranges than are kept for the decision
    // The boot data's own refusals (boot_data_status), by the same numbers.
    bad_tree_header = static_cast<int>(boot_data_status::bad_tree_header),
    unreadable_memory = static_cast<int>(boot_data_status::unreadable_memory),
    unreadable_reservations = static_cast<int>(boot_data_status::unreadable_reservations),
    outside_ram = static_cast<int>(boot_data_status::outside_ram),
};
static_assert(static_cast<int>(placement_status::too_many_ranges) <
                  static_cast<int>(placement_status::bad_tree_header),
              "the placement's own statuses come before the boot data's");

struct dictionary_placement {
    placement_status status;
    uint32_t address;  // when placed: never 0, since a null block means failure to liblzma
};

// The decision alone, ranges in and address out. The bank is the first of `banks` with
// start <= kernel_dest < end; its end is clipped at 4 GiB. The result is the lowest multiple of
// dictionary_alignment (above 0) such that [address, address + size) lies inside that bank and
// overlaps none of `reserved` (empty ranges overlap nothing). Candidates are the bank's start
// and the end of each reserved range, rounded up to dictionary_alignment.
dictionary_placement choose_dictionary_address(const address_range *banks, size_t bank_count,
                                               uint32_t kernel_dest, const address_range *reserved,
                                               size_t reserved_count, uint32_t size);

// The decision when the UEFI memory map says what is free: `free_ranges` are memory nobody
// owns any more (in any order). The range holding kernel_dest comes first, if the dictionary
// fits there; otherwise the lowest fitting address in any of them. In each range the rule is
// that of choose_dictionary_address; no_room when none fits, or there are none.
dictionary_placement choose_dictionary_address_in_free(const address_range *free_ranges,
                                                       size_t free_count, uint32_t kernel_dest,
                                                       const address_range *reserved,
                                                       size_t reserved_count, uint32_t size);

// Whether a translation other than the boot core's own section table at `section_table` is
// live: the UEFI firmware's, which stays on when it hands over with its MMU on. Defined for the
// target in dictionary.cpp; host tests supply their own.
bool firmware_translation_live(uint32_t section_table);

// The RAM the boot core's translation table maps for kernel_dest: the 256 sections from the
// first 1 MiB boundary at or above the table's 256 KiB boundary; empty when that 256 MiB would
// reach 4 GiB (the table's 32-bit bound wraps and then maps none).
address_range mapped_ram_window(uint32_t kernel_dest);

// The dictionary's place for a decode of `input` into kernel_dest: the boot data passed to
// record_boot_data, with the running image (image_base to heap_limit), the kernel's area (from
// its translation table below kernel_dest to kernel_dest + kernel_size) and the input kept clear.
// Boot data without any memory description (none, or one that describes no memory at all)
// leaves one assumed bank: from kernel_dest - 0x8000 to the end of the 256 MiB window the
// translation table maps as RAM. Boot data that cannot be read fails with its reason. A UEFI
// memory map instead gives its free memory inside mapped_ram_window(kernel_dest), conventional
// memory alone while firmware_translation_live. The road is the UEFI one when the machine type
// the decoder was given (saved_machine_type) is the hand-off's 0xffffffff.
dictionary_placement place_dictionary(uint32_t size, uint32_t kernel_dest, uint32_t kernel_size,
                                      address_range input);

// The halt message for a failed placement, null for `placed`.
const char *placement_message(placement_status status);

// The decision of place_dictionary for this image's payload, made while the firmware still runs,
// on its current memory map: the free memory read_uefi_free_memory keeps from `descriptors` (as
// the exit will leave it, or conventional alone while the firmware's translation is live), with
// the running image and the kernel's area kept clear. `later_bytes` more must fit with it in the
// same free stretch: what the firmware still hands out before the exit, from either end of a
// stretch, leaves the dictionary its room.
dictionary_placement place_dictionary_in_memory_map(const void *descriptors, uint32_t map_size,
                                                    uint32_t descriptor_size, uint32_t kernel_dest,
                                                    uint32_t later_bytes = 0);

}  // namespace orvek

// For the UEFI stub, before it leaves the boot services: true when the dictionary will find a
// place (place_dictionary_in_memory_map), or when its size cannot be told from the payload.
extern "C" bool dictionary_fits_memory_map(const void *descriptors, uint32_t map_size,
                                           uint32_t descriptor_size, uint32_t kernel_dest,
                                           uint32_t later_bytes);

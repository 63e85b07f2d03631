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

extern "C" {
// Zero-initialised data, written by run_decompressor, bump_alloc and bump_release.
extern uint32_t heap_start;
extern uint32_t heap_end;  // 0: no bound
extern uint32_t heap_cursor;  // 0 until the first allocation
extern uint32_t live_block_count;
}

namespace orvek {

// Bytes [start, end) of the physical address space; either bound may lie beyond 4 GiB.
struct AddressRange {
    uint64_t start;
    uint64_t end;
};

// Decoder requests of this size or more are the dictionary; the rest (its state, about 34 KiB
// in blocks of at most 28 KiB) comes from the 64 KiB heap, which then still holds a dictionary
// of up to 24 KiB, the next smaller xz dictionary size.
constexpr uint32_t kDictionaryThreshold = 0x8000;  // half of decompressor_heap
constexpr uint32_t kDictionaryAlignment = 0x1000;

enum class PlacementStatus {
    placed,
    no_kernel_bank,  // no memory bank holds kernel_dest
    no_room,  // the bank has no free stretch of the size
    too_many_ranges,  // the boot data lists more ranges than are kept for the decision
};

struct Placement {
    PlacementStatus status;
    uint32_t address;  // when placed: never 0, since a null block means failure to liblzma
};

// The decision alone, ranges in and address out. The bank is the first of `banks` with
// start <= kernel_dest < end; its end is clipped at 4 GiB. The result is the lowest multiple of
// kDictionaryAlignment (above 0) such that [address, address + size) lies inside that bank and
// overlaps none of `reserved` (empty ranges overlap nothing). Candidates are the bank's start
// and the end of each reserved range, rounded up to kDictionaryAlignment.
Placement choose_dictionary_address(const AddressRange *banks, size_t bank_count,
                                    uint32_t kernel_dest, const AddressRange *reserved,
                                    size_t reserved_count, uint32_t size);

// The decision when the UEFI memory map says what is free: `free_ranges` are memory nobody
// owns any more (in any order). The range holding kernel_dest comes first, if the dictionary
// fits there; otherwise the lowest fitting address in any of them. In each range the rule is
// that of choose_dictionary_address; no_room when none fits, or there are none.
Placement choose_dictionary_address_in_free(const AddressRange *free_ranges, size_t free_count,
                                            uint32_t kernel_dest, const AddressRange *reserved,
                                            size_t reserved_count, uint32_t size);

// What the boot data says about memory: its banks, and the ranges in them that the loader or the
// firmware gave a purpose (the boot data itself, an initrd, memory reservations).
struct BootMemory {
    static constexpr size_t kMaxBanks = 16;
    static constexpr size_t kMaxReserved = 36;  // boot data's own, plus the caller's few
    static constexpr size_t kMaxFree = 32;  // after merging; a UEFI map's free runs are few
    AddressRange banks[kMaxBanks];
    size_t bank_count;
    AddressRange reserved[kMaxReserved];
    size_t reserved_count;
    // With uefi_map, free_ranges (not banks) say where the dictionary may go. Touching or
    // overlapping runs are merged whatever their order; past kMaxFree the smallest are dropped,
    // which only gives up choices, so it does not set overflow.
    AddressRange free_ranges[kMaxFree];
    size_t free_count;
    bool uefi_map;
    bool overflow;  // some bank or range did not fit: no decision can be trusted
};

// Reads a device tree (memory nodes' "reg", the tree itself, /chosen "linux,initrd-start" and
// "linux,initrd-end", the memory-reservation block, /reserved-memory children's "reg") or an
// ATAG list (ATAG_MEM, ATAG_INITRD2, the list itself) into `memory`, which it first empties.
// A tree whose /chosen carries a filled, sane UEFI memory map ("orvek,uefi-mmap-start", -size,
// -desc-size, -desc-ver: version 1, stride >= 40, size a non-zero multiple of it, at most 4096
// descriptors, all below 4 GiB) sets uefi_map and gives free_ranges instead of banks: the
// descriptors of EfiBootServicesCode, EfiBootServicesData and EfiConventionalMemory without
// EFI_MEMORY_RUNTIME, cut to `window`. Any other map is ignored. False when boot_data is null
// or neither form is usable.
bool read_boot_memory(const void *boot_data, BootMemory *memory,
                      AddressRange window = {0, 0x100000000ull});

// The RAM the boot core's translation table maps for kernel_dest: the 256 sections from the
// first 1 MiB boundary at or above the table's 256 KiB boundary; empty when that 256 MiB would
// reach 4 GiB (the table's 32-bit bound wraps and then maps none).
AddressRange mapped_ram_window(uint32_t kernel_dest);

// The dictionary's place for a decode of `input` into kernel_dest: the boot data passed to
// record_boot_data, with the running image (image_base to heap_limit), the kernel's area (from
// its translation table below kernel_dest to kernel_dest + kernel_size) and the input kept clear.
// Boot data without any memory bank leaves one assumed bank: from kernel_dest - 0x8000 to the
// end of the 256 MiB window the translation table maps as RAM. A UEFI memory map instead gives
// its free memory inside mapped_ram_window(kernel_dest).
Placement place_dictionary(uint32_t size, uint32_t kernel_dest, uint32_t kernel_size,
                           AddressRange input);

// The halt message for a failed placement, null for `placed`.
const char *placement_message(PlacementStatus status);

}  // namespace orvek

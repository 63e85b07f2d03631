// The XZ decoder's working memory: the variables of the bump heap over decompressor_heap
// (heap.cpp), and the placement of the one block the heap cannot hold, the LZ dictionary.
//
// lzma_stream_buffer_decode allocates a dictionary as large as the stream declares; the build
// makes that about the kernel's size. The dictionary goes into the RAM bank that holds the
// kernel, at the lowest 4 KiB-aligned address that overlaps nothing the boot still needs.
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

// What the boot data says about memory: its banks, and the ranges in them that the loader or the
// firmware gave a purpose (the boot data itself, an initrd, memory reservations).
struct BootMemory {
    static constexpr size_t kMaxBanks = 16;
    static constexpr size_t kMaxReserved = 36;  // boot data's own, plus the caller's few
    AddressRange banks[kMaxBanks];
    size_t bank_count;
    AddressRange reserved[kMaxReserved];
    size_t reserved_count;
    bool overflow;  // some bank or range did not fit: no decision can be trusted
};

// Reads a device tree (memory nodes' "reg", the tree itself, /chosen "linux,initrd-start" and
// "linux,initrd-end", the memory-reservation block, /reserved-memory children's "reg") or an
// ATAG list (ATAG_MEM, ATAG_INITRD2, the list itself) into `memory`, which it first empties.
// False when boot_data is null or neither form is usable.
bool read_boot_memory(const void *boot_data, BootMemory *memory);

// The dictionary's place for a decode of `input` into kernel_dest: the boot data passed to
// record_boot_data, with the running image (image_base to heap_limit), the kernel's area (from
// its translation table below kernel_dest to kernel_dest + kernel_size) and the input kept clear.
// Boot data without any memory bank leaves one assumed bank: from kernel_dest - 0x8000 to the
// end of the 256 MiB window the translation table maps as RAM.
Placement place_dictionary(uint32_t size, uint32_t kernel_dest, uint32_t kernel_size,
                           AddressRange input);

// The halt message for a failed placement, null for `placed`.
const char *placement_message(PlacementStatus status);

}  // namespace orvek

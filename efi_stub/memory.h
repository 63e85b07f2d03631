// The stub's firmware memory services: a snapshot of the memory map in a record that can be
// published for the kernel, page allocation below a limit and release by byte length, a
// configuration-table lookup, a first-fit allocation in map order, and the kernel placement
// built on them.
//
// Every address here is 32-bit: it goes to the firmware with a high word of 0 and comes back as
// its low word. Page ranges pass as (byte length, address) pairs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"
#include "image_constants.h"
#include "memory_map_view.h"
#include "stub_state.h"

// Hidden, so that these are reached relative to the code and never through the GOT, which is
// not yet adjusted when the stub runs.
#pragma GCC visibility push(hidden)

// The distance from the 2 MiB-aligned kernel base to where the kernel is decompressed and
// entered; the image header records the same value for boot loaders.
constexpr uint32_t kernel_offset = KERNEL_OFFSET;

// The memory map in one pool block. Published for the kernel at the exit from boot services, so
// its layout is a format: a 24-byte header, then the firmware's descriptors.
struct memory_map_snapshot {
    UINTN memory_map_size;  // before the read: room for descriptors; after: bytes filled
    UINTN descriptor_size;  // the stride of the descriptors
    UINT32 descriptor_version;
    UINTN memory_map_key;  // what ExitBootServices needs
    UINTN buffer_size;     // room for descriptors; kept so the map can be read again
    UINT32 reserved;       // not written
    // descriptors follow, descriptor_size bytes apart

    EFI_MEMORY_DESCRIPTOR *descriptors() {
        return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<UINT8 *>(this) +
                                                         sizeof *this);
    }
    // The descriptors filled by the last read.
    efi::memory_map_view view() {
        return efi::memory_map_view(descriptors(), memory_map_size, descriptor_size);
    }
};
static_assert(sizeof(memory_map_snapshot) == 24, "descriptors start at offset 24");
static_assert(offsetof(memory_map_snapshot, memory_map_key) == 12, "snapshot layout");
static_assert(offsetof(memory_map_snapshot, buffer_size) == 16, "snapshot layout");

// Room for this many descriptors more than the map had when it was sized, so that allocations
// made between sizing and reading (the snapshot's own pool among them) still fit.
constexpr UINTN snapshot_spare_descriptors = 32;

// Reads the memory map into a new pool snapshot, owned by the caller (FreePool). With install,
// the snapshot lives in EfiACPIReclaimMemory and is published under
// ORVEK_EFI_EXIT_MEMORY_MAP_GUID before the map is read into it. On failure nothing stays
// allocated or installed and *out is not written.
EFI_STATUS snapshot_memory_map(memory_map_snapshot **out, bool install);

// ceil(size / 4096) pages of EfiLoaderData lying wholly at or below maximum; *out is written
// only on success.
EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *out, uint32_t maximum);

// Frees ceil(size / 4096) pages at address; size 0 calls nothing. FreePages' status is not
// looked at.
void release_pages(uint32_t size, uint32_t address);

// The VendorTable of the first configuration-table entry with this GUID, or NULL.
void *find_config_table(EFI_GUID guid);

// The first range that fits, in memory-map order: size bytes of EfiLoaderData at an address at
// or above minimum, aligned to alignment (a power of two; at least a page). EFI_NOT_FOUND when
// nothing fits or every fitting start is refused; a snapshot failure is returned unchanged.
EFI_STATUS allocate_first_fit(uint32_t size, uint32_t alignment, uint32_t *out, uint32_t minimum);

// Kernel placement: 34 MiB first fit, a 2 MiB-aligned kernel base chosen in it, the 32 MiB from
// base + 0x3000 kept and the rest given back. On success the caller owns
// [*reserve_addr, *reserve_addr + *reserve_length); on failure nothing stays allocated and the
// outputs are not written. The image and its handle are not used.
EFI_STATUS reserve_kernel_area(uint32_t *kernel_dest, uint32_t *image_length,
                               uint32_t *reserve_addr, uint32_t *reserve_length,
                               EFI_LOADED_IMAGE_PROTOCOL *image, EFI_HANDLE image_handle);

#pragma GCC visibility pop

// The stub's firmware memory services and the kernel placement.
//
// No initialised data holds an address (this runs before the image's relocations are applied);
// the calls out are the boot services, log_stub_message and memcmp.
#include "memory.h"

#include <string.h>

#include "console.h"
#include "efi_calls.h"

namespace {

constexpr uint64_t page_size = EFI_PAGE_SIZE;
constexpr uint64_t four_gib = 0x100000000ull;

// Placement constants: the first fit asks for the kept range plus the 2 MiB it may have to
// skip to reach a 2 MiB boundary.
constexpr uint32_t placement_request = 0x2200000;  // 34 MiB
constexpr uint32_t placement_alignment = 0x1000;
constexpr uint32_t base_alignment = 0x200000;  // 2 MiB
constexpr uint32_t reserve_offset = 0x3000;    // kept range starts this far above the base
constexpr uint32_t reserve_size = 0x2000000;   // 32 MiB

// The end of a descriptor's range, saturated rather than wrapped for a nonsense page count.
uint64_t descriptor_end(const EFI_MEMORY_DESCRIPTOR *d) {
    if (d->NumberOfPages >= (~0ull >> EFI_PAGE_SHIFT)) return ~0ull;
    uint64_t length = d->NumberOfPages << EFI_PAGE_SHIFT;
    return d->PhysicalStart > ~0ull - length ? ~0ull : d->PhysicalStart + length;
}

}  // namespace

EFI_STATUS snapshot_memory_map(memory_map_snapshot **out, bool install) {
    UINTN probed = 0;
    UINTN key = 0;
    UINTN descriptor_size = 0;
    UINT32 descriptor_version = 0;
    if (efi::get_memory_map(&probed, nullptr, &key, &descriptor_size, &descriptor_version) !=
        EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;

    UINTN capacity = probed + snapshot_spare_descriptors * descriptor_size;
    auto block = efi::allocate_pool(install ? EfiACPIReclaimMemory : EfiLoaderData,
                                    sizeof(memory_map_snapshot) + capacity);
    if (!block.ok()) return block.status;
    memory_map_snapshot *snapshot = static_cast<memory_map_snapshot *>(block.value);

    // Published before the read, so that the install's own allocations are in the map.
    if (install) {
        EFI_STATUS status =
            efi::install_configuration_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID, snapshot);
        if (efi::failed(status)) {
            efi::free_pool(snapshot);
            return status;
        }
    }

    snapshot->memory_map_size = capacity;
    snapshot->buffer_size = capacity;
    EFI_STATUS status = efi::get_memory_map(&snapshot->memory_map_size, snapshot->descriptors(),
                                            &snapshot->memory_map_key, &snapshot->descriptor_size,
                                            &snapshot->descriptor_version);
    if (efi::failed(status)) {
        if (install) efi::install_configuration_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID, nullptr);
        efi::free_pool(snapshot);
        return status;
    }
    *out = snapshot;
    return EFI_SUCCESS;
}

EFI_STATUS allocate_pages_below(uint32_t size, uint32_t *out, uint32_t maximum) {
    // The last byte of the last whole page at or below maximum; 0xffffffff stays as it is. A
    // maximum below the end of page 0 leaves no page at all (and would wrap to no limit).
    if (maximum < EFI_PAGE_SIZE - 1) return EFI_OUT_OF_RESOURCES;
    uint32_t limit = ((maximum + 1) & ~uint32_t(EFI_PAGE_SIZE - 1)) - 1;
    auto pages =
        efi::allocate_pages(AllocateMaxAddress, EfiLoaderData, efi::pages_for(size), limit);
    if (pages.ok()) *out = pages.value;
    return pages.status;
}

void release_pages(uint32_t size, uint32_t address) {
    if (size == 0) return;
    efi::free_pages(address, efi::pages_for(size));
}

void *find_config_table(EFI_GUID guid) {
    const EFI_CONFIGURATION_TABLE *tables = uefi_system_table->ConfigurationTable;
    for (UINTN i = 0; i < uefi_system_table->NumberOfTableEntries; i++)
        if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
    return nullptr;
}

EFI_STATUS allocate_first_fit(uint32_t size, uint32_t alignment, uint32_t *out, uint32_t minimum) {
    memory_map_snapshot *map = nullptr;
    EFI_STATUS status = snapshot_memory_map(&map, false);
    if (efi::failed(status)) return status;

    if (alignment < EFI_PAGE_SIZE) alignment = EFI_PAGE_SIZE;
    const uint64_t mask = uint64_t(alignment) - 1;
    const uint64_t bytes = (uint64_t(size) + page_size - 1) & ~(page_size - 1);
    const UINTN pages = UINTN(bytes >> EFI_PAGE_SHIFT);

    bool found = false;
    for (const EFI_MEMORY_DESCRIPTOR &d : map->view()) {
        if (d.Type != EfiConventionalMemory) continue;
        if (d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) continue;
        if (d.NumberOfPages < pages) continue;
        uint64_t start = d.PhysicalStart > minimum ? d.PhysicalStart : uint64_t(minimum);
        if (start > ~0ull - mask) continue;
        start = (start + mask) & ~mask;
        if (start + bytes > descriptor_end(&d)) continue;
        // Only memory below 4 GiB can be handed out as a 32-bit address; the part of a range
        // above it is not considered.
        if (start + bytes > four_gib) continue;
        if (efi::allocate_pages(AllocateAddress, EfiLoaderData, pages, uint32_t(start)).ok()) {
            *out = uint32_t(start);
            found = true;
            break;
        }
    }
    efi::free_pool(map);
    return found ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS reserve_kernel_area(uint32_t *kernel_dest, uint32_t *image_length,
                               uint32_t *reserve_addr, uint32_t *reserve_length,
                               EFI_LOADED_IMAGE_PROTOCOL *, EFI_HANDLE) {
    uint32_t a = 0;
    EFI_STATUS status = allocate_first_fit(placement_request, placement_alignment, &a, 0);
    if (efi::failed(status)) {
        log_stub_error("Unable to allocate memory for uncompressed kernel.\n");
        return status;
    }

    // A boundary at most 0x3000 below a still leaves the kept range (base + 0x3000 on) inside
    // what was allocated; any other is passed for the next one up.
    uint32_t kernel_base = a & ~(base_alignment - 1);
    if (a - kernel_base > reserve_offset) {
        kernel_base += base_alignment;
        log_stub_message(LEVEL_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n",
                         (unsigned long)a, (unsigned long)kernel_base);
    }
    uint32_t reserve = kernel_base + reserve_offset;

    // Give back the head below the kept range and the tail above it.
    uint32_t tail = placement_request;
    if (reserve > a) {
        efi::free_pages(a, (reserve - a) >> EFI_PAGE_SHIFT);
        tail = a + placement_request - reserve;
    }
    efi::free_pages(reserve + reserve_size, (tail - reserve_size) >> EFI_PAGE_SHIFT);

    *kernel_dest = kernel_base + kernel_offset;
    *image_length = 0;
    *reserve_addr = reserve;
    *reserve_length = reserve_size;
    log_stub_message(LEVEL_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
                     (unsigned long)*kernel_dest, (unsigned long)reserve);
    return EFI_SUCCESS;
}

// The kernel must get exactly the map ExitBootServices accepted, so the virtual map and the
// tree's map properties are rebuilt from scratch on every read of it, and nothing between the
// read and the exit may allocate.
#include "exit_boot_services.h"

#include <string.h>

#include <libfdt.h>

#include "boot_data_names.h"
#include "command_line.h"
#include "efi_calls.h"
#include "orvek_guids.h"
#include "pci_dma.h"

namespace {

constexpr uint64_t frame_64k = 0x10000;
constexpr uint64_t frame_2m = 0x200000;

constexpr uint64_t round_up(uint64_t value, uint64_t power_of_two) {
    return (value + power_of_two - 1) & ~(power_of_two - 1);
}

// Bytes the copies of the map's runtime descriptors take in the virtual map.
uint64_t runtime_bytes(const efi::memory_map_view &map) {
    uint64_t bytes = 0;
    for (const EFI_MEMORY_DESCRIPTOR &d : map)
        if (d.Attribute & EFI_MEMORY_RUNTIME) bytes += map.stride();
    return bytes;
}

int set_be32(void *tree, int node, const char *name, uint32_t value) {
    const fdt32_t cell = cpu_to_fdt32(value);
    return fdt_setprop_inplace(tree, node, name, &cell, sizeof cell);
}

}  // namespace

EFI_STATUS alloc_virtual_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, uint32_t *descriptor_size,
                                    uint32_t *descriptor_version, uint32_t *buffer_size) {
    UINTN size = 0, key = 0, stride = 0;
    UINT32 version = 0;
    if (efi::get_memory_map(&size, nullptr, &key, &stride, &version) != EFI_BUFFER_TOO_SMALL)
        return EFI_LOAD_ERROR;
    efi::result<void *> block = efi::allocate_pool(EfiLoaderData, size);
    if (!block.ok()) return block.status;
    *buffer = static_cast<EFI_MEMORY_DESCRIPTOR *>(block.value);
    *descriptor_size = stride;
    *descriptor_version = version;
    if (buffer_size) *buffer_size = size;
    return EFI_SUCCESS;
}

EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, void *context, exit_callback callback) {
    if (pci_dma_off_flag) stop_pci_dma();

    memory_map_snapshot *snapshot = nullptr;
    EFI_STATUS status = snapshot_memory_map(&snapshot, true);
    if (status != EFI_SUCCESS) return status;

    status = callback(snapshot, context);
    if (status != EFI_SUCCESS) {
        efi::install_configuration_table(ORVEK_EFI_EXIT_MEMORY_MAP_GUID, nullptr);
        efi::free_pool(snapshot);
        return status;
    }

    status = efi::exit_boot_services(image_handle, snapshot->memory_map_key);
    if (status != EFI_INVALID_PARAMETER) return status;

    // The map changed after it was read: read it again into the same snapshot, within the room
    // it was made with, since allocating now would change the map once more.
    snapshot->memory_map_size = snapshot->buffer_size;
    status = efi::get_memory_map(&snapshot->memory_map_size, snapshot->descriptors(),
                                 &snapshot->memory_map_key, &snapshot->descriptor_size,
                                 &snapshot->descriptor_version);
    if (status != EFI_SUCCESS) return status;

    status = callback(snapshot, context);
    if (status != EFI_SUCCESS) return status;

    return efi::exit_boot_services(image_handle, snapshot->memory_map_key);
}

EFI_STATUS on_final_memory_map(memory_map_snapshot *snapshot, void *context) {
    exit_context *exit = static_cast<exit_context *>(context);
    exit->map_snapshot = snapshot;

    EFI_MEMORY_DESCRIPTOR *descriptors = snapshot->descriptors();
    if (!no_vamap_flag && runtime_bytes(snapshot->view()) > exit->virtual_map_capacity) {
        exit->virtual_map_count = 0;
        return EFI_LOAD_ERROR;
    }
    assign_runtime_virtual_addresses(descriptors, snapshot->memory_map_size,
                                     snapshot->descriptor_size, exit->virtual_map,
                                     &exit->virtual_map_count);

    void *tree = exit->tree_address;
    const int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen < 0) return EFI_LOAD_ERROR;

    // The placeholders have exactly these lengths, so nothing moves in the packed tree.
    const fdt32_t start[2] = {0, cpu_to_fdt32(uint32_t(uintptr_t(descriptors)))};
    if (fdt_setprop_inplace(tree, chosen, PROP_UEFI_MMAP_START, start, sizeof start) != 0 ||
        set_be32(tree, chosen, PROP_UEFI_MMAP_SIZE, snapshot->memory_map_size) != 0 ||
        set_be32(tree, chosen, PROP_UEFI_MMAP_DESC_SIZE, snapshot->descriptor_size) != 0 ||
        set_be32(tree, chosen, PROP_UEFI_MMAP_DESC_VER, snapshot->descriptor_version) != 0)
        return EFI_LOAD_ERROR;
    return EFI_SUCCESS;
}

void set_runtime_virtual_map(const exit_context *context, uint32_t descriptor_size,
                             uint32_t descriptor_version) {
    const EFI_STATUS status =
        efi::set_virtual_address_map(context->virtual_map_count * descriptor_size, descriptor_size,
                                     descriptor_version, context->virtual_map);
    if (status == EFI_SUCCESS) return;

    // A stride that cannot hold a descriptor (0 among them) leaves nothing to walk.
    for (EFI_MEMORY_DESCRIPTOR &d : context->map_snapshot->view())
        if (d.Attribute & EFI_MEMORY_RUNTIME) d.VirtualStart = ~UINT64(0);
}

void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR *virtual_map,
                                      uint32_t *count) {
    *count = 0;
    // A stride that cannot hold a descriptor (0 among them) leaves nothing to walk.
    const efi::memory_map_view map(descriptors, map_size, descriptor_size);
    uint8_t *copies = reinterpret_cast<uint8_t *>(virtual_map);
    uint64_t base = runtime_virtual_base;
    for (EFI_MEMORY_DESCRIPTOR &d : map) {
        if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
        d.VirtualStart = d.PhysicalStart;
        if (no_vamap_flag) continue;

        // Large 2 MiB-aligned regions stay 2 MiB-aligned so they can still be mapped with large
        // blocks; every other region keeps its place within a 64 KiB frame.
        const uint64_t size = d.NumberOfPages << EFI_PAGE_SHIFT;
        if ((d.PhysicalStart & (frame_2m - 1)) == 0 && size >= frame_2m)
            base = round_up(base, frame_2m);
        else
            base = round_up(base, frame_64k);
        d.VirtualStart = base + (d.PhysicalStart & (frame_64k - 1));
        base = d.VirtualStart + size;

        memcpy(copies + *count * descriptor_size, &d, descriptor_size);
        *count += 1;
    }
}

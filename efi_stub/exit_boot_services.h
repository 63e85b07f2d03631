// The exit from the firmware's boot services, made with the key of a memory map that is still
// current, and the runtime virtual map built from that same map between its last read and the
// exit.
#pragma once

#include <stdint.h>

#include "efi.h"
#include "memory.h"

#pragma GCC visibility push(hidden)

// What the device-tree step keeps through the exit; the callback fills map_snapshot and
// virtual_map_count.
struct exit_context {
    memory_map_snapshot *map_snapshot;   // the map whose key ExitBootServices got
    EFI_MEMORY_DESCRIPTOR *virtual_map;  // copies of the runtime descriptors; unused with novamap
    uint32_t virtual_map_count;          // descriptors in virtual_map
    void *tree_address;                  // the packed tree whose mmap properties get filled
    // Bytes at virtual_map, as alloc_virtual_map_buffer reported them. The final map may have
    // grown since the buffer was sized; runtime descriptors that would not fit fail the callback
    // rather than overrun the buffer.
    uint32_t virtual_map_capacity;
};

// Runs after the final map read and before ExitBootServices; it must allocate nothing, or the
// key goes stale.
typedef EFI_STATUS (*exit_callback)(memory_map_snapshot *snapshot, void *context);

// The first virtual address given to a runtime region.
constexpr uint32_t runtime_virtual_base = 0x20000000;

// An EfiLoaderData pool block as large as the memory map is now (no slack), with the map's
// descriptor size and version. EFI_LOAD_ERROR when the map cannot be sized, else AllocatePool's
// status; the outputs are written only on success. buffer_size, when given, receives the
// block's size in bytes, which is what exit_context.virtual_map_capacity wants.
EFI_STATUS alloc_virtual_map_buffer(EFI_MEMORY_DESCRIPTOR **buffer, uint32_t *descriptor_size,
                                    uint32_t *descriptor_version, uint32_t *buffer_size = nullptr);

// Stops PCI DMA when asked to, takes and publishes the exit memory map, runs the callback on it
// and leaves the boot services, reading the map and running the callback once more when the
// first key was stale. EFI_SUCCESS once the boot services are gone, otherwise the failing
// step's status. A failure before the first exit attempt leaves nothing behind; from that
// attempt on only GetMemoryMap and ExitBootServices are called, so the snapshot stays
// allocated and published.
EFI_STATUS leave_boot_services(EFI_HANDLE image_handle, void *context, exit_callback callback);

// The exit callback, context an exit_context: records the snapshot, assigns the runtime virtual
// addresses and fills the tree's "orvek,uefi-mmap-*" placeholders in place. EFI_LOAD_ERROR when
// "/chosen" or a placeholder of the right length is missing, or the runtime descriptors would
// not fit in virtual_map_capacity.
EFI_STATUS on_final_memory_map(memory_map_snapshot *snapshot, void *context);

// Gives every EFI_MEMORY_RUNTIME descriptor of the map its VirtualStart, laid out upwards from
// runtime_virtual_base in map order, and copies each whole into virtual_map, counting them in
// *count (from 0). With no_vamap_flag, VirtualStart = PhysicalStart and nothing is copied.
// The copy is not bounded here: virtual_map must have room for every runtime descriptor.
void assign_runtime_virtual_addresses(EFI_MEMORY_DESCRIPTOR *descriptors, uint32_t map_size,
                                      uint32_t descriptor_size, EFI_MEMORY_DESCRIPTOR *virtual_map,
                                      uint32_t *count);

// After the exit: hands the firmware the virtual map the callback built (not with
// no_vamap_flag, which builds none). When the firmware refuses it, every runtime descriptor of
// the exit map gets VirtualStart all ones, so that the kernel trusts none of them. Calls
// nothing but SetVirtualAddressMap and prints nothing.
void set_runtime_virtual_map(const exit_context *context, uint32_t descriptor_size,
                             uint32_t descriptor_version);

#pragma GCC visibility pop

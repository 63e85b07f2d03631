// Readers of the three memory descriptions the boot data may carry (a device tree, a tag list, a
// UEFI memory map) into one plain boot_memory, for the dictionary placement to decide over.
#include "memory_descriptions.h"

#include "boot_core.h"
#include "boot_data_names.h"
#include "boot_data_reader.h"
#include "device_tree_header.h"
#include "device_tree_memory.h"
#include "memory_map_view.h"

#include <libfdt.h>

namespace orvek {

void add_bank(boot_memory *memory, uint64_t start, uint64_t size) {
    if (size == 0) {
        return;
    }
    if (memory->bank_count == boot_memory::max_banks) {
        memory->overflow = true;
        return;
    }
    memory->banks[memory->bank_count++] = {start, saturating_add(start, size)};
}

void add_reserved(boot_memory *memory, uint64_t start, uint64_t end) {
    if (end <= start) {
        return;
    }
    if (memory->reserved_count == boot_memory::max_reserved) {
        memory->overflow = true;
        return;
    }
    memory->reserved[memory->reserved_count++] = {start, end};
}

namespace {

constexpr uint32_t max_map_entries = 4096;  // a bound on a walk over a map that may be garbage

// Keeps [start, end) as free memory, merged with every kept range it touches or overlaps, so
// that an unsorted map merges as well as a sorted one. When all slots are taken the smallest
// range goes: a dropped range only costs a choice, never safety.
void add_free(boot_memory *memory, uint64_t start, uint64_t end) {
    if (end <= start) {
        return;
    }
    for (size_t index = 0; index < memory->free_count;) {
        const address_range kept = memory->free_ranges[index];
        if (kept.start <= end && start <= kept.end) {
            start = kept.start < start ? kept.start : start;
            end = kept.end > end ? kept.end : end;
            memory->free_ranges[index] = memory->free_ranges[--memory->free_count];
        } else {
            ++index;
        }
    }
    if (memory->free_count < boot_memory::max_free) {
        memory->free_ranges[memory->free_count++] = {start, end};
        return;
    }
    size_t smallest = 0;
    for (size_t index = 1; index < memory->free_count; ++index) {
        const address_range &range = memory->free_ranges[index];
        const address_range &least = memory->free_ranges[smallest];
        if (range.end - range.start < least.end - least.start) {
            smallest = index;
        }
    }
    address_range &least = memory->free_ranges[smallest];
    if (least.end - least.start < end - start) {
        least = {start, end};
    }
}

// What the placement needs of a descriptor, its end saturated rather than wrapped.
struct uefi_descriptor {
    uint32_t type;
    uint64_t start;
    uint64_t end;  // saturated
    uint64_t attribute;
};

uefi_descriptor descriptor_at(const efi::memory_map_view &map, UINTN index) {
    const EFI_MEMORY_DESCRIPTOR raw = map.copy(index);
    uefi_descriptor d{};
    d.type = raw.Type;
    d.start = raw.PhysicalStart;
    const uint64_t pages = raw.NumberOfPages;
    d.end = pages >> (64 - EFI_PAGE_SHIFT) != 0 ? ~static_cast<uint64_t>(0)
                                                : saturating_add(d.start, pages << EFI_PAGE_SHIFT);
    d.attribute = raw.Attribute;
    return d;
}

// The view reads the map's bytes only; the map itself stays as the firmware left it.
efi::memory_map_view map_view(const uint8_t *descriptors, uint32_t map_size, uint32_t stride) {
    return efi::memory_map_view(const_cast<uint8_t *>(descriptors), map_size, stride);
}

// RAM that someone still owns after the exit, where the map itself may live: loader and
// runtime-services memory and the ACPI tables' memory (the stub puts the map in ACPI reclaim).
bool is_ram_in_use(uint32_t type) {
    return type == EfiLoaderCode || type == EfiLoaderData || type == EfiRuntimeServicesCode ||
           type == EfiRuntimeServicesData || type == EfiACPIReclaimMemory ||
           type == EfiACPIMemoryNVS;
}

// A big-endian property of exactly `length` bytes (4 or 8): 1 read, 0 absent, -1 present with
// another length.
int read_be_property(const void *tree, int node, const char *name, int length, uint64_t *value) {
    int found = 0;
    const void *bytes = fdt_getprop(tree, node, name, &found);
    if (bytes == nullptr) {
        return 0;
    }
    if (found != length) {
        return -1;
    }
    *value = ::read_cells(bytes, static_cast<uint32_t>(length / 4));
    return 1;
}

// The UEFI memory map the stub's tree points to. `read` with uefi_map clear when there is none
// (no properties, or the unfilled placeholder); a map that is present but not sane, or that
// lies outside the RAM the tree's banks or the map itself describe, fails.
boot_data_status read_uefi_memory_map(const void *tree, int chosen, address_range window,
                                      uefi_free free, boot_road road, boot_memory *memory) {
    if (chosen < 0) {
        return boot_data_status::read;
    }
    uint64_t start = 0;
    uint64_t map_size = 0;
    uint64_t stride = 0;
    uint64_t version = 0;
    const int found[] = {read_be_property(tree, chosen, PROP_UEFI_MMAP_START, 8, &start),
                         read_be_property(tree, chosen, PROP_UEFI_MMAP_SIZE, 4, &map_size),
                         read_be_property(tree, chosen, PROP_UEFI_MMAP_DESC_SIZE, 4, &stride),
                         read_be_property(tree, chosen, PROP_UEFI_MMAP_DESC_VER, 4, &version)};
    if (found[0] == 0 && found[1] == 0 && found[2] == 0 && found[3] == 0) {
        return boot_data_status::read;
    }
    if (found[0] != 1 || found[1] != 1 || found[2] != 1 || found[3] != 1) {
        return boot_data_status::unreadable_memory;
    }
    if (start == ~static_cast<uint64_t>(0)) {
        return boot_data_status::read;  // the placeholder: the stub never reached the exit
    }
    // Size and stride are one cell each, so 32-bit division does.
    const auto map_bytes = static_cast<uint32_t>(map_size);
    const auto stride_bytes = static_cast<uint32_t>(stride);
    if (version != EFI_MEMORY_DESCRIPTOR_VERSION ||
        !efi::memory_map_view::usable_stride(stride_bytes) || map_size == 0 ||
        map_bytes % stride_bytes != 0 || map_bytes / stride_bytes > max_map_entries ||
        start >= four_gib || start + map_size > four_gib) {
        return boot_data_status::unreadable_memory;
    }
    // From a boot loader, not a byte is read outside the RAM the tree describes, when it
    // describes any.
    if (road == boot_road::boot_loader && memory->bank_count != 0 &&
        !covered_by(memory->banks, memory->bank_count, start, start + map_size)) {
        return boot_data_status::outside_ram;
    }
    const auto *descriptors = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(start));
    const efi::memory_map_view map = map_view(descriptors, map_bytes, stride_bytes);
    bool self_described = false;
    for (UINTN index = 0; index < map.size() && !self_described; ++index) {
        const uefi_descriptor d = descriptor_at(map, index);
        self_described = is_ram_in_use(d.type) && d.start <= start && start + map_size <= d.end;
    }
    if (!self_described) {
        return boot_data_status::outside_ram;
    }
    read_uefi_free_memory(descriptors, map_bytes, stride_bytes, window, free, memory);
    memory->bank_count = 0;  // the map replaces the memory nodes
    memory->uefi_map = true;
    memory->described = true;
    return boot_data_status::read;
}

// Calls `use`(address, size) for every whole entry of a "reg"-style property.
template <typename entry_visitor>
void for_each_entry(const fdt32_t *cells, int length, int address_cells, int size_cells,
                    entry_visitor use) {
    if (cells == nullptr) {
        return;
    }
    const int entry_cells = address_cells + size_cells;
    for (int left = length / 4; left >= entry_cells; left -= entry_cells, cells += entry_cells) {
        use(::read_cells(cells, address_cells), ::read_cells(cells + address_cells, size_cells));
    }
}

template <typename entry_visitor>
void for_each_reg_entry(const void *tree, int node, int address_cells, int size_cells,
                        entry_visitor use) {
    int length = 0;
    const auto *cells = static_cast<const fdt32_t *>(fdt_getprop(tree, node, "reg", &length));
    for_each_entry(cells, length, address_cells, size_cells, use);
}

// A node lookup that tells "absent" (false, *node negative) from a tree it cannot walk.
bool find_node(const void *tree, const char *path, int *node) {
    *node = fdt_path_offset(tree, path);
    return *node >= 0 || *node == -FDT_ERR_NOTFOUND;
}

// An initrd the dictionary could not keep clear is refused, never skipped.
boot_data_status read_initrd(const void *tree, int chosen, boot_memory *memory) {
    address_range initrd{};
    const boot_data_status status = read_tree_initrd(tree, chosen, &initrd);
    add_reserved(memory, initrd.start, initrd.end);
    return status;
}

boot_data_status read_reservations(const void *tree, uint32_t address_cells, uint32_t size_cells,
                                   boot_memory *memory) {
    const int reservations = fdt_num_mem_rsv(tree);
    if (reservations < 0) {
        return boot_data_status::unreadable_reservations;  // no end entry inside the tree
    }
    for (int index = 0; index < reservations; ++index) {
        uint64_t start = 0;
        uint64_t size = 0;
        if (fdt_get_mem_rsv(tree, index, &start, &size) != 0) {
            return boot_data_status::unreadable_reservations;
        }
        add_reserved(memory, start, saturating_add(start, size));
    }

    int reserved_memory = 0;
    if (!find_node(tree, "/reserved-memory", &reserved_memory)) {
        return boot_data_status::unreadable_reservations;
    }
    if (reserved_memory < 0) {
        return boot_data_status::read;
    }
    // Its children's "reg" follow its own cell counts, normally the root's.
    const uint32_t child_address_cells =
        cell_count(tree, reserved_memory, "#address-cells", address_cells);
    const uint32_t child_size_cells = cell_count(tree, reserved_memory, "#size-cells", size_cells);
    int child = fdt_first_subnode(tree, reserved_memory);
    for (; child >= 0; child = fdt_next_subnode(tree, child)) {
        if (fdt_getprop(tree, child, "reg", nullptr) == nullptr) {
            continue;  // allocated by the kernel later: nothing there yet
        }
        if (!cells_supported(child_address_cells, child_size_cells)) {
            return boot_data_status::unreadable_reservations;
        }
        for_each_reg_entry(tree, child, child_address_cells, child_size_cells,
                           [memory](uint64_t start, uint64_t size) {
                               add_reserved(memory, start, saturating_add(start, size));
                           });
    }
    return child == -FDT_ERR_NOTFOUND ? boot_data_status::read
                                      : boot_data_status::unreadable_reservations;
}

boot_data_status read_device_tree(const void *tree, boot_memory *memory, address_range window,
                                  uefi_free free, boot_road road) {
    if (!device_tree_header_usable(tree)) {
        return boot_data_status::bad_tree_header;
    }
    const uint64_t tree_start = reinterpret_cast<uintptr_t>(tree);
    add_reserved(memory, tree_start, tree_start + fdt_totalsize(tree));

    // The counts matter only to what is read with them; a tree without memory nodes or a usable
    // range may carry any.
    const uint32_t address_cells = cell_count(tree, 0, "#address-cells", 1);
    const uint32_t size_cells = cell_count(tree, 0, "#size-cells", 1);
    const bool cells_ok = cells_supported(address_cells, size_cells);

    // The banks as the memory-start probe sees them: "orvek,usable-memory" where a node has it,
    // cut to the loader's "orvek,usable-memory-range". A range of size 0 or above 4 GiB leaves
    // the probe with its guess and the dictionary with nothing it could trust.
    int chosen = 0;
    if (!find_node(tree, "/chosen", &chosen)) {
        return boot_data_status::unreadable_memory;
    }
    address_range usable = {0, ~static_cast<uint64_t>(0)};
    if (chosen >= 0) {
        int length = 0;
        const auto *range = static_cast<const fdt32_t *>(
            fdt_getprop(tree, chosen, "orvek,usable-memory-range", &length));
        if (range != nullptr && !cells_ok) {
            return boot_data_status::unreadable_memory;
        }
        if (range != nullptr && length >= static_cast<int>((address_cells + size_cells) * 4)) {
            const uint64_t base = ::read_cells(range, address_cells);
            const uint64_t size = ::read_cells(range + address_cells, size_cells);
            if (size == 0 || base >= four_gib) {
                return boot_data_status::unreadable_memory;
            }
            usable = {base, saturating_add(base, size)};
        }
    }
    int node = fdt_next_node(tree, -1, nullptr);
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!is_memory_node(tree, node)) {
            continue;
        }
        memory->described = true;
        int length = 0;
        const fdt32_t *banks = memory_node_banks(tree, node, &length);
        if (banks == nullptr) {
            continue;
        }
        if (!cells_ok) {
            return boot_data_status::unreadable_memory;
        }
        for_each_entry(banks, length, address_cells, size_cells,
                       [memory, &usable](uint64_t start, uint64_t size) {
                           const uint64_t lo = start > usable.start ? start : usable.start;
                           const uint64_t end = saturating_add(start, size);
                           const uint64_t hi = end < usable.end ? end : usable.end;
                           if (lo < hi) {
                               add_bank(memory, lo, hi - lo);
                           }
                       });
    }
    if (node != -FDT_ERR_NOTFOUND) {
        return boot_data_status::unreadable_memory;  // the walk broke off: nodes after it unseen
    }

    // After the UEFI stub the memory nodes say nothing about what the firmware still uses, so
    // its memory map replaces them; they still bound where the map may be read.
    boot_data_status status = read_uefi_memory_map(tree, chosen, window, free, road, memory);
    if (status != boot_data_status::read) {
        return status;
    }
    if (chosen >= 0) {
        status = read_initrd(tree, chosen, memory);
        if (status != boot_data_status::read) {
            return status;
        }
    }
    return read_reservations(tree, address_cells, size_cells, memory);
}

// The list's banks go straight into memory->banks; the list itself and its initrds are kept.
boot_data_status read_tag_list(const uint32_t *list, boot_memory *memory) {
    tag_list_banks banks{memory->banks, boot_memory::max_banks, 0, false, false};
    uint64_t list_end = 0;
    const boot_data_status status = walk_tag_list(
        list, &banks, &list_end,
        [](void *context, uint64_t start, uint64_t end) {
            add_reserved(static_cast<boot_memory *>(context), start, end);
        },
        memory);
    memory->bank_count = banks.count;
    memory->overflow = memory->overflow || banks.overflow;
    memory->described = memory->described || banks.described;
    if (status == boot_data_status::read) {
        add_reserved(memory, reinterpret_cast<uintptr_t>(list), list_end);
    }
    return status;
}

}  // namespace

boot_data_status read_boot_memory(const void *boot_data, boot_memory *memory, address_range window,
                                  uefi_free free, boot_road road) {
    *memory = boot_memory{};
    if (boot_data == nullptr) {
        return boot_data_status::not_boot_data;
    }
    if (fdt_magic(boot_data) == FDT_MAGIC) {
        return read_device_tree(boot_data, memory, window, free, road);
    }
    if ((reinterpret_cast<uintptr_t>(boot_data) & 3) != 0) {
        return boot_data_status::not_boot_data;  // a tag list is made of aligned words
    }
    return read_tag_list(static_cast<const uint32_t *>(boot_data), memory);
}

void read_uefi_free_memory(const uint8_t *descriptors, uint32_t map_size, uint32_t stride,
                           address_range window, uefi_free free, boot_memory *memory) {
    const uint64_t window_end = window.end < four_gib ? window.end : four_gib;
    const efi::memory_map_view map = map_view(descriptors, map_size, stride);
    for (UINTN index = 0; index < map.size(); ++index) {
        const uefi_descriptor d = descriptor_at(map, index);
        const bool free_type = d.type == EfiConventionalMemory ||
                               (free == uefi_free::after_exit &&
                                (d.type == EfiBootServicesCode || d.type == EfiBootServicesData));
        if (!free_type || (d.attribute & EFI_MEMORY_RUNTIME) != 0) {
            continue;
        }
        add_free(memory, d.start > window.start ? d.start : window.start,
                 d.end < window_end ? d.end : window_end);
    }
}

}  // namespace orvek

// Memory-start probe: finds where RAM begins from the boot loader's device tree.
//
// This runs before the offset table is adjusted and before the BSS is cleared, so it must not
// touch any global or static data: all state is in locals, the property names are string
// literals that GCC reaches relative to the code, and the only calls are libfdt's read
// functions and strcmp, which keep no globals either.
#include "boot_core.h"
#include "device_tree_header.h"
#include "device_tree_memory.h"

#include <libfdt.h>

using orvek::cell_at;

namespace {

constexpr uint32_t no_candidate = 0xFFFFFFFFu;
constexpr uint32_t start_alignment_mask = 0x1FFFFFu;  // 2 MiB

}  // namespace

extern "C" uint64_t read_cells(const void *cells, uint32_t count) {
    return orvek::read_cells(cells, count);
}

extern "C" uint32_t root_cell_count(const void *tree, const char *name) {
    int root = fdt_path_offset(tree, "/");
    if (root < 0) return 1;
    return orvek::cell_count(tree, root, name, 1);
}

extern "C" uint32_t probe_memory_start(uint32_t guessed_start, const void *boot_data) {
    // Only a device tree describes memory; a tag list or nothing leaves the guess standing.
    const uint8_t *magic = static_cast<const uint8_t *>(boot_data);
    if (magic == nullptr || magic[0] != 0xD0 || magic[1] != 0x0D || magic[2] != 0xFE ||
        magic[3] != 0xED)
        return guessed_start;
    const void *tree = boot_data;
    // A header that lies about its blocks would send the walk into memory that may not exist.
    if (!orvek::device_tree_header_usable(tree)) return guessed_start;

    // Entries hold one or two cells per address and per size; read_cells serves no other layout.
    const uint32_t ac = root_cell_count(tree, "#address-cells");
    const uint32_t sc = root_cell_count(tree, "#size-cells");
    if (!orvek::cells_supported(ac, sc)) return guessed_start;
    const uint32_t entry_cells = ac + sc;
    const int entry_size = static_cast<int>(entry_cells * 4);

    // The boot loader may restrict the kernel to one range; only its first entry counts.
    bool have_range = false;
    uint32_t range_base = 0;
    uint64_t range_end = 0;
    int chosen = fdt_path_offset(tree, "/chosen");
    if (chosen >= 0) {
        int length = 0;
        const void *range = fdt_getprop(tree, chosen, "orvek,usable-memory-range", &length);
        if (range != nullptr && length >= entry_size) {
            const uint64_t size = read_cells(static_cast<const fdt32_t *>(range) + ac, sc);
            if (size == 0) return guessed_start;
            if (ac == 2 && cell_at(range, 0) != 0) return guessed_start;
            range_base = cell_at(range, ac - 1);
            range_end = static_cast<uint64_t>(range_base) + size;
            have_range = true;
        }
    }

    int node = fdt_next_node(tree, -1, nullptr);
    if (node < 0) return guessed_start;
    uint32_t minimum = no_candidate;

    // Every node at any depth, in document order; a libfdt error ends the walk early and the
    // candidates seen so far still count.
    for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
        if (!orvek::is_memory_node(tree, node)) continue;

        int length = 0;
        const fdt32_t *banks = orvek::memory_node_banks(tree, node, &length);
        if (banks == nullptr) continue;
        uint32_t remaining = static_cast<uint32_t>(length) / 4;
        if (remaining < entry_cells) continue;

        for (const fdt32_t *entry = banks; remaining >= entry_cells;
             entry += entry_cells, remaining -= entry_cells) {
            const uint64_t size = read_cells(entry + ac, sc);
            if (size == 0) continue;
            if (ac == 2 && cell_at(entry, 0) != 0)
                continue;  // above 4 GiB: out of reach of a 32-bit kernel
            const uint32_t base = cell_at(entry, ac - 1);
            const uint64_t end = static_cast<uint64_t>(base) + size;

            uint32_t candidate;
            if (have_range) {
                const uint32_t lo = base > range_base ? base : range_base;
                const uint64_t hi = end < range_end ? end : range_end;
                if (!(static_cast<uint64_t>(lo) < hi)) continue;
                candidate = lo;
            } else {
                // Already running inside this bank: the guess is RAM, keep it exactly.
                if (base <= guessed_start && static_cast<uint64_t>(guessed_start) < end)
                    return guessed_start;
                candidate = base;
            }
            if (candidate < minimum) minimum = candidate;
        }
    }

    if (minimum == no_candidate) return guessed_start;
    // A lowest start above the last 2 MiB boundary of the 32-bit space cannot be rounded up
    // without wrapping to 0; like no candidate at all, it leaves the guess standing.
    if (minimum > ~start_alignment_mask) return guessed_start;
    return (minimum + start_alignment_mask) & ~start_alignment_mask;
}

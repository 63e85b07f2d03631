// Where the XZ decoder's dictionary goes: read from the boot data, decided by a pure function.
#include "dictionary.h"

#include "boot_core.h"

#include <libfdt.h>
#include <string.h>

extern "C" {
// Linker-script symbols: the running image from its offset 0 to the end of decompressor_heap.
extern const uint8_t image_base[];
extern const uint8_t heap_limit[];
}

namespace orvek {
namespace {

constexpr uint64_t kFourGiB = 0x100000000ull;
constexpr uint32_t kTranslationTableSize = 0x4000;  // section_table, directly below the kernel
constexpr uint32_t kKernelOffset = 0x8000;  // kernel_dest = start of RAM + this
constexpr uint64_t kSectionWindow = 0x10000000;  // what the translation table maps as RAM

constexpr uint32_t kAtagNone = 0x00000000;
constexpr uint32_t kAtagCore = 0x54410001;
constexpr uint32_t kAtagMem = 0x54410002;
constexpr uint32_t kAtagInitrd2 = 0x54420005;
constexpr uint32_t kMaxTags = 256;  // a bound on a walk over memory that may not be a list
constexpr uint32_t kMaxTagWords = 0x1000;

// The 32-bit UEFI memory descriptor: Type at 0, PhysicalStart at 8, NumberOfPages at 24,
// Attribute at 32.
constexpr uint32_t kEfiBootServicesCode = 3;
constexpr uint32_t kEfiBootServicesData = 4;
constexpr uint32_t kEfiConventionalMemory = 7;
constexpr uint64_t kEfiMemoryRuntime = 1ull << 63;
constexpr uint32_t kEfiDescriptorMinSize = 40;
constexpr uint32_t kEfiDescriptorVersion = 1;
constexpr uint32_t kEfiPageShift = 12;
constexpr uint32_t kMaxMapEntries = 4096;  // a bound on a walk over a map that may be garbage
constexpr uint64_t kSectionSize = 0x100000;

uint32_t recorded_boot_data;

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return a + b < a ? ~static_cast<uint64_t>(0) : a + b;
}

uint64_t align_up(uint64_t value)
{
    return saturating_add(value, kDictionaryAlignment - 1) &
           ~static_cast<uint64_t>(kDictionaryAlignment - 1);
}

bool overlaps(const AddressRange &range, uint64_t start, uint64_t end)
{
    return range.start < range.end && range.start < end && start < range.end;
}

void add_bank(BootMemory *memory, uint64_t start, uint64_t size)
{
    if (size == 0) {
        return;
    }
    if (memory->bank_count == BootMemory::kMaxBanks) {
        memory->overflow = true;
        return;
    }
    memory->banks[memory->bank_count++] = {start, saturating_add(start, size)};
}

void add_reserved(BootMemory *memory, uint64_t start, uint64_t end)
{
    if (end <= start) {
        return;
    }
    if (memory->reserved_count == BootMemory::kMaxReserved) {
        memory->overflow = true;
        return;
    }
    memory->reserved[memory->reserved_count++] = {start, end};
}

// Keeps [start, end) as free memory, merged with every kept range it touches or overlaps, so
// that an unsorted map merges as well as a sorted one. When all slots are taken the smallest
// range goes: a dropped range only costs a choice, never safety.
void add_free(BootMemory *memory, uint64_t start, uint64_t end)
{
    if (end <= start) {
        return;
    }
    for (size_t index = 0; index < memory->free_count;) {
        const AddressRange kept = memory->free_ranges[index];
        if (kept.start <= end && start <= kept.end) {
            start = kept.start < start ? kept.start : start;
            end = kept.end > end ? kept.end : end;
            memory->free_ranges[index] = memory->free_ranges[--memory->free_count];
        } else {
            ++index;
        }
    }
    if (memory->free_count < BootMemory::kMaxFree) {
        memory->free_ranges[memory->free_count++] = {start, end};
        return;
    }
    size_t smallest = 0;
    for (size_t index = 1; index < memory->free_count; ++index) {
        const AddressRange &range = memory->free_ranges[index];
        const AddressRange &least = memory->free_ranges[smallest];
        if (range.end - range.start < least.end - least.start) {
            smallest = index;
        }
    }
    AddressRange &least = memory->free_ranges[smallest];
    if (least.end - least.start < end - start) {
        least = {start, end};
    }
}

// A big-endian property of exactly `length` bytes (4 or 8).
bool read_be_property(const void *tree, int node, const char *name, int length, uint64_t *value)
{
    int found = 0;
    const void *bytes = fdt_getprop(tree, node, name, &found);
    if (bytes == nullptr || found != length) {
        return false;
    }
    *value = ::read_cells(bytes, static_cast<uint32_t>(length / 4));
    return true;
}

uint64_t load_u64(const uint8_t *bytes)
{
    uint64_t value = 0;
    memcpy(&value, bytes, sizeof value);  // little-endian, as the firmware wrote it
    return value;
}

// The free memory of the UEFI memory map the stub's tree points to, cut to `window`. False,
// with nothing kept, when the map is missing, still a placeholder or not sane.
bool read_uefi_memory_map(const void *tree, int chosen, AddressRange window, BootMemory *memory)
{
    uint64_t start = 0;
    uint64_t map_size = 0;
    uint64_t stride = 0;
    uint64_t version = 0;
    if (chosen < 0 || !read_be_property(tree, chosen, "orvek,uefi-mmap-start", 8, &start) ||
        !read_be_property(tree, chosen, "orvek,uefi-mmap-size", 4, &map_size) ||
        !read_be_property(tree, chosen, "orvek,uefi-mmap-desc-size", 4, &stride) ||
        !read_be_property(tree, chosen, "orvek,uefi-mmap-desc-ver", 4, &version)) {
        return false;
    }
    // A placeholder (all ones) fails these too: its start lies beyond 4 GiB.
    if (version != kEfiDescriptorVersion || stride < kEfiDescriptorMinSize || map_size == 0 ||
        map_size % stride != 0 || map_size / stride > kMaxMapEntries || start >= kFourGiB ||
        start + map_size > kFourGiB) {
        return false;
    }
    const uint64_t window_end = window.end < kFourGiB ? window.end : kFourGiB;
    const auto *descriptor = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(start));
    for (uint64_t offset = 0; offset < map_size; offset += stride, descriptor += stride) {
        uint32_t type = 0;
        memcpy(&type, descriptor, sizeof type);
        const uint64_t attribute = load_u64(descriptor + 32);
        if ((type != kEfiConventionalMemory && type != kEfiBootServicesCode &&
             type != kEfiBootServicesData) ||
            (attribute & kEfiMemoryRuntime) != 0) {
            continue;
        }
        const uint64_t base = load_u64(descriptor + 8);
        const uint64_t pages = load_u64(descriptor + 24);
        const uint64_t end = pages >> (64 - kEfiPageShift) != 0
                                 ? ~static_cast<uint64_t>(0)
                                 : saturating_add(base, pages << kEfiPageShift);
        add_free(memory, base > window.start ? base : window.start,
                 end < window_end ? end : window_end);
    }
    memory->uefi_map = true;
    return true;
}

// "#address-cells" or "#size-cells" of a node; `fallback` when missing or short.
uint32_t cell_count(const void *tree, int node, const char *name, uint32_t fallback)
{
    int length = 0;
    const auto *value = static_cast<const fdt32_t *>(fdt_getprop(tree, node, name, &length));
    return value != nullptr && length >= 4 ? fdt32_ld(value) : fallback;
}

// Calls `use`(address, size) for every whole entry of a "reg"-style property.
template <typename Use>
void for_each_reg_entry(const void *tree, int node, int address_cells, int size_cells, Use use,
                        const char *property = "reg")
{
    int length = 0;
    const auto *cells = static_cast<const fdt32_t *>(fdt_getprop(tree, node, property, &length));
    if (cells == nullptr) {
        return;
    }
    const int entry_cells = address_cells + size_cells;
    for (int left = length / 4; left >= entry_cells; left -= entry_cells, cells += entry_cells) {
        use(::read_cells(cells, address_cells), ::read_cells(cells + address_cells, size_cells));
    }
}

bool is_memory_node(const void *tree, int node)
{
    int length = 0;
    const void *type = fdt_getprop(tree, node, "device_type", &length);
    return type != nullptr && length >= 7 && memcmp(type, "memory", 7) == 0;
}

// "linux,initrd-start" / "linux,initrd-end" hold one or two cells, as loaders write them.
bool read_initrd_bound(const void *tree, int chosen, const char *name, uint64_t *value)
{
    int length = 0;
    const auto *cells = static_cast<const fdt32_t *>(fdt_getprop(tree, chosen, name, &length));
    if (cells == nullptr || (length != 4 && length != 8)) {
        return false;
    }
    *value = ::read_cells(cells, length / 4);
    return true;
}

bool read_device_tree(const void *tree, BootMemory *memory, AddressRange window)
{
    if (fdt_check_header(tree) != 0) {
        return false;
    }
    const uint64_t tree_start = reinterpret_cast<uintptr_t>(tree);
    add_reserved(memory, tree_start, tree_start + fdt_totalsize(tree));

    const uint32_t address_cells = cell_count(tree, 0, "#address-cells", 1);
    const uint32_t size_cells = cell_count(tree, 0, "#size-cells", 1);
    if (address_cells < 1 || address_cells > 2 || size_cells < 1 || size_cells > 2) {
        return false;
    }

    // The banks as the memory-start probe sees them: "orvek,usable-memory" where a node has it,
    // cut to the loader's "orvek,usable-memory-range". After the UEFI stub the memory nodes say
    // nothing about what the firmware still uses, so its memory map replaces them.
    const int chosen = fdt_path_offset(tree, "/chosen");
    const bool uefi_map = read_uefi_memory_map(tree, chosen, window, memory);
    AddressRange usable = {0, ~static_cast<uint64_t>(0)};
    bool have_usable = false;
    if (chosen >= 0 && !uefi_map) {
        for_each_reg_entry(
            tree, chosen, address_cells, size_cells,
            [&usable, &have_usable](uint64_t start, uint64_t size) {
                if (!have_usable) {  // only the first entry counts
                    usable = {start, saturating_add(start, size)};
                    have_usable = true;
                }
            },
            "orvek,usable-memory-range");
    }
    for (int node = uefi_map ? -1 : fdt_next_node(tree, -1, nullptr); node >= 0;
         node = fdt_next_node(tree, node, nullptr)) {
        if (is_memory_node(tree, node)) {
            const char *property =
                fdt_getprop(tree, node, "orvek,usable-memory", nullptr) != nullptr
                    ? "orvek,usable-memory"
                    : "reg";
            for_each_reg_entry(
                tree, node, address_cells, size_cells,
                [memory, &usable](uint64_t start, uint64_t size) {
                    const uint64_t lo = start > usable.start ? start : usable.start;
                    const uint64_t end = saturating_add(start, size);
                    const uint64_t hi = end < usable.end ? end : usable.end;
                    if (lo < hi) {
                        add_bank(memory, lo, hi - lo);
                    }
                },
                property);
        }
    }

    uint64_t initrd_start = 0;
    uint64_t initrd_end = 0;
    if (chosen >= 0 && read_initrd_bound(tree, chosen, "linux,initrd-start", &initrd_start) &&
        read_initrd_bound(tree, chosen, "linux,initrd-end", &initrd_end)) {
        add_reserved(memory, initrd_start, initrd_end);
    }

    const int reservations = fdt_num_mem_rsv(tree);
    for (int index = 0; index < reservations; ++index) {
        uint64_t start = 0;
        uint64_t size = 0;
        if (fdt_get_mem_rsv(tree, index, &start, &size) == 0) {
            add_reserved(memory, start, saturating_add(start, size));
        }
    }

    const int reserved_memory = fdt_path_offset(tree, "/reserved-memory");
    if (reserved_memory >= 0) {
        // Its children's "reg" follow its own cell counts, normally the root's.
        const uint32_t child_address_cells =
            cell_count(tree, reserved_memory, "#address-cells", address_cells);
        const uint32_t child_size_cells =
            cell_count(tree, reserved_memory, "#size-cells", size_cells);
        if (child_address_cells < 1 || child_address_cells > 2 || child_size_cells < 1 ||
            child_size_cells > 2) {
            return false;  // reservations that cannot be read cannot be kept clear
        }
        for (int child = fdt_first_subnode(tree, reserved_memory); child >= 0;
             child = fdt_next_subnode(tree, child)) {
            for_each_reg_entry(tree, child, child_address_cells, child_size_cells,
                               [memory](uint64_t start, uint64_t size) {
                                   add_reserved(memory, start, saturating_add(start, size));
                               });
        }
    }
    return true;
}

// Tags are {size in words, tag, payload...}, ATAG_CORE first, ended by a tag of size 0.
bool read_tag_list(const uint32_t *list, BootMemory *memory)
{
    if (list[0] < 2 || list[1] != kAtagCore) {
        return false;
    }
    const uint32_t *tag = list;
    for (uint32_t count = 0; count < kMaxTags; ++count) {
        const uint32_t words = tag[0];
        if (words == 0 || tag[1] == kAtagNone) {
            const uint64_t list_start = reinterpret_cast<uintptr_t>(list);
            add_reserved(memory, list_start, reinterpret_cast<uintptr_t>(tag + 2));
            return true;
        }
        if (words < 2 || words > kMaxTagWords) {
            return false;
        }
        if (tag[1] == kAtagMem && words >= 4) {
            add_bank(memory, tag[3], tag[2]);  // {size, start}
        } else if (tag[1] == kAtagInitrd2 && words >= 4) {
            add_reserved(memory, tag[2], static_cast<uint64_t>(tag[2]) + tag[3]);  // {start, size}
        }
        tag += words;
    }
    return false;
}

// The lowest aligned place above 0 for `size` bytes in `bank` (cut at 4 GiB) clear of
// `reserved`: the bank's start or the end of a reserved range, rounded up.
bool lowest_clear_place(const AddressRange *bank, const AddressRange *reserved,
                        size_t reserved_count, uint32_t size, uint64_t *address)
{
    const uint64_t bank_end = bank->end < kFourGiB ? bank->end : kFourGiB;

    bool found = false;
    uint64_t best = 0;
    // Candidate 0 is the bank's start; candidate i + 1 is the end of reserved range i.
    for (size_t index = 0; index <= reserved_count; ++index) {
        uint64_t start = align_up(index == 0 ? bank->start : reserved[index - 1].end);
        if (start == 0) {
            start = kDictionaryAlignment;
        }
        const uint64_t end = saturating_add(start, size);
        if (start < bank->start || end > bank_end || (found && start >= best)) {
            continue;
        }
        bool clear = true;
        for (size_t other = 0; other < reserved_count && clear; ++other) {
            clear = !overlaps(reserved[other], start, end);
        }
        if (clear) {
            found = true;
            best = start;
        }
    }
    *address = best;
    return found;
}

}  // namespace

Placement choose_dictionary_address(const AddressRange *banks, size_t bank_count,
                                    uint32_t kernel_dest, const AddressRange *reserved,
                                    size_t reserved_count, uint32_t size)
{
    const AddressRange *bank = nullptr;
    for (size_t index = 0; index < bank_count && bank == nullptr; ++index) {
        if (banks[index].start <= kernel_dest && kernel_dest < banks[index].end) {
            bank = &banks[index];
        }
    }
    if (bank == nullptr) {
        return {PlacementStatus::no_kernel_bank, 0};
    }
    uint64_t address = 0;
    if (!lowest_clear_place(bank, reserved, reserved_count, size, &address)) {
        return {PlacementStatus::no_room, 0};
    }
    return {PlacementStatus::placed, static_cast<uint32_t>(address)};
}

Placement choose_dictionary_address_in_free(const AddressRange *free_ranges, size_t free_count,
                                            uint32_t kernel_dest, const AddressRange *reserved,
                                            size_t reserved_count, uint32_t size)
{
    uint64_t address = 0;
    for (size_t index = 0; index < free_count; ++index) {
        const AddressRange &range = free_ranges[index];
        if (range.start <= kernel_dest && kernel_dest < range.end &&
            lowest_clear_place(&range, reserved, reserved_count, size, &address)) {
            return {PlacementStatus::placed, static_cast<uint32_t>(address)};
        }
    }
    bool found = false;
    uint64_t best = 0;
    for (size_t index = 0; index < free_count; ++index) {
        if (lowest_clear_place(&free_ranges[index], reserved, reserved_count, size, &address) &&
            (!found || address < best)) {
            found = true;
            best = address;
        }
    }
    if (!found) {
        return {PlacementStatus::no_room, 0};
    }
    return {PlacementStatus::placed, static_cast<uint32_t>(best)};
}

bool read_boot_memory(const void *boot_data, BootMemory *memory, AddressRange window)
{
    *memory = BootMemory{};
    if (boot_data == nullptr) {
        return false;
    }
    if (fdt_magic(boot_data) == FDT_MAGIC) {
        return read_device_tree(boot_data, memory, window);
    }
    if ((reinterpret_cast<uintptr_t>(boot_data) & 3) != 0) {
        return false;  // a tag list is made of aligned words
    }
    return read_tag_list(static_cast<const uint32_t *>(boot_data), memory);
}

AddressRange mapped_ram_window(uint32_t kernel_dest)
{
    // As build_section_table computes it, in 32 bits: sections whose base lies in
    // [base, base + 256 MiB) are RAM.
    const uint32_t table = (kernel_dest - kTranslationTableSize) & ~(kTranslationTableSize - 1);
    const uint64_t base = table & ~0x3ffffull;
    if (base + kSectionWindow >= kFourGiB) {
        return {0, 0};
    }
    const uint64_t start = (base + kSectionSize - 1) & ~(kSectionSize - 1);
    return {start, start + kSectionWindow};
}

Placement place_dictionary(uint32_t size, uint32_t kernel_dest, uint32_t kernel_size,
                           AddressRange input)
{
    // Kept out of the 4 KiB stack; the decoder asks for its dictionary once per block.
    static BootMemory memory;
    const bool described = read_boot_memory(
        reinterpret_cast<const void *>(static_cast<uintptr_t>(recorded_boot_data)), &memory,
        mapped_ram_window(kernel_dest));
    const bool uefi_map = described && memory.uefi_map;
    if (!uefi_map && (!described || memory.bank_count == 0)) {
        // Nothing says where RAM is. Trust what the rest of the boot trusts: RAM from the start
        // the kernel's destination was derived from, through the 256 MiB the translation table
        // maps as RAM.
        const uint64_t ram_start = kernel_dest - kKernelOffset;
        const uint64_t window =
            ((kernel_dest - kTranslationTableSize) & ~(kTranslationTableSize - 1)) & ~0x3ffffull;
        const uint64_t window_end = window + kSectionWindow;
        add_bank(&memory, ram_start, (window_end < kFourGiB ? window_end : kFourGiB) - ram_start);
    }
    add_reserved(&memory, reinterpret_cast<uintptr_t>(image_base),
                 reinterpret_cast<uintptr_t>(heap_limit));
    const uint32_t table =
        kernel_dest >= kTranslationTableSize
            ? (kernel_dest - kTranslationTableSize) & ~(kTranslationTableSize - 1)
            : 0;
    add_reserved(&memory, table, static_cast<uint64_t>(kernel_dest) + kernel_size);
    add_reserved(&memory, input.start, input.end);
    if (memory.overflow) {
        return {PlacementStatus::too_many_ranges, 0};
    }
    if (uefi_map) {
        return choose_dictionary_address_in_free(memory.free_ranges, memory.free_count,
                                                 kernel_dest, memory.reserved,
                                                 memory.reserved_count, size);
    }
    return choose_dictionary_address(memory.banks, memory.bank_count, kernel_dest, memory.reserved,
                                     memory.reserved_count, size);
}

const char *placement_message(PlacementStatus status)
{
    switch (status) {
    case PlacementStatus::placed:
        return nullptr;
    case PlacementStatus::no_kernel_bank:
        return "No memory bank holds the kernel, so the XZ dictionary has no place";
    case PlacementStatus::no_room:
        return "Not enough free memory for the XZ dictionary";
    case PlacementStatus::too_many_ranges:
        return "Too many memory ranges in the boot data to place the XZ dictionary";
    }
    return "Not enough free memory for the XZ dictionary";
}

}  // namespace orvek

extern "C" void record_boot_data(uint32_t boot_data)
{
    orvek::recorded_boot_data = boot_data;
}

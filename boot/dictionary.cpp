// Where the XZ decoder's dictionary goes: a pure decision over the memory the boot data
// describes (memory_descriptions.cpp reads it), with what the boot itself still needs kept clear.
#include "dictionary.h"

#include "arm_cp15.h"
#include "arm_psr.h"
#include "boot_core.h"
#include "image_constants.h"
#include "xz_index.h"

extern "C" {
// Linker-script symbols: the running image from its offset 0 to the end of decompressor_heap.
extern const uint8_t image_base[];
extern const uint8_t heap_limit[];
// The XZ stream, the end of payload_size_word behind it, and that word.
extern const uint8_t kernel_payload[];
extern const uint8_t kernel_payload_end[];
extern const uint8_t payload_size_word[];
// The machine type run_decompressor was given: 0xffffffff after the UEFI hand-off.
extern uint32_t saved_machine_type;
}

namespace orvek {
namespace {

constexpr uint32_t translation_table_size = SECTION_TABLE_SIZE;  // section_table, below the kernel
constexpr uint32_t kernel_offset = KERNEL_OFFSET;        // kernel_dest = start of RAM + this
constexpr uint64_t section_window = MAPPED_RAM_WINDOW;   // what the translation table maps as RAM
constexpr uint64_t mapped_ram_align = MAPPED_RAM_ALIGN;  // ... from this boundary below the table
constexpr uint64_t section_size = 0x100000;
constexpr uint32_t uefi_machine_type = 0xffffffff;
constexpr uint32_t mode_mask = PSR_MODE_MASK;
constexpr uint32_t mode_hyp = PSR_MODE_HYP;

uint32_t recorded_boot_data;

uint64_t align_up(uint64_t value) {
    return saturating_add(value, dictionary_alignment - 1) &
           ~static_cast<uint64_t>(dictionary_alignment - 1);
}

bool overlaps(const address_range &range, uint64_t start, uint64_t end) {
    return range.start < range.end && range.start < end && start < range.end;
}

// The lowest aligned place above 0 for `size` bytes in `bank` (cut at 4 GiB) clear of
// `reserved`: the bank's start or the end of a reserved range, rounded up.
bool lowest_clear_place(const address_range *bank, const address_range *reserved,
                        size_t reserved_count, uint32_t size, uint64_t *address) {
    const uint64_t bank_end = bank->end < four_gib ? bank->end : four_gib;

    bool found = false;
    uint64_t best = 0;
    // Candidate 0 is the bank's start; candidate i + 1 is the end of reserved range i.
    for (size_t index = 0; index <= reserved_count; ++index) {
        uint64_t start = align_up(index == 0 ? bank->start : reserved[index - 1].end);
        if (start == 0) {
            start = dictionary_alignment;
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

dictionary_placement choose_dictionary_address(const address_range *banks, size_t bank_count,
                                               uint32_t kernel_dest, const address_range *reserved,
                                               size_t reserved_count, uint32_t size) {
    const address_range *bank = nullptr;
    for (size_t index = 0; index < bank_count && bank == nullptr; ++index) {
        if (banks[index].start <= kernel_dest && kernel_dest < banks[index].end) {
            bank = &banks[index];
        }
    }
    if (bank == nullptr) {
        return {placement_status::no_kernel_bank, 0};
    }
    uint64_t address = 0;
    if (!lowest_clear_place(bank, reserved, reserved_count, size, &address)) {
        return {placement_status::no_room, 0};
    }
    return {placement_status::placed, static_cast<uint32_t>(address)};
}

dictionary_placement choose_dictionary_address_in_free(const address_range *free_ranges,
                                                       size_t free_count, uint32_t kernel_dest,
                                                       const address_range *reserved,
                                                       size_t reserved_count, uint32_t size) {
    // One pass: the first range that holds kernel_dest and fits wins at once, whatever lower
    // place an earlier range had.
    bool found = false;
    uint64_t best = 0;
    for (size_t index = 0; index < free_count; ++index) {
        const address_range &range = free_ranges[index];
        uint64_t address = 0;
        if (!lowest_clear_place(&range, reserved, reserved_count, size, &address)) {
            continue;
        }
        if (range.start <= kernel_dest && kernel_dest < range.end) {
            return {placement_status::placed, static_cast<uint32_t>(address)};
        }
        if (!found || address < best) {
            found = true;
            best = address;
        }
    }
    if (!found) {
        return {placement_status::no_room, 0};
    }
    return {placement_status::placed, static_cast<uint32_t>(best)};
}

#ifndef ORVEK_HOST_TEST
bool firmware_translation_live(uint32_t section_table) {
    uint32_t status = 0;
    asm volatile("mrs %0, cpsr" : "=r"(status));
    if ((status & mode_mask) == mode_hyp) {
        // The boot core never turns on a HYP translation of its own.
        uint32_t hsctlr = 0;
        asm volatile("mrc " CP15_ASM(HSCTLR(%0)) : "=r"(hsctlr));
        return (hsctlr & HSCTLR_M) != 0;
    }
    uint32_t sctlr = 0;
    asm volatile("mrc " CP15_ASM(SCTLR(%0)) : "=r"(sctlr));
    if ((sctlr & SCTLR_M) == 0) {
        return false;
    }
    uint32_t ttbr0 = 0;
    asm volatile("mrc " CP15_ASM(TTBR0(%0)) : "=r"(ttbr0));
    return (ttbr0 & ~(translation_table_size - 1)) != section_table;
}
#endif

address_range mapped_ram_window(uint32_t kernel_dest) {
    // As build_section_table computes it, in 32 bits: sections whose base lies in
    // [base, base + 256 MiB) are RAM.
    const uint32_t table = (kernel_dest - translation_table_size) & ~(translation_table_size - 1);
    const uint64_t base = table & ~(mapped_ram_align - 1);
    if (base + section_window >= four_gib) {
        return {0, 0};
    }
    const uint64_t start = (base + section_size - 1) & ~(section_size - 1);
    return {start, start + section_window};
}

namespace {

// What every decision keeps clear beside the boot data's own ranges: the running image, the
// kernel's area from its translation table on, and the decoder's input.
[[gnu::noinline]] void keep_boot_clear(boot_memory *memory, uint32_t kernel_dest,
                                       uint32_t kernel_size, address_range input) {
    add_reserved(memory, reinterpret_cast<uintptr_t>(image_base),
                 reinterpret_cast<uintptr_t>(heap_limit));
    add_reserved(memory, section_table_address(kernel_dest),
                 static_cast<uint64_t>(kernel_dest) + kernel_size);
    add_reserved(memory, input.start, input.end);
}

uefi_free uefi_free_now(uint32_t kernel_dest) {
    return firmware_translation_live(section_table_address(kernel_dest))
               ? uefi_free::conventional_only
               : uefi_free::after_exit;
}

}  // namespace

dictionary_placement place_dictionary(uint32_t size, uint32_t kernel_dest, uint32_t kernel_size,
                                      address_range input) {
    // Kept out of the 4 KiB stack; the decoder asks for its dictionary once per block.
    static boot_memory memory;
    const void *boot_data =
        reinterpret_cast<const void *>(static_cast<uintptr_t>(recorded_boot_data));
    // Which memory of a UEFI map is free depends on whose translation is live; only a map
    // reads it, so a boot loader's tree never makes the boot core look.
    const boot_road road =
        saved_machine_type == uefi_machine_type ? boot_road::uefi : boot_road::boot_loader;
    // Read as the exit leaves the map; a second time, for conventional memory alone, when a map
    // was read and the firmware's translation is still live.
    boot_data_status status = read_boot_memory(boot_data, &memory, mapped_ram_window(kernel_dest),
                                               uefi_free::after_exit, road);
    if (status == boot_data_status::read && memory.uefi_map &&
        uefi_free_now(kernel_dest) == uefi_free::conventional_only) {
        status = read_boot_memory(boot_data, &memory, mapped_ram_window(kernel_dest),
                                  uefi_free::conventional_only, road);
    }
    if (status != boot_data_status::read && status != boot_data_status::not_boot_data) {
        return {static_cast<placement_status>(status), 0};
    }
    if (status == boot_data_status::not_boot_data || !memory.described) {
        // Nothing says where RAM is. Trust what the rest of the boot trusts: RAM from the start
        // the kernel's destination was derived from, through the 256 MiB the translation table
        // maps as RAM.
        const uint64_t ram_start = kernel_dest - kernel_offset;
        const uint64_t window =
            ((kernel_dest - translation_table_size) & ~(translation_table_size - 1)) &
            ~(mapped_ram_align - 1);
        const uint64_t window_end = window + section_window;
        add_bank(&memory, ram_start, (window_end < four_gib ? window_end : four_gib) - ram_start);
    }
    keep_boot_clear(&memory, kernel_dest, kernel_size, input);
    if (memory.overflow) {
        return {placement_status::too_many_ranges, 0};
    }
    if (memory.uefi_map) {
        return choose_dictionary_address_in_free(memory.free_ranges, memory.free_count, kernel_dest,
                                                 memory.reserved, memory.reserved_count, size);
    }
    return choose_dictionary_address(memory.banks, memory.bank_count, kernel_dest, memory.reserved,
                                     memory.reserved_count, size);
}

dictionary_placement place_dictionary_in_memory_map(const void *descriptors, uint32_t map_size,
                                                    uint32_t descriptor_size, uint32_t kernel_dest,
                                                    uint32_t later_bytes) {
    const uint32_t input_size =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kernel_payload_end) -
                              reinterpret_cast<uintptr_t>(kernel_payload));
    const uint32_t size = xz_dictionary_request(kernel_payload, input_size);
    if (size < dictionary_threshold) {
        return {placement_status::placed, 0};  // unknown, or small enough for the heap
    }
    boot_memory memory{};
    // A stride too short for a descriptor reads as an empty map.
    read_uefi_free_memory(static_cast<const uint8_t *>(descriptors), map_size, descriptor_size,
                          mapped_ram_window(kernel_dest), uefi_free_now(kernel_dest), &memory);
    const uint64_t input_start = reinterpret_cast<uintptr_t>(kernel_payload);
    keep_boot_clear(&memory, kernel_dest, load_le32(payload_size_word),
                    {input_start, input_start + input_size});
    const uint64_t needed = static_cast<uint64_t>(size) + later_bytes;
    if (needed > 0xffffffffull) {
        return {placement_status::no_room, 0};
    }
    return choose_dictionary_address_in_free(memory.free_ranges, memory.free_count, kernel_dest,
                                             memory.reserved, memory.reserved_count,
                                             static_cast<uint32_t>(needed));
}

const char *placement_message(placement_status status) {
    switch (status) {
    case placement_status::placed: return nullptr;
    case placement_status::no_kernel_bank:
        return "No memory bank holds the kernel, so the XZ dictionary has no place";
    case placement_status::no_room: return "Not enough free memory for the XZ dictionary";
    case placement_status::too_many_ranges:
        return "Too many memory ranges in the boot data to place the XZ dictionary";
    case placement_status::bad_tree_header:
        return "Invalid device tree header, so the XZ dictionary has no place";
    case placement_status::unreadable_memory:
        return "Unreadable memory description in the boot data, so the XZ dictionary has no place";
    case placement_status::unreadable_reservations:
        return "Unreadable memory reservation in the boot data, so the XZ dictionary has no place";
    case placement_status::outside_ram:
        return "Boot data lies outside the RAM it describes, so the XZ dictionary has no place";
    }
    return "Not enough free memory for the XZ dictionary";
}

}  // namespace orvek

extern "C" bool dictionary_fits_memory_map(const void *descriptors, uint32_t map_size,
                                           uint32_t descriptor_size, uint32_t kernel_dest,
                                           uint32_t later_bytes) {
    return orvek::place_dictionary_in_memory_map(descriptors, map_size, descriptor_size,
                                                 kernel_dest, later_bytes)
               .status == orvek::placement_status::placed;
}

extern "C" void record_boot_data(uint32_t boot_data) { orvek::recorded_boot_data = boot_data; }

extern "C" uint32_t recorded_boot_data_address(void) { return orvek::recorded_boot_data; }

// Kept for callers other than the boot; nothing on the boot road calls these. They follow the
// rules of the steps they belong to: no initialised data holds an address, and they run only
// while the boot services are there.
#include "spare_helpers.h"

#include <string.h>

#include "char_classes.h"
#include "command_line.h"
#include "console.h"
#include "efi_calls.h"
#include "efi_rng.h"
#include "memory.h"
#include "rng_seed.h"

// ---- Option numbers -----------------------------------------------------------------------

int32_t parse_signed(const char *text, const char **end, uint32_t base) {
    // The negation is done unsigned, where it wraps instead of overflowing: "-2147483648" gives 0u
    // - 0x80000000 = 0x80000000, which is INT32_MIN.
    if (*text == '-')
        return static_cast<int32_t>(0u -
                                    static_cast<uint32_t>(parse_unsigned(text + 1, end, base)));
    return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned(text, end, base)));
}

int read_int_option(const char **cursor, int32_t *value) {
    // On this return neither the cursor nor *value has been touched.
    if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') return 0;
    const char *digits = *cursor;
    bool negative = *digits == '-';
    if (negative) ++digits;
    const char *end = digits;
    uint32_t magnitude = static_cast<uint32_t>(parse_unsigned(digits, &end, 0));
    *cursor = end;
    // This store comes before the digit test, so *value may be overwritten even when the result is
    // 0. A lone '-' has by then been stepped over too.
    if (value != nullptr) *value = static_cast<int32_t>(negative ? 0u - magnitude : magnitude);
    if (end == digits) return 0;
    if (*end == ',') {
        *cursor = end + 1;
        return 2;
    }
    // A leading '-' was consumed as the sign, so one found here follows the digits: "4-6" returns
    // 3 with the cursor on "-6".
    return *end == '-' ? 3 : 1;
}

// Capacity counts the slot for the count itself, so at most capacity - 1 numbers are stored. With
// capacity 8, "1,4-6" gives values {4, 1, 4, 5, 6}. The values array needs one element even when
// only counting, because values[0] is written on every path. The returned pointer is where reading
// stopped.
const char *read_int_list(const char *text, int32_t capacity, int32_t *values) {
    // With no capacity the values are only counted.
    const bool store = capacity != 0;
    int32_t count = 0;
    const char *cursor = text;
    for (;;) {
        if (store && count >= capacity - 1) break;
        int32_t first = 0;
        int kind = read_int_option(&cursor, &first);
        if (kind == 0) break;
        if (kind != 3) {
            if (store) values[count + 1] = first;
            ++count;
            if (kind == 1) break;
            continue;
        }
        ++cursor;  // the '-' of a range
        int32_t last = 0;
        kind = read_int_option(&cursor, &last);
        // A range with no end number or a descending one ends the list, and its first number is
        // not kept: "2,5-3" yields just 2.
        if (kind == 0 || last < first) break;
        if (!store) {
            // The width is taken in 64 bits because a range from INT32_MIN to INT32_MAX holds 2^32
            // numbers.
            int64_t total = int64_t(count) + (int64_t(last) - first + 1);
            count = total > INT32_MAX ? INT32_MAX : static_cast<int32_t>(total);
        } else {
            // A 64-bit counter lets the loop end when last is INT32_MAX; a 32-bit one would
            // overflow on the final increment.
            for (int64_t v = first; v <= last && count < capacity - 1; ++v)
                values[++count] = static_cast<int32_t>(v);
        }
        if (kind != 2) break;
    }
    values[0] = count;
    return cursor;
}

uint64_t parse_size_with_suffix(const char *text, const char **end) {
    const char *cursor = text;
    uint64_t value = parse_unsigned(text, &cursor, 0);
    uint32_t shift = 0;
    // clang-format off
    switch (*cursor) {
    case 'K': case 'k': shift = 10; break;
    case 'M': case 'm': shift = 20; break;
    case 'G': case 'g': shift = 30; break;
    case 'T': case 't': shift = 40; break;
    case 'P': case 'p': shift = 50; break;
    case 'E': case 'e': shift = 60; break;
    default: break;
    }
    // clang-format on
    if (shift != 0) {
        // "64K" becomes 64 << 10 = 65536. Bits shifted past bit 63 are dropped, so "16E" gives 0.
        value <<= shift;
        ++cursor;
    }
    if (end != nullptr) *end = cursor;
    return value;
}

int test_spare_efi_flag() { return spare_efi_flag == 0 ? 1 : 0; }

// ---- Memory -------------------------------------------------------------------------------

EFI_STATUS move_image(uint32_t *address, uint32_t image_size, uint32_t allocation_size,
                      uint32_t preferred_address, uint32_t alignment, uint32_t minimum) {
    if (!address || image_size == 0 || image_size > allocation_size) return EFI_INVALID_PARAMETER;

    uint32_t target = preferred_address;
    // The exact address is tried first; alignment and minimum matter only to the fallback search,
    // which puts its choice in target.
    if (!efi::allocate_pages(AllocateAddress, EfiLoaderData, efi::pages_for(allocation_size),
                             preferred_address)
             .ok()) {
        EFI_STATUS status = allocate_first_fit(allocation_size, alignment, &target, minimum);
        if (efi::failed(status)) {
            log_stub_error("Failed to allocate usable memory for kernel.\n");
            // *address still names the old image here, so the caller can go on using it.
            return status;
        }
    }
    // The old range must still be allocated at this point: otherwise the firmware could hand out
    // an overlapping one, which memcpy does not allow. Bytes of the new range past image_size are
    // not initialised.
    memcpy(efi::pointer(target), efi::pointer(*address), image_size);
    *address = target;
    return EFI_SUCCESS;
}

// ---- Random bytes -------------------------------------------------------------------------

EFI_STATUS read_rng_bytes(uint32_t size, void *buffer) {
    EFI_RNG_PROTOCOL *rng = nullptr;
    EFI_STATUS status = efi::locate_protocol(EFI_RNG_PROTOCOL_GUID, &rng);
    if (status != EFI_SUCCESS) return status;
    return get_rng_on_cleared_stack(rng, nullptr, size, static_cast<uint8_t *>(buffer));
}

// ---- Image protection ---------------------------------------------------------------------

void protect_image_region(uint32_t base, uint32_t size, uint32_t code_size) {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL *memory = nullptr;
    if (efi::locate_protocol(EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &memory) != EFI_SUCCESS) return;

    UINT64 attributes = 0;
    // The attributes are read before anything changes, since they decide below which part still
    // needs adjusting.
    EFI_STATUS status = efi::get_memory_attributes(memory, base, size, &attributes);
    if (status != EFI_SUCCESS) {
        log_stub_warning("Failed to retrieve memory attributes for image region: 0x%lx\n",
                         static_cast<unsigned long>(status));
        return;
    }

    // Write permission goes first, and a failure returns, so the code part is not made executable
    // here while it may still be writable.
    status = efi::set_memory_attributes(memory, base, code_size, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        log_stub_warning("Failed to remap code region read-only\n");
        return;
    }

    // Either way the code ends read-only and executable and the data non-executable: a region
    // that is all non-executable only needs the code part opened, any other only the data
    // part closed.
    if (attributes & EFI_MEMORY_XP) {
        status = efi::clear_memory_attributes(memory, base, code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) log_stub_warning("Failed to remap code region executable\n");
    } else {
        // With base 0x100000, size 0x5000 and code_size 0x2000, this covers 0x3000 bytes from
        // 0x102000.
        status =
            efi::set_memory_attributes(memory, base + code_size, size - code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) log_stub_warning("Failed to remap data region non-executable\n");
    }
}

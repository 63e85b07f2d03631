// Seed material the stub gives up is zeroed before its memory goes back to the firmware, and a
// variable's bytes count only once the variable is deleted, so no seed is ever used twice.
#include "rng_seed.h"

#include <string.h>

#include "console.h"
#include "efi_calls.h"
#include "efi_rng.h"
#include "memory.h"
#include "orvek_guids.h"

namespace {

constexpr const CHAR16 *seed_variable = u"RandomSeed";

void retaining_warning(const void *earlier) {
    if (earlier) log_stub_warning("Retaining bootloader-supplied seed only");
}

// Stack the firmware's RNG call may use below its caller's frame.
constexpr uint32_t rng_call_stack_bytes = 4096;

// Zeroes the stack just below the caller's frame, where the next call's frames will lie.
__attribute__((noinline)) void clear_stack_below_caller() {
    uint8_t scratch[rng_call_stack_bytes];
    memset(scratch, 0, sizeof scratch);
    __asm__ volatile("" : : "r"(scratch) : "memory");  // the stores must stay
}

}  // namespace

// A TPM-backed RNG protocol has been seen to answer EFI_DEVICE_ERROR or EFI_SUCCESS depending
// only on stale bytes in the stack below its caller, which it reads without writing them: the
// same call failed or worked as earlier steps left the stack. Those bytes are cleared first, so
// that the seed does not depend on what ran before.
__attribute__((noinline)) EFI_STATUS get_rng_on_cleared_stack(EFI_RNG_PROTOCOL *rng,
                                                              const EFI_RNG_ALGORITHM *algorithm,
                                                              uint32_t size, uint8_t *buffer) {
    clear_stack_below_caller();
    return efi::get_rng(rng, algorithm, size, buffer);
}

EFI_STATUS publish_rng_seed() {
    EFI_RNG_PROTOCOL *rng = nullptr;
    const EFI_STATUS located = efi::locate_protocol(EFI_RNG_PROTOCOL_GUID, &rng);
    const bool have_rng = located == EFI_SUCCESS;

    // Only the size the query leaves behind matters: 0 when there is no variable.
    UINTN var_size = 0;
    efi::get_variable(seed_variable, ORVEK_EFI_RNG_SEED_GUID, nullptr, &var_size, nullptr);

    if (!have_rng && var_size == 0) return located;

    uint64_t planned = uint64_t(var_size) + (have_rng ? rng_protocol_seed_size : 0);

    auto *earlier = static_cast<rng_seed_record *>(find_config_table(ORVEK_EFI_RNG_SEED_GUID));
    uint32_t take_over = 0;
    if (earlier && earlier->seed_length <= rng_takeover_limit) {
        take_over = earlier->seed_length;
        planned += take_over;
    }

    // A size that does not fit is asked for as the largest one, which the firmware refuses.
    const uint64_t wanted = planned + sizeof(rng_seed_record);
    const UINTN size = wanted > 0xffffffffu ? UINTN(0xffffffffu) : UINTN(wanted);
    efi::result<void *> block = efi::allocate_pool(EfiACPIReclaimMemory, size);
    if (!block.ok()) {
        log_stub_warning("Failed to allocate memory for RNG seed.\n");
        retaining_warning(earlier);
        return block.status;
    }
    auto *record = static_cast<rng_seed_record *>(block.value);

    EFI_STATUS last = EFI_SUCCESS;
    uint32_t got = 0;
    if (have_rng) {
        last = get_rng_on_cleared_stack(rng, &EFI_RNG_ALGORITHM_RAW, rng_protocol_seed_size,
                                        record->seed_bytes);
        // Only a protocol without raw entropy is asked again; any other failure is final.
        if (last == EFI_UNSUPPORTED)
            last =
                get_rng_on_cleared_stack(rng, nullptr, rng_protocol_seed_size, record->seed_bytes);
        if (last == EFI_SUCCESS) got = rng_protocol_seed_size;
    }

    if (var_size != 0) {
        uint8_t *into = record->seed_bytes + got;
        UINTN read = var_size;
        last = efi::get_variable(seed_variable, ORVEK_EFI_RNG_SEED_GUID, nullptr, &read, into);
        if (last == EFI_SUCCESS)
            last = efi::set_variable(seed_variable, ORVEK_EFI_RNG_SEED_GUID, 0, 0, nullptr);
        // A variable that could not be deleted would be handed out again at the next boot.
        if (last == EFI_SUCCESS)
            got += read;
        else
            memset(into, 0, var_size);
    }

    if (got != 0) {
        // The earlier seed is only ever added to fresh bytes, never published again on its own.
        if (take_over != 0) {
            memcpy(record->seed_bytes + got, earlier->seed_bytes, take_over);
            got += take_over;
        }
        record->seed_length = got;

        last = efi::install_configuration_table(ORVEK_EFI_RNG_SEED_GUID, record);
        if (last == EFI_SUCCESS) {
            if (take_over != 0) {
                memset(earlier->seed_bytes, 0, take_over);
                efi::free_pool(earlier);
            }
            return EFI_SUCCESS;
        }
    }

    memset(record, 0, size);
    efi::free_pool(record);
    log_stub_warning("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    retaining_warning(earlier);
    return last;
}

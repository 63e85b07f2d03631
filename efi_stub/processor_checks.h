// The processor check of the stub's main sequence and the processor-mode record published for
// the kernel.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// Published under ORVEK_EFI_PROCESSOR_MODE_GUID and read by the kernel, so its layout is a
// format: four little-endian words. The hand-off words are written only just before the
// hand-off; until then they hold whatever the pool gave.
struct processor_mode_record {
    uint32_t psr_at_start;        // CPSR when the stub started
    uint32_t control_at_start;    // HSCTLR in HYP mode, else SCTLR, read with it
    uint32_t psr_at_handoff;      // CPSR just before the hand-off
    uint32_t control_at_handoff;  // HSCTLR or SCTLR by the CPSR mode at that moment
};
static_assert(sizeof(processor_mode_record) == 16, "processor_mode_record is 16 bytes");
static_assert(offsetof(processor_mode_record, psr_at_handoff) == 8, "record layout");
static_assert(offsetof(processor_mode_record, control_at_handoff) == 12, "record layout");

// The lowest ID_MMFR0 VMSA support value (bits [3:0], read as a signed field) that includes the
// Long-descriptor translation-table format.
constexpr int32_t vmsa_long_descriptor = 5;

// Reports the processor mode and MMU state, records them in a new processor_mode_record
// published for the kernel, and refuses a processor without the Long-descriptor format
// (EFI_UNSUPPORTED, with the table removed and the record freed). Otherwise EFI_SUCCESS, or the
// status of a failed AllocatePool or InstallConfigurationTable (nothing left behind).
EFI_STATUS check_processor_support();

// Writes the hand-off half of the record. Only after check_processor_support succeeded; uses no
// firmware service, so it is safe after the exit from boot services.
void record_handoff_processor_mode();

#pragma GCC visibility pop

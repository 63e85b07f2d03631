// Measured boot: data measured into the TPM as tagged events, and a copy of the firmware's
// event log handed to the kernel as a configuration table. All of it is optional for the
// boot: a firmware without a TPM is passed over silently.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"
#include "efi_tcg2.h"

#pragma GCC visibility push(hidden)

// What one kind of measured data is logged as.
struct measure_row {
    uint32_t pcr_index;
    uint32_t event_tag;           // TaggedEventID of the logged event
    uint32_t event_label_length;  // bytes of event_label logged, its NUL included
    char event_label[52];
};
static_assert(sizeof(measure_row) == 64, "a row is 64 bytes");

constexpr uint32_t measure_row_initrd = 0;
constexpr uint32_t measure_row_load_options = 1;
constexpr uint32_t measure_row_count = 2;
extern const measure_row measure_rows[measure_row_count];

// Bytes of an EV_EVENT_TAG event before its label: EFI_TCG2_EVENT header, then the tag and the
// label's length.
constexpr uint32_t tagged_event_header_size = 26;

// The copy of the firmware's event log, published for the kernel, which owns it from then on.
struct event_log_copy {
    uint32_t log_length;
    uint32_t final_events_length;  // bytes of final events when the copy was made
    uint8_t log_format;            // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 or _TCG_2
    uint8_t log_bytes[];
};
static_assert(offsetof(event_log_copy, final_events_length) == 4, "copy layout");
static_assert(offsetof(event_log_copy, log_format) == 8, "copy layout");
static_assert(offsetof(event_log_copy, log_bytes) == 9, "copy layout");
static_assert(sizeof(event_log_copy) == 12, "the block is log_length + 12 bytes");

// The stub's one way of measuring: has the firmware hash size bytes at data into the PCR of
// measure_rows[row] and log the row's tagged event, through TCG2 or else the
// confidential-computing protocol. EFI_UNSUPPORTED, silently, without either; other failures
// print a warning and return the status.
EFI_STATUS measure_tagged_data(const void *data, uint32_t size, uint32_t row);

// Publishes a copy of the firmware's event log, if there is one.
void find_tpm_event_log();

// Copies the log from start through the entry at last into a new event_log_copy and installs
// it. table is the final-events table or NULL. Addresses are used through their low word. A
// crypto-agile log whose header event runs past its own algorithm records or past the entry
// after it is not copied: the kernel gets no log rather than one nothing can be sized in.
void publish_event_log_copy(uint32_t format, uint64_t start, uint64_t last,
                            const EFI_TCG2_FINAL_EVENTS_TABLE *table);

// Size of the crypto-agile entry at event, sized against the header event that opens the log
// at log_start; 0 when it cannot be sized.
uint32_t agile_event_size(const uint8_t *log_start, const uint8_t *event);

#pragma GCC visibility pop

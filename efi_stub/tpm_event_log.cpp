// Everything read from the firmware's log is read bytewise: entries are packed and their
// fields fall at any alignment.
#include "tpm_event_log.h"

#include <string.h>

#include "console.h"
#include "efi_calls.h"
#include "memory.h"
#include "orvek_guids.h"

const measure_row measure_rows[measure_row_count] = {
    {9, 0x8f3b22ec, 13, "Orvek initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

uint32_t read32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

uint16_t read16(const uint8_t *p) {
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void write32(uint8_t *p, uint32_t v) { memcpy(p, &v, sizeof v); }

// A size that does not fit is asked for as the largest one, which the allocator refuses.
uint32_t saturating_add(uint32_t a, uint32_t b) { return a + b < a ? 0xffffffffu : a + b; }

const uint8_t *at(uint64_t address) {
    return static_cast<const uint8_t *>(efi::pointer(efi::low_word(address)));
}

constexpr uint8_t spec_id_signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                           'E', 'v', 'e', 'n', 't', '0', '3', 0};

// What the first entry of a crypto-agile log is.
enum class log_header {
    valid,       // a header event whose algorithm records lie inside its own data
    not_header,  // no header event, or one without algorithms
    malformed,   // a header event whose records run past its data
};

// Bytes of header-event data before its first algorithm record: signature, platform class,
// versions, uintn size and the number of algorithms.
constexpr uint32_t spec_id_data_before_records = 0x3c - sizeof(TCG_PCR_EVENT);

log_header read_log_header(const uint8_t *entry, uint32_t *algorithms) {
    *algorithms = 0;
    if (read32(entry + 0) != 0 || read32(entry + 4) != EV_NO_ACTION) return log_header::not_header;
    for (int i = 0; i < 20; i++)
        if (entry[8 + i] != 0) return log_header::not_header;
    if (memcmp(entry + 32, spec_id_signature, sizeof spec_id_signature) != 0)
        return log_header::not_header;
    const uint32_t count = read32(entry + 0x38);
    if (count == 0) return log_header::not_header;
    const uint32_t data_size = read32(entry + 28);
    if (data_size < spec_id_data_before_records ||
        count > (data_size - spec_id_data_before_records) / 4)
        return log_header::malformed;
    *algorithms = count;
    return log_header::valid;
}

// Number of algorithms of a valid log header event at entry, else 0.
uint32_t spec_id_algorithms(const uint8_t *entry) {
    uint32_t algorithms;
    return read_log_header(entry, &algorithms) == log_header::valid ? algorithms : 0;
}

// A header event that runs past its records, or past the entry after it, makes everything
// sized against it untrustworthy: such a log is handed on as no log at all.
bool malformed_agile_log(const uint8_t *log, uint32_t before_last) {
    uint32_t algorithms;
    if (read_log_header(log, &algorithms) == log_header::malformed) return true;
    if (algorithms == 0 || before_last == 0) return false;
    return uint64_t(sizeof(TCG_PCR_EVENT)) + read32(log + 28) > before_last;
}

// *absent: neither protocol exists, which is not a failure to report.
EFI_STATUS extend(const measure_row &r, const void *data, uint32_t size, bool *absent) {
    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
    UINT32 index = r.pcr_index;
    EFI_STATUS status = efi::locate_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2);
    if (status != EFI_SUCCESS || !tcg2) {
        tcg2 = nullptr;
        status = efi::locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc);
        if (status != EFI_SUCCESS || !cc) {
            *absent = true;
            return EFI_UNSUPPORTED;
        }
        status = efi::map_pcr_to_mr_index(cc, r.pcr_index, &index);
        if (status != EFI_SUCCESS) return status;
    }

    efi::result<void *> block = efi::allocate_pool(
        EfiLoaderData, saturating_add(tagged_event_header_size, r.event_label_length));
    if (!block.ok()) return block.status;
    uint8_t *event = static_cast<uint8_t *>(block.value);
    write32(event + 0, tagged_event_header_size + r.event_label_length);
    write32(event + 4, sizeof(EFI_TCG2_EVENT_HEADER));
    const uint16_t version = EFI_TCG2_EVENT_HEADER_VERSION;
    memcpy(event + 8, &version, sizeof version);
    write32(event + 10, index);
    write32(event + 14, EV_EVENT_TAG);
    write32(event + 18, r.event_tag);
    write32(event + 22, r.event_label_length);
    memcpy(event + tagged_event_header_size, r.event_label, r.event_label_length);

    if (tcg2)
        status =
            efi::hash_log_extend_event(tcg2, data, size, reinterpret_cast<EFI_TCG2_EVENT *>(event));
    else
        status =
            efi::hash_log_extend_event(cc, data, size, reinterpret_cast<EFI_CC_EVENT *>(event));
    efi::free_pool(event);
    return status;
}

}  // namespace

EFI_STATUS measure_tagged_data(const void *data, uint32_t size, uint32_t row) {
    bool absent = false;
    // Only the two rows exist; any other is the caller's mistake, reported like a failure.
    const EFI_STATUS status = row < measure_row_count
                                  ? extend(measure_rows[row], data, size, &absent)
                                  : EFI_INVALID_PARAMETER;
    if (status != EFI_SUCCESS && !absent)
        log_stub_warning("Failed to measure data for event %d: 0x%lx\n", int(row),
                         (unsigned long)status);
    return status;
}

uint32_t agile_event_size(const uint8_t *log_start, const uint8_t *event) {
    const uint32_t algorithms = spec_id_algorithms(log_start);
    if (algorithms == 0) return 0;
    const uint32_t count = read32(event + 8);
    if (count != algorithms) return 0;
    const uint8_t *records = log_start + 0x3c;
    const uint8_t *p = event + sizeof(TCG_PCR_EVENT2_HEADER);
    for (uint32_t d = 0; d < count; d++) {
        const uint16_t id = read16(p);
        uint32_t k = 0;
        while (k < algorithms && read16(records + 4 * k) != id) k++;
        if (k == algorithms) return 0;
        p += 2 + read16(records + 4 * k + 2);
    }
    const uint32_t event_size = read32(p);
    if (read32(event + 4) == 0 && event_size == 0) return 0;
    const uint64_t size = uint64_t(p - event) + 4 + event_size;
    return size > UINT32_MAX ? 0 : uint32_t(size);  // a size that wraps sizes nothing
}

void publish_event_log_copy(uint32_t format, uint64_t start, uint64_t last,
                            const EFI_TCG2_FINAL_EVENTS_TABLE *table) {
    const uint8_t *log = at(start);
    const bool agile = format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    const uint32_t before_last =
        efi::low_word(last) != 0 ? efi::low_word(last) - efi::low_word(start) : 0;
    if (agile && malformed_agile_log(log, before_last)) return;

    uint32_t log_length = 0;
    if (efi::low_word(last) != 0) {
        const uint8_t *entry = at(last);
        if (!agile)
            log_length = saturating_add(before_last,
                                        saturating_add(sizeof(TCG_PCR_EVENT), read32(entry + 28)));
        else
            log_length = saturating_add(before_last, agile_event_size(log, entry));  // 0: left out
    }

    efi::result<void *> block = efi::allocate_pool(
        EfiACPIReclaimMemory, saturating_add(log_length, sizeof(event_log_copy)));
    if (!block.ok()) {
        log_stub_error("Unable to allocate memory for event log\n");
        return;
    }

    uint32_t final_events_length = 0;
    if (table && table->NumberOfEvents != 0) {
        const uint8_t *entry = table->Event;
        for (uint32_t n = uint32_t(table->NumberOfEvents); n != 0; n--) {
            const uint32_t size = agile_event_size(log, entry);
            if (size == 0) break;  // nothing after an entry that does not size can be found
            final_events_length += size;
            entry += size;
        }
    }

    auto *copy = static_cast<event_log_copy *>(block.value);
    memset(copy, 0, log_length + sizeof(event_log_copy));
    copy->log_length = log_length;
    copy->final_events_length = final_events_length;
    copy->log_format = uint8_t(format);
    memcpy(copy->log_bytes, log, log_length);

    if (efi::failed(efi::install_configuration_table(ORVEK_EFI_EVENT_LOG_COPY_GUID, copy)))
        efi::free_pool(copy);
}

void find_tpm_event_log() {
    EFI_PHYSICAL_ADDRESS start = 0, last = 0;
    BOOLEAN truncated = 0;  // not looked at: a truncated log is still the log
    uint32_t format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    const EFI_TCG2_FINAL_EVENTS_TABLE *table = nullptr;

    EFI_TCG2_PROTOCOL *tcg2 = nullptr;
    if (efi::locate_protocol(EFI_TCG2_PROTOCOL_GUID, &tcg2) == EFI_SUCCESS && tcg2) {
        EFI_STATUS status =
            efi::get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated);
        if (status == EFI_SUCCESS && start != 0) {
            table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
                find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
        } else {
            start = last = 0;
            status = efi::get_event_log(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &start, &last,
                                        &truncated);
            if (status != EFI_SUCCESS) return;
            format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
        }
    } else {
        EFI_CC_MEASUREMENT_PROTOCOL *cc = nullptr;
        if (efi::locate_protocol(EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc) != EFI_SUCCESS || !cc)
            return;
        const EFI_STATUS status =
            efi::get_event_log(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &start, &last, &truncated);
        table = static_cast<const EFI_CC_FINAL_EVENTS_TABLE *>(
            find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID));
        if (status != EFI_SUCCESS) return;
    }

    if (efi::low_word(start) == 0) return;  // no log
    publish_event_log_copy(format, start, last, table);
}

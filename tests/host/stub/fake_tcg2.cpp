// The fake measured-boot protocols; see fake_tcg2.h.
#include "fake_tcg2.h"

#include "orvek_guids.h"

namespace fake {

namespace {
uint32_t address(const void *p) { return uint32_t(uintptr_t(p)); }
// Reads bytes singly, so p needs no alignment. The top byte is widened to unsigned before the
// shift, since 0x80 << 24 does not fit an int. Bytes 78 56 34 12 give 0x12345678.
uint32_t get32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
}  // namespace

// A word that would run past the end reads as 0, which looks the same as a stored 0; check
// event.size() where the difference matters.
uint32_t extended_event::word(size_t offset) const {
    return offset + 4 <= event.size() ? get32(event.data() + offset) : 0;
}

// The null entries are calls this fake does not provide. Both faces point back at this object, so
// the two interfaces share one set of answers and records.
fake_tpm::fake_tpm()
    : tcg2{{nullptr, &fake_tpm::tcg2_get_event_log, &fake_tpm::tcg2_hash, nullptr, nullptr, nullptr,
            nullptr},
           this},
      cc{{nullptr, &fake_tpm::cc_get_event_log, &fake_tpm::cc_hash, &fake_tpm::map_pcr}, this} {}

// The protocol gets a handle of its own, so installing both interfaces puts them on separate
// handles.
void fake_tpm::install_tcg2(fake_firmware &fw) {
    fw.add_protocol(fw.add_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2.protocol);
}

void fake_tpm::install_cc(fake_firmware &fw) {
    fw.add_protocol(fw.add_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc.protocol);
}

// Serves both interfaces; self is used only for the call log, where it shows which one was called.
EFI_STATUS fake_tpm::get_log(void *self, UINT32 format, EFI_PHYSICAL_ADDRESS *start,
                             EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    if (fw.enter(svc::GetEventLog,
                 {address(self), format, address(start), address(last), address(truncated)},
                 &status))
        return status;
    // Any format other than 2 gets the tcg12 answer, unknown numbers included.
    const log_answer &log = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? agile : tcg12;
    // On failure the outputs are left untouched. That is the default, as a log_answer starts out
    // as EFI_NOT_FOUND.
    if (log.status == EFI_SUCCESS) {
        *start = log.start;
        *last = log.last;
        *truncated = 1;  // must not matter
    }
    return fw.finish(log.status);
}

EFI_STATUS fake_tpm::hash(void *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                          const uint8_t *event) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    if (fw.enter(svc::HashLogExtendEvent, {address(self), flags, data, length, address(event)},
                 &status))
        return status;
    // The event's first four bytes hold its total size, themselves included, so a size of 22
    // copies 22 bytes from the start. The record is made before hash_status is returned: a call
    // failed that way still appears in extended, while one stopped by enter does not. The measured
    // data is kept only as address and length.
    extended.push_back({flags, data, length, std::vector<uint8_t>(event, event + get32(event))});
    return fw.finish(hash_status);
}

EFI_STATUS fake_tpm::tcg2_get_event_log(EFI_TCG2_PROTOCOL *p, EFI_TCG2_EVENT_LOG_FORMAT f,
                                        EFI_PHYSICAL_ADDRESS *s, EFI_PHYSICAL_ADDRESS *l,
                                        BOOLEAN *t) {
    return from(p)->get_log(p, f, s, l, t);
}

EFI_STATUS fake_tpm::cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *p, EFI_CC_EVENT_LOG_FORMAT f,
                                      EFI_PHYSICAL_ADDRESS *s, EFI_PHYSICAL_ADDRESS *l,
                                      BOOLEAN *t) {
    return from(p)->get_log(p, f, s, l, t);
}

EFI_STATUS fake_tpm::tcg2_hash(EFI_TCG2_PROTOCOL *p, UINT64 f, EFI_PHYSICAL_ADDRESS d, UINT64 n,
                               EFI_TCG2_EVENT *e) {
    // Both event types can be passed on as bytes because hash interprets nothing beyond the
    // leading size.
    return from(p)->hash(p, f, d, n, reinterpret_cast<const uint8_t *>(e));
}

EFI_STATUS fake_tpm::cc_hash(EFI_CC_MEASUREMENT_PROTOCOL *p, UINT64 f, EFI_PHYSICAL_ADDRESS d,
                             UINT64 n, EFI_CC_EVENT *e) {
    return from(p)->hash(p, f, d, n, reinterpret_cast<const uint8_t *>(e));
}

// Every PCR gets the same mr_index, whatever its number; mapped shows which ones were asked for.
EFI_STATUS fake_tpm::map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *p, UINT32 pcr, EFI_CC_MR_INDEX *mr) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    if (fw.enter(svc::MapPcrToMrIndex, {address(p), pcr, address(mr)}, &status)) return status;
    from(p)->mapped.push_back(pcr);
    *mr = from(p)->mr_index;
    return fw.finish(EFI_SUCCESS);
}

}  // namespace fake

// Fake measured-boot protocols over the fake firmware: TCG2 and the confidential-computing
// measurement protocol (the same calls, plus MapPcrToMrIndex). Their calls go through
// fake_firmware::enter, so the call log, fail() and fail_global() reach them too.
//
// One fake_tpm carries both interfaces; a test installs whichever the firmware is to have.
// Every HashLogExtendEvent is kept, with the event's bytes copied while the caller still owns
// them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "efi.h"
#include "efi_tcg2.h"
#include "fake_firmware.h"

namespace fake {

namespace svc {
constexpr const char *GetEventLog = "GetEventLog";
constexpr const char *HashLogExtendEvent = "HashLogExtendEvent";
constexpr const char *MapPcrToMrIndex = "MapPcrToMrIndex";
}  // namespace svc

// What one HashLogExtendEvent was handed.
struct extended_event {
    uint64_t flags, data, length;
    std::vector<uint8_t> event;  // Size bytes from the event's start

    // The little-endian word at offset of the event (PCR index at 10, tag at 18, ...).
    uint32_t word(size_t offset) const;
};

// The log one format of the protocol hands out.
struct log_answer {
    EFI_STATUS status = EFI_NOT_FOUND;
    uint32_t start = 0, last = 0;
};

struct fake_tpm {
    // Each interface is the first member of a face that points back at its fake.
    struct tcg2_face {
        EFI_TCG2_PROTOCOL protocol;
        fake_tpm *owner;
    } tcg2;
    struct cc_face {
        EFI_CC_MEASUREMENT_PROTOCOL protocol;
        fake_tpm *owner;
    } cc;

    log_answer agile, tcg12;  // format 2 and format 1
    EFI_STATUS hash_status = EFI_SUCCESS;
    UINT32 mr_index = 3;
    std::vector<extended_event> extended;
    std::vector<uint32_t> mapped;  // PCRs asked to be mapped

    fake_tpm();
    fake_tpm(const fake_tpm &) = delete;
    fake_tpm &operator=(const fake_tpm &) = delete;

    // A new handle with the protocol.
    void install_tcg2(fake_firmware &fw);
    void install_cc(fake_firmware &fw);

private:
    static fake_tpm *from(EFI_TCG2_PROTOCOL *p) { return reinterpret_cast<tcg2_face *>(p)->owner; }
    static fake_tpm *from(EFI_CC_MEASUREMENT_PROTOCOL *p) {
        return reinterpret_cast<cc_face *>(p)->owner;
    }
    EFI_STATUS get_log(void *self, UINT32 format, EFI_PHYSICAL_ADDRESS *start,
                       EFI_PHYSICAL_ADDRESS *last, BOOLEAN *truncated);
    EFI_STATUS hash(void *self, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length,
                    const uint8_t *event);

    static EFI_STATUS tcg2_get_event_log(EFI_TCG2_PROTOCOL *p, EFI_TCG2_EVENT_LOG_FORMAT f,
                                         EFI_PHYSICAL_ADDRESS *s, EFI_PHYSICAL_ADDRESS *l,
                                         BOOLEAN *t);
    static EFI_STATUS cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *p, EFI_CC_EVENT_LOG_FORMAT f,
                                       EFI_PHYSICAL_ADDRESS *s, EFI_PHYSICAL_ADDRESS *l,
                                       BOOLEAN *t);
    static EFI_STATUS tcg2_hash(EFI_TCG2_PROTOCOL *p, UINT64 f, EFI_PHYSICAL_ADDRESS d, UINT64 n,
                                EFI_TCG2_EVENT *e);
    static EFI_STATUS cc_hash(EFI_CC_MEASUREMENT_PROTOCOL *p, UINT64 f, EFI_PHYSICAL_ADDRESS d,
                              UINT64 n, EFI_CC_EVENT *e);
    static EFI_STATUS map_pcr(EFI_CC_MEASUREMENT_PROTOCOL *p, UINT32 pcr, EFI_CC_MR_INDEX *mr);
};

}  // namespace fake

// Stand-ins for the boot core's entry points, for the stub's host tests. The
// hand-off never returns on the target; here it records its arguments and jumps back to the
// test that armed it.
#pragma once

#include <setjmp.h>
#include <stdint.h>

#include <vector>

#include "efi.h"
#include "../../../image/image_constants.h"

// The image's end mark (fake_boot_core.cpp): DATA_END_MARK unless a test cuts the file short.
extern "C" uint32_t data_end_mark;

namespace fake {

struct handoff {
    bool entered = false;
    uint32_t kernel_dest = 0;
    uint32_t tree = 0;
    uint32_t tree_size = 0;
    std::vector<uint8_t> tree_bytes;  // copied at the hand-off, tree_size of them
};

// Where uefi_handoff_entry jumps to; set with setjmp by the test (see run_until_handoff).
extern jmp_buf *handoff_return;
extern handoff last_handoff;
extern unsigned load_offset_calls;

// The boot core's pre-exit dictionary check: its answer, and what it was last asked.
struct dictionary_check_record {
    bool fits = true;
    unsigned calls = 0;
    uint32_t kernel_dest = 0;
    uint32_t map_size = 0;
    uint32_t descriptor_size = 0;
    uint32_t later_bytes = 0;
};
extern dictionary_check_record dictionary_check;

// What check_payload_framing reports (0: sound), and how often it was asked.
extern int payload_framing;
extern unsigned payload_framing_checks;

// Runs body; returns true when it ended in the hand-off (body's own return value is lost then),
// false when it returned normally with *status set.
template <typename callable>
bool run_until_handoff(callable body, EFI_STATUS *status) {
    jmp_buf here;
    last_handoff = handoff{};
    handoff_return = &here;
    if (setjmp(here) != 0) {
        handoff_return = nullptr;
        return true;
    }
    *status = body();
    handoff_return = nullptr;
    return false;
}

}  // namespace fake

/*
 * Answers the stub's calls with values a test sets beforehand and records the arguments in globals
 * it reads afterwards. Between runs, run_until_handoff resets only last_handoff, so counters and
 * chosen answers carry over until a test resets them. A hand-off ends the run by jumping into that
 * function's live frame.
 */
#include "fake_boot_core.h"

#include <stdio.h>
#include <stdlib.h>

#include "boot_core_calls.h"

namespace fake {
jmp_buf *handoff_return = nullptr;
handoff last_handoff;
unsigned load_offset_calls = 0;
dictionary_check_record dictionary_check;
int payload_framing = 0;
unsigned payload_framing_checks = 0;
}  // namespace fake

extern "C" int check_payload_framing() {
    fake::payload_framing_checks++;
    return fake::payload_framing;
}

extern "C" void apply_load_offset_for_stub() { fake::load_offset_calls++; }

// The word the link places last in the image's data; a test clears it to play a file cut short.
uint32_t data_end_mark = DATA_END_MARK;

extern "C" bool dictionary_fits_memory_map(const void *, uint32_t map_size,
                                           uint32_t descriptor_size, uint32_t kernel_dest,
                                           uint32_t later_bytes) {
    fake::dictionary_check.later_bytes = later_bytes;
    fake::dictionary_check.calls++;
    fake::dictionary_check.kernel_dest = kernel_dest;
    fake::dictionary_check.map_size = map_size;
    fake::dictionary_check.descriptor_size = descriptor_size;
    return fake::dictionary_check.fits;
}

extern "C" void uefi_handoff_entry(uint32_t kernel_dest, void *tree, uint32_t tree_size) {
    fake::last_handoff.entered = true;
    fake::last_handoff.kernel_dest = kernel_dest;
    // Keeps the low 32 bits, so a tree above 4 GiB on a 64-bit host records a shortened address.
    fake::last_handoff.tree = uint32_t(uintptr_t(tree));
    fake::last_handoff.tree_size = tree_size;
    const uint8_t *bytes = static_cast<const uint8_t *>(tree);
    // Above 2 MiB nothing is copied: tree_bytes stays empty though tree_size holds the full
    // figure.
    if (tree_size <= (2u << 20)) fake::last_handoff.tree_bytes.assign(bytes, bytes + tree_size);
    if (!fake::handoff_return) {
        fprintf(stderr, "fake boot core: hand-off with no test waiting for it\n");
        abort();
    }
    // Makes setjmp return 1, so run_until_handoff returns true and *status stays unwritten.
    longjmp(*fake::handoff_return, 1);
}

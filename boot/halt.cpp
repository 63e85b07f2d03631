// Fatal-error path of the boot core, and the hooks through which the libraries reach it.
// Everything here ends the boot: there is nobody to return an error to.
#include "boot_core.h"

#include <stddef.h>

namespace {

// A branch to itself, with the interrupt masks as they stand.
[[noreturn]] void stop_here() {
    for (;;) {
#if defined(__arm__)
        asm volatile("b .");
#else
        asm volatile("");  // keeps the loop from being assumed to end
#endif
    }
}

}  // namespace

extern "C" {

void emit_string(const char *text) {
    while (*text != '\0') {
        emit_char(*text++);
    }
}

void halt_with_message(const char *message) {
    emit_string("\n\n");
    emit_string(message);
    emit_string("\n\n -- System halted");
    stop_here();
}

void division_by_zero_trap(void) { halt_with_message("Attempting division by 0!"); }

void overflow_trap(uint32_t, uint32_t, uint32_t) { halt_with_message("detected buffer overflow"); }

#if !defined(ORVEK_HOST_TEST)
// The hosted test programs keep their own C library; in the image these are the only versions.

// libgcc's division routines call these on a zero divisor; its own versions are weak and return.
__attribute__((noreturn)) void __aeabi_idiv0(void) { division_by_zero_trap(); }

__attribute__((noreturn)) void __aeabi_ldiv0(void) { division_by_zero_trap(); }

// Debian's armel libfdt is built with the stack protector. The guard must hold its value before
// any code runs, so it is a constant in the image's data, never computed at start-up.
uintptr_t __stack_chk_guard = 0x000a0dffu;

__attribute__((noreturn)) void __stack_chk_fail(void) { overflow_trap(0, 0, 0); }

// liblzma falls back on the C library allocator when it is given no lzma_allocator. The image
// always gives one and links no general allocator, so reaching these is a bug to show loudly.
__attribute__((noreturn)) void *malloc(size_t) {
    halt_with_message("liblzma tried the C library allocator");
}

__attribute__((noreturn)) void *calloc(size_t, size_t) {
    halt_with_message("liblzma tried the C library allocator");
}

__attribute__((noreturn)) void *realloc(void *, size_t) {
    halt_with_message("liblzma tried the C library allocator");
}

__attribute__((noreturn)) void free(void *) {
    halt_with_message("liblzma tried the C library allocator");
}
#endif

}  // extern "C"

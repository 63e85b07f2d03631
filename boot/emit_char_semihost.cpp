// emit_char for test images: each character goes to the debug agent (QEMU's -semihosting) through
// the ARM semihosting call SYS_WRITEC. Without a debug agent the SVC would be taken as an
// exception, so shipped images use emit_char.cpp instead.
#include "boot_core.h"

extern "C" void emit_char(char c) {
    register uint32_t operation asm("r0") = 0x03;  // SYS_WRITEC: r1 points to the character
    register const char *argument asm("r1") = &c;
    // The agent intercepts the call, so no exception is taken in practice; lr is named anyway in
    // case one is, since an SVC taken in supervisor mode overwrites it.
    asm volatile("svc 0x123456" : "+r"(operation) : "r"(argument) : "memory", "lr");
}

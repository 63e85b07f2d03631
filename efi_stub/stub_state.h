// The stub's globals shared between its steps: the firmware's system table, the console's log
// level and the processor-mode record. They live in initialised data (never in .bss, which lies
// outside the loaded file), and are declared hidden so that every access is relative to the
// code: the stub runs before anything adjusts the GOT.
#pragma once

#include <stdint.h>

#include "efi.h"

struct processor_mode_record;

#pragma GCC visibility push(hidden)

// The firmware's EFI_SYSTEM_TABLE; NULL until the entry stores its argument. Every boot-service,
// runtime-service, console and configuration-table access goes through it.
extern EFI_SYSTEM_TABLE *uefi_system_table;

// Messages whose level is at or above this are not printed. The options lower it to 4 ("quiet")
// or raise it to 10 (debug); only the console reads it.
constexpr int32_t default_stub_log_level = 7;
extern int32_t stub_log_level;

// The processor-mode record published for the kernel; NULL until the processor check has
// allocated it.
extern processor_mode_record *processor_mode_ptr;

#pragma GCC visibility pop

// The stub's globals; see stub_state.h. Explicitly in .data: the zero-initialised ones would
// otherwise land in .bss, which lies beyond the file the firmware loads.
#include "stub_state.h"

#define STUB_DATA __attribute__((section(".data.stub_state")))

EFI_SYSTEM_TABLE *uefi_system_table STUB_DATA = nullptr;
int32_t stub_log_level STUB_DATA = default_stub_log_level;
processor_mode_record *processor_mode_ptr STUB_DATA = nullptr;

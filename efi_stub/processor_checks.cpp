// The kernel this image carries uses the Long-descriptor translation tables, so a processor
// without them is refused before anything else is prepared. The record tells the kernel the
// processor state in which the firmware started the stub and the one it hands over in.
#include "processor_checks.h"

#include "console.h"
#include "cpu_registers.h"
#include "efi_calls.h"
#include "stub_state.h"

namespace {

bool is_hyp(uint32_t psr) { return (psr & psr_mode_mask) == psr_mode_hyp; }

// HSCTLR is undefined outside HYP mode, so the mode picks the register before it is read.
uint32_t read_control(uint32_t psr) { return is_hyp(psr) ? read_hsctlr() : read_sctlr(); }

// Bits [3:0] of ID_MMFR0 as a signed 4-bit number: the raw values 8 to 15 are -8 to -1.
int32_t vmsa_support(uint32_t mmfr0) { return int32_t(mmfr0 << 28) >> 28; }

}  // namespace

EFI_STATUS check_processor_support() {
    const uint32_t psr = read_cpsr();
    const uint32_t control = read_control(psr);
    log_stub_message(LEVEL_INFO "Entering in %s mode with MMU %sabled\n",
                     is_hyp(psr) ? "HYP" : "SVC", (control & control_mmu_enable) ? "en" : "dis");

    efi::result<void *> pool = efi::allocate_pool(EfiLoaderData, sizeof(processor_mode_record));
    if (!pool.ok()) {
        log_stub_error("allocate_pool() failed\n");
        return pool.status;
    }
    processor_mode_record *record = static_cast<processor_mode_record *>(pool.value);
    processor_mode_ptr = record;
    record->psr_at_start = psr;
    record->control_at_start = control;

    EFI_STATUS status = efi::install_configuration_table(ORVEK_EFI_PROCESSOR_MODE_GUID, record);
    if (status != EFI_SUCCESS) {
        log_stub_error("install_configuration_table() failed\n");
        efi::free_pool(record);
        processor_mode_ptr = nullptr;
        return status;
    }

    if (vmsa_support(read_id_mmfr0()) < vmsa_long_descriptor) {
        log_stub_error("This LPAE kernel is not supported by your CPU\n");
        efi::install_configuration_table(ORVEK_EFI_PROCESSOR_MODE_GUID, nullptr);
        efi::free_pool(record);
        processor_mode_ptr = nullptr;
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

void record_handoff_processor_mode() {
    const uint32_t psr = read_cpsr();
    processor_mode_ptr->psr_at_handoff = psr;
    processor_mode_ptr->control_at_handoff = read_control(psr);
}

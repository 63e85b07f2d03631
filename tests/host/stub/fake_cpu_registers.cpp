// Host stand-ins for the processor registers of cpu_registers.h; see fake_cpu_registers.h.
#include "fake_cpu_registers.h"

#include "cpu_registers.h"

namespace fake_cpu {

register_values registers;
read_counts reads;

// The assigned temporaries carry the default member values of the header, so cpsr is back at
// 0x600001d3 and the counts are 0.
void reset() {
    registers = register_values();
    reads = read_counts();
}

}  // namespace fake_cpu

uint32_t read_cpsr() {
    fake_cpu::reads.cpsr++;
    return fake_cpu::registers.cpsr;
}

uint32_t read_sctlr() {
    fake_cpu::reads.sctlr++;
    return fake_cpu::registers.sctlr;
}

uint32_t read_hsctlr() {
    fake_cpu::reads.hsctlr++;
    // Counted but not refused: the caller still gets the value. The default CPSR is SVC mode, so a
    // read counts here.
    if ((fake_cpu::registers.cpsr & psr_mode_mask) != psr_mode_hyp)
        fake_cpu::reads.hsctlr_outside_hyp++;
    return fake_cpu::registers.hsctlr;
}

uint32_t read_id_mmfr0() {
    fake_cpu::reads.id_mmfr0++;
    return fake_cpu::registers.id_mmfr0;
}

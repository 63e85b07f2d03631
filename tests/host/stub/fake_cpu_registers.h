// Host stand-ins for the processor registers of cpu_registers.h: tests set the values the stub
// reads and see which registers it read.
#pragma once

#include <stdint.h>

namespace fake_cpu {

struct register_values {
    uint32_t cpsr = 0x600001d3;  // SVC mode, IRQ and FIQ masked
    uint32_t sctlr = 0x00c50078;
    uint32_t hsctlr = 0x30c50838;
    uint32_t id_mmfr0 = 0x10101105;  // VMSA support 5: Long-descriptor format
};

extern register_values registers;

struct read_counts {
    unsigned cpsr = 0, sctlr = 0, hsctlr = 0, id_mmfr0 = 0;
    // HSCTLR read while the CPSR mode was not HYP: undefined on real hardware.
    unsigned hsctlr_outside_hyp = 0;
};

extern read_counts reads;

// Default registers, no reads.
void reset();

}  // namespace fake_cpu

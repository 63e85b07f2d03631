// The processor registers of cpu_registers.h, for the target. The host build compiles this file
// to nothing and links a fake instead.
#include "cpu_registers.h"

#include "arm_cp15.h"

#if defined(__arm__)

uint32_t read_cpsr() {
    uint32_t value;
    asm volatile("mrs %0, cpsr" : "=r"(value));
    return value;
}

uint32_t read_sctlr() {
    uint32_t value;
    asm volatile("mrc " CP15_ASM(SCTLR(%0)) : "=r"(value));
    return value;
}

uint32_t read_hsctlr() {
    uint32_t value;
    asm volatile("mrc " CP15_ASM(HSCTLR(%0)) : "=r"(value));
    return value;
}

uint32_t read_id_mmfr0() {
    uint32_t value;
    asm volatile("mrc " CP15_ASM(ID_MMFR0(%0)) : "=r"(value));
    return value;
}

#endif

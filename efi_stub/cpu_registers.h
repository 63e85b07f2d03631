// The processor registers the stub reads. On the target each is one instruction
// (cpu_registers_arm.cpp); the host tests link a fake that they set.
#pragma once

#include <stdint.h>

#include "arm_cp15.h"
#include "arm_psr.h"

#pragma GCC visibility push(hidden)

constexpr uint32_t psr_mode_mask = PSR_MODE_MASK;
constexpr uint32_t psr_mode_hyp = PSR_MODE_HYP;
constexpr uint32_t control_mmu_enable = SCTLR_M;  // the same bit in HSCTLR

uint32_t read_cpsr();
uint32_t read_sctlr();
// Only in HYP mode: the register is undefined from any other mode.
uint32_t read_hsctlr();
uint32_t read_id_mmfr0();

#pragma GCC visibility pop

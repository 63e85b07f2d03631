// Fields of the A32 program-status registers (CPSR, SPSR) that the start-up code, the HYP stub,
// the UEFI hand-off, the stub's processor checks and the QEMU tests test or set.
#pragma once

#define PSR_MODE_MASK 0x1f
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_F 0x40                    // FIQ masked
#define PSR_I 0x80                    // IRQ masked
#define PSR_A 0x100                   // asynchronous aborts masked

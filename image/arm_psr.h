// Fields of the A32 program-status registers (CPSR, SPSR) that the start-up code, the HYP stub,
// the UEFI hand-off, the dictionary placement and the stub's processor checks test or set, and
// the switch from HYP to supervisor mode that start-up and hand-off share.
#pragma once

#define PSR_MODE_MASK 0x1f
#define PSR_MODE_SVC 0x13
#define PSR_MODE_HYP 0x1a
#define PSR_F 0x40   // FIQ masked
#define PSR_I 0x80   // IRQ masked
#define PSR_A 0x100  // asynchronous aborts masked

#ifdef __ASSEMBLER__
// svc_masked_psr out: \out = the CPSR with the mode field set to supervisor mode and IRQ and FIQ
// masked, every other field as it is.
.macro svc_masked_psr out
    mrs     \out, cpsr
    bic     \out, \out, #PSR_MODE_MASK
    orr     \out, \out, #(PSR_I | PSR_F | PSR_MODE_SVC)
.endm

// hyp_eret_to_svc psr, tmp, target: leaves HYP mode for supervisor mode at \target, through an
// exception return with \psr (from svc_masked_psr) and asynchronous aborts masked as well. Only
// in HYP mode; the caller enables the virtualization extensions (.arch_extension virt).
// \psr and \tmp clobbered; does not return.
.macro hyp_eret_to_svc psr, tmp, target
    orr     \psr, \psr, #PSR_A
    msr     spsr_cxsf, \psr             // SPSR_hyp: in HYP mode the banked form is undefined
    adr     \tmp, \target
    msr     elr_hyp, \tmp
    eret
.endm
#endif

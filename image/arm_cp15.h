// The coprocessor-15 registers and operations the boot core and the stub use, by name, and the
// bits of them that the code sets or tests. Every .S of the boot core writes the names
// (`mrc SCTLR(r0)`, `mcrne TLBIALL(r0)`); C++ inline assembly writes them through CP15_ASM
// (`asm("mrc " CP15_ASM(SCTLR(%0)) : "=r"(v))`). The CPU emulator tests (tests/cpu) decode the
// same encodings by their own table, so a wrong encoding here shows there.
#pragma once

// ---- Encodings: coprocessor, opc1, Rt, CRn, CRm, opc2 ----------------------------------------

// Identification.
#define MIDR(rt) p15, 0, rt, c0, c0, 0
#define CTR(rt) p15, 0, rt, c0, c0, 1  // cores without one read MIDR here
#define MPIDR(rt) p15, 0, rt, c0, c0, 5
#define ID_PFR1(rt) p15, 0, rt, c0, c1, 1
#define ID_MMFR0(rt) p15, 0, rt, c0, c1, 4
#define ID_MMFR1(rt) p15, 0, rt, c0, c1, 5

// System control and the short-descriptor translation.
#define SCTLR(rt) p15, 0, rt, c1, c0, 0
#define TTBR0(rt) p15, 0, rt, c2, c0, 0
#define TTBCR(rt) p15, 0, rt, c2, c0, 2
#define DACR(rt) p15, 0, rt, c3, c0, 0

// The protection-unit cores (ARM740T, ARM940T, ARM946E-S) give c2, c3, c5 and c6 other meanings.
#define PU_CACHEABLE_D(rt) p15, 0, rt, c2, c0, 0
#define PU_CACHEABLE_I(rt) p15, 0, rt, c2, c0, 1
#define PU_BUFFERABLE(rt) p15, 0, rt, c3, c0, 0
#define PU_ACCESS_D(rt) p15, 0, rt, c5, c0, 0
#define PU_ACCESS_I(rt) p15, 0, rt, c5, c0, 1
#define PU_REGION_7_D(rt) p15, 0, rt, c6, c7, 0
#define PU_REGION_7_I(rt) p15, 0, rt, c6, c7, 1

// Cache, TLB and barrier operations; the value written is ignored unless noted.
#define FLUSH_CACHE_V3(rt) p15, 0, rt, c7, c0, 0  // the v3-style unified cache
#define ICIALLU(rt) p15, 0, rt, c7, c5, 0         // invalidate the instruction cache
#define CP15ISB(rt) p15, 0, rt, c7, c5, 4
#define BPIALL(rt) p15, 0, rt, c7, c5, 6
#define INVALIDATE_D(rt) p15, 0, rt, c7, c6, 0         // whole data cache, pre-ARMv7
#define INVALIDATE_ID(rt) p15, 0, rt, c7, c7, 0        // both caches, pre-ARMv7
#define CP15DSB(rt) p15, 0, rt, c7, c10, 4             // "drain the write buffer" before ARMv6
#define CLEAN_INVALIDATE_D(rt) p15, 0, rt, c7, c14, 0  // whole data cache, pre-ARMv7
#define DCCIMVAC(rt) p15, 0, rt, c7, c14, 1            // one line, by address (written)
#define CLEAN_INVALIDATE_D_INDEX(rt) p15, 0, rt, c7, c14, 2  // ARM940T: segment and index (written)
#define TEST_CLEAN_INVALIDATE_D(rt) p15, 0, rt, c7, c14, 3   // ARMv5TEJ: read into APSR_nzcv
#define CLEAN_INVALIDATE_UNIFIED(rt) p15, 0, rt, c7, c15, 0  // ARMv6
#define TLBIALL(rt) p15, 0, rt, c8, c7, 0

// HYP mode (virtualization extensions); undefined from any other mode.
#define VPIDR(rt) p15, 4, rt, c0, c0, 0
#define VMPIDR(rt) p15, 4, rt, c0, c0, 5
#define HSCTLR(rt) p15, 4, rt, c1, c0, 0
#define HCR(rt) p15, 4, rt, c1, c1, 0
#define HDCR(rt) p15, 4, rt, c1, c1, 1
#define HCPTR(rt) p15, 4, rt, c1, c1, 2
#define HSTR(rt) p15, 4, rt, c1, c1, 3
#define HVBAR(rt) p15, 4, rt, c12, c0, 0
#define ICC_HSRE(rt) p15, 4, rt, c12, c9, 5
#define ICH_HCR(rt) p15, 4, rt, c12, c11, 0

#ifndef __ASSEMBLER__
// The operands of an encoding as a string, for inline assembly.
#define CP15_ASM(encoding) CP15_STRING(encoding)
#define CP15_STRING(...) #__VA_ARGS__
#endif

// ---- Bits -----------------------------------------------------------------------------------

// SCTLR. On the protection-unit cores M turns the protection unit on.
#define SCTLR_M 0x1         // MMU
#define SCTLR_A 0x2         // alignment checks
#define SCTLR_C 0x4         // data (or unified) cache
#define SCTLR_W 0x8         // write buffer, before ARMv7
#define SCTLR_P 0x10        // 26-bit exception handlers off: should be one
#define SCTLR_D 0x20        // 26-bit address checks off: should be one before ARMv6
#define SCTLR_CP15BEN 0x20  // ARMv7: the CP15 barrier operations enabled
#define SCTLR_ITD 0x80      // IT instruction restrictions
#define SCTLR_SED 0x100     // SETEND disabled
#define SCTLR_I 0x1000      // instruction cache
#define SCTLR_RR 0x4000     // round-robin cache replacement
#define SCTLR_WXN 0x80000
#define SCTLR_UWXN 0x100000
#define SCTLR_U 0x400000      // ARMv6 unaligned access model
#define SCTLR_TRE 0x10000000  // TEX remap

// HSCTLR.
#define HSCTLR_M 0x1          // HYP MMU
#define HSCTLR_C 0x4          // HYP data cache
#define HSCTLR_TE 0x40000000  // exceptions taken in Thumb state

// Other fields the boot tests.
#define TTBCR_N 0x7                        // TTBR0/TTBR1 split; 0: every address through TTBR0
#define TTBCR_PD0 0x10                     // no walks through TTBR0
#define TTBCR_EAE 0x80000000               // long descriptors
#define HDCR_HPMN 0x1f                     // performance counters left to the lower modes
#define ID_PFR1_GIC 0xf0000000             // GIC system-register interface
#define ID_MMFR0_VMSA 0xf                  // VMSA support
#define ID_MMFR1_L1_HARVARD_WHOLE 0xf0000  // whole-cache maintenance of a Harvard L1
#define ICC_HSRE_SRE 0x1                   // system-register access to the GIC
#define ICC_HSRE_ENABLE 0x8                // lower modes may set their own SRE

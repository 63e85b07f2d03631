// EFI_MEMORY_ATTRIBUTE_PROTOCOL: page permissions (EFI_MEMORY_RO, EFI_MEMORY_XP, EFI_MEMORY_RP).
#pragma once

#include "efi_base.h"

// Lets the stub look up the firmware's page-permission interface by GUID, then read, add or remove
// attribute bits over a range of memory. Set and clear are separate calls, so making writable
// pages read-only and executable takes one of each.
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID =
    efi_guid("f4560cf6-40ec-4b4a-a192-bf1d57d0b189");

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
    // All addresses, lengths and attributes are 64-bit; the ranges are whole pages.
    EFI_STATUS (*GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 *Attributes);
    // Adds the given bits and leaves the others as they were, so lifting a protection needs
    // ClearMemoryAttributes.
    EFI_STATUS (*SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                      EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                      UINT64 Attributes);
    EFI_STATUS (*ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL *This,
                                        EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                        UINT64 Attributes);
};
EFI_CHECK_SIZE(EFI_MEMORY_ATTRIBUTE_PROTOCOL, 12, 4);
EFI_CHECK_OFFSET(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes, 4);
EFI_CHECK_OFFSET(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes, 8);

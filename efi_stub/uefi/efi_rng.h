// EFI_RNG_PROTOCOL and the algorithm GUID the stub asks for.
#pragma once

#include "efi_base.h"

typedef EFI_GUID EFI_RNG_ALGORITHM;

constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = efi_guid("3152bca5-eade-433d-862e-c01cdc291f44");

// Raw entropy, without a deterministic generator in between.
constexpr EFI_RNG_ALGORITHM EFI_RNG_ALGORITHM_RAW =
    efi_guid("e43176d7-b6e8-4827-b784-7ffdc4b68561");

struct EFI_RNG_PROTOCOL {
    void *GetInfo;
    // RNGAlgorithm NULL: the protocol's default. EFI_UNSUPPORTED for an algorithm it lacks.
    EFI_STATUS (*GetRNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                         UINTN RNGValueLength, UINT8 *RNGValue);
};
EFI_CHECK_SIZE(EFI_RNG_PROTOCOL, 8, 4);
EFI_CHECK_OFFSET(EFI_RNG_PROTOCOL, GetRNG, 4);

// EFI_LOAD_FILE2_PROTOCOL: a provider that hands out a file (the initial RAM disk) by device path.
#pragma once

#include "efi_base.h"

struct EFI_DEVICE_PATH_PROTOCOL;

constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = efi_guid("4006c0c1-fcb3-403e-996d-4a6c8724e06d");

struct EFI_LOAD_FILE2_PROTOCOL {
    // Buffer NULL (or too small): EFI_BUFFER_TOO_SMALL with *BufferSize set to the file's size.
    // BootPolicy must be FALSE for Load File 2.
    EFI_STATUS (*LoadFile)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                           BOOLEAN BootPolicy, UINTN *BufferSize, void *Buffer);
};
EFI_CHECK_SIZE(EFI_LOAD_FILE2_PROTOCOL, 4, 4);

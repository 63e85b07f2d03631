// EFI_LOADED_IMAGE_PROTOCOL, found with HandleProtocol on the image handle.
#pragma once

#include "efi_base.h"

struct EFI_SYSTEM_TABLE;
struct EFI_DEVICE_PATH_PROTOCOL;

constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID =
    efi_guid("5b1b31a1-9562-11d2-8e3f-00a0c969723b");

struct EFI_LOADED_IMAGE_PROTOCOL {
    UINT32 Revision;
    EFI_HANDLE ParentHandle;
    EFI_SYSTEM_TABLE *SystemTable;
    EFI_HANDLE DeviceHandle;  // the device the image was loaded from
    EFI_DEVICE_PATH_PROTOCOL *FilePath;
    void *Reserved;
    UINT32 LoadOptionsSize;  // bytes, not characters
    void *LoadOptions;       // UCS-2 text, not necessarily NUL-terminated
    void *ImageBase;
    UINT64 ImageSize;  // 8-aligned: 4 bytes of padding before it
    EFI_MEMORY_TYPE ImageCodeType;
    EFI_MEMORY_TYPE ImageDataType;
    void *Unload;
};
EFI_CHECK_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 64, 8);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle, 4);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, 8);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 12);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 16);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 24);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 28);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 32);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 48);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, ImageDataType, 52);
EFI_CHECK_OFFSET(EFI_LOADED_IMAGE_PROTOCOL, Unload, 56);

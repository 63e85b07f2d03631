// Device paths: the generic node header, the nodes the stub builds or reads, and the protocol
// that turns a device-path text into a path.
#pragma once

#include "efi_base.h"

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = efi_guid("09576e91-6d3f-11d2-8e39-00a0c969723b");

// Header of every node; a path is a byte sequence of nodes closed by an end node. Nodes are
// not aligned, so Length is two bytes (little-endian) rather than a UINT16.
struct EFI_DEVICE_PATH_PROTOCOL {
    UINT8 Type;
    UINT8 SubType;
    UINT8 Length[2];
};
EFI_CHECK_SIZE(EFI_DEVICE_PATH_PROTOCOL, 4, 1);

constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

inline UINT16 device_path_node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
    return UINT16(node->Length[0] | node->Length[1] << 8);
}

// Vendor-defined media node (type 4, subtype 3): header and the vendor's GUID.
struct VENDOR_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 Guid[16];  // EFI_GUID bytes; nodes are unaligned
};
EFI_CHECK_SIZE(VENDOR_DEVICE_PATH, 20, 1);

// File-path media node (type 4, subtype 4): header, then a NUL-terminated UCS-2 path of
// Length - 4 bytes, not necessarily 2-byte aligned.
struct FILEPATH_DEVICE_PATH {
    EFI_DEVICE_PATH_PROTOCOL Header;
    UINT8 PathName[];
};
EFI_CHECK_SIZE(FILEPATH_DEVICE_PATH, 4, 1);

constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID =
    efi_guid("05c99a21-c70f-4ad2-8a5f-35df3343f51e");

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
    void *ConvertTextToDeviceNode;
    // A pool-allocated path, or NULL when the text is no device path.
    EFI_DEVICE_PATH_PROTOCOL *(*ConvertTextToDevicePath)(const CHAR16 *TextDevicePath);
};
EFI_CHECK_SIZE(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, 8, 4);
EFI_CHECK_OFFSET(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath, 4);

// EFI_SYSTEM_TABLE and its configuration table, with the firmware-defined table GUIDs.
#pragma once

#include "efi_base.h"
#include "efi_boot_services.h"
#include "efi_console.h"
#include "efi_runtime_services.h"

// "IBI SYST": low word 0x20494249, high word 0x54535953.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;

// VendorGuid decides what VendorTable points at, so match it before casting. Entries lie 20 bytes
// apart: entry 3 starts at byte 60.
struct EFI_CONFIGURATION_TABLE {
    EFI_GUID VendorGuid;
    void *VendorTable;
};
EFI_CHECK_SIZE(EFI_CONFIGURATION_TABLE, 20, 4);
EFI_CHECK_OFFSET(EFI_CONFIGURATION_TABLE, VendorTable, 16);

// The header takes 24 bytes and the twelve members after it 4 each, 24 + 48 = 72, so there is no
// padding with 32-bit pointers.
struct EFI_SYSTEM_TABLE {
    EFI_TABLE_HEADER Hdr;
    CHAR16 *FirmwareVendor;
    UINT32 FirmwareRevision;
    EFI_HANDLE ConsoleInHandle;
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;  // may be NULL on a headless system
    EFI_HANDLE ConsoleOutHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
    EFI_HANDLE StandardErrorHandle;
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
    EFI_RUNTIME_SERVICES *RuntimeServices;
    // Not to be called once ExitBootServices has succeeded; the console protocols above end with
    // it, while RuntimeServices stays usable.
    EFI_BOOT_SERVICES *BootServices;
    // Counts entries, not bytes, and bounds a walk of ConfigurationTable. Installing a table can
    // change both members, so read them again afterwards.
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
EFI_CHECK_SIZE(EFI_SYSTEM_TABLE, 72, 8);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, FirmwareVendor, 24);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, FirmwareRevision, 28);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConsoleInHandle, 32);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConIn, 36);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConsoleOutHandle, 40);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConOut, 44);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StandardErrorHandle, 48);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, StdErr, 52);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, RuntimeServices, 56);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, BootServices, 60);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, NumberOfTableEntries, 64);
EFI_CHECK_OFFSET(EFI_SYSTEM_TABLE, ConfigurationTable, 68);

// The firmware's flattened device tree, when it publishes one.
constexpr EFI_GUID EFI_DTB_TABLE_GUID = efi_guid("b1b621d5-f19c-41a5-830b-d9152c69aae0");

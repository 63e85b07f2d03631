// EFI_RUNTIME_SERVICES, the variable attributes and the runtime-properties table.
#pragma once

#include "efi_base.h"

constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

struct EFI_RUNTIME_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Time
    void *GetTime;
    void *SetTime;
    void *GetWakeupTime;
    void *SetWakeupTime;

    // Virtual memory: callable once, after ExitBootServices; the map holds only the
    // EFI_MEMORY_RUNTIME descriptors, DescriptorSize bytes apart.
    EFI_STATUS (*SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                       UINT32 DescriptorVersion, EFI_MEMORY_DESCRIPTOR *VirtualMap);
    void *ConvertPointer;

    // Variables. GetVariable answers EFI_BUFFER_TOO_SMALL with *DataSize set to the size
    // needed; Attributes may be NULL.
    EFI_STATUS (*GetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 *Attributes, UINTN *DataSize, void *Data);
    void *GetNextVariableName;
    // DataSize 0 (without EFI_VARIABLE_APPEND_WRITE) or Attributes 0 deletes the variable.
    EFI_STATUS (*SetVariable)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                              UINT32 Attributes, UINTN DataSize, void *Data);

    // Miscellaneous
    void *GetNextHighMonotonicCount;
    void *ResetSystem;

    // Capsules and variable information
    void *UpdateCapsule;
    void *QueryCapsuleCapabilities;
    void *QueryVariableInfo;
};
EFI_CHECK_SIZE(EFI_RUNTIME_SERVICES, 80, 8);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetTime, 24);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 40);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, GetVariable, 48);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, SetVariable, 56);
EFI_CHECK_OFFSET(EFI_RUNTIME_SERVICES, QueryVariableInfo, 76);

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
constexpr UINT32 EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x8;
constexpr UINT32 EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20;
constexpr UINT32 EFI_VARIABLE_APPEND_WRITE = 0x40;

// Vendor of the architectural variables ("SecureBoot", "SetupMode", ...).
constexpr EFI_GUID EFI_GLOBAL_VARIABLE = efi_guid("8be4df61-93ca-11d2-aa0d-00e098032b8c");

// Vendor of "MokSBStateRT", a volatile variable that a preceding boot loader may set.
constexpr EFI_GUID MOK_STATE_VENDOR_GUID = efi_guid("605dab50-e046-4300-abb6-3dd810dd8b23");

// Configuration table: which runtime services still work after ExitBootServices.
constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = efi_guid("eb66918a-7eef-402a-842e-931d21c38ae9");

struct EFI_RT_PROPERTIES_TABLE {
    UINT16 Version;
    UINT16 Length;
    UINT32 RuntimeServicesSupported;
};
EFI_CHECK_SIZE(EFI_RT_PROPERTIES_TABLE, 8, 4);
EFI_CHECK_OFFSET(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported, 4);

constexpr UINT16 EFI_RT_PROPERTIES_TABLE_VERSION = 1;
constexpr UINT32 EFI_RT_SUPPORTED_GET_TIME = 0x0001;
constexpr UINT32 EFI_RT_SUPPORTED_SET_TIME = 0x0002;
constexpr UINT32 EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
constexpr UINT32 EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
constexpr UINT32 EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr UINT32 EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
constexpr UINT32 EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
constexpr UINT32 EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3fff;

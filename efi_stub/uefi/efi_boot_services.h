// EFI_BOOT_SERVICES: every slot in firmware order. The services the stub calls have typed
// pointers; the others keep their slot as void *.
#pragma once

#include "efi_base.h"

// Gives the boot services table the exact memory layout that 32-bit firmware uses, so that a call
// through a member reaches the intended service. The enums and constants above the table are the
// argument values its services take. The wrappers in namespace efi reach the table through
// uefi_system_table->BootServices and call its typed slots. Member order is therefore part of the
// binary interface, and the size and offset checks at the end stop the build if a checked slot
// moves.
struct EFI_DEVICE_PATH_PROTOCOL;

// The fixed UINT32 base keeps the argument four bytes wide, even under an ABI that would pick a
// smaller enum. The type also decides how the input value of *Memory is read.
enum EFI_ALLOCATE_TYPE : UINT32 {
    AllocateAnyPages = 0,
    AllocateMaxAddress = 1,  // *Memory in: highest address the pages may reach
    AllocateAddress = 2,     // *Memory in: the exact start
    MaxAllocateType = 3,
};
EFI_CHECK_SIZE(EFI_ALLOCATE_TYPE, 4, 4);

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
    AllHandles = 0,
    ByRegisterNotify = 1,
    ByProtocol = 2,
};
EFI_CHECK_SIZE(EFI_LOCATE_SEARCH_TYPE, 4, 4);

enum EFI_TIMER_DELAY : UINT32 {
    TimerCancel = 0,
    TimerPeriodic = 1,
    TimerRelative = 2,
};
EFI_CHECK_SIZE(EFI_TIMER_DELAY, 4, 4);

// CreateEvent types and task priority levels.
constexpr UINT32 EVT_TIMER = 0x80000000;
constexpr UINT32 EVT_RUNTIME = 0x40000000;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200;
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201;
// Contains the EVT_RUNTIME and EVT_NOTIFY_SIGNAL bits, so test for the full value rather than for
// single bits.
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202;
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

typedef void (*EFI_EVENT_NOTIFY)(EFI_EVENT Event, void *Context);

// The text reads backwards in the number because the low byte, 0x42 or 'B', comes first in
// little-endian memory.
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"

struct EFI_BOOT_SERVICES {
    EFI_TABLE_HEADER Hdr;

    // Task priority
    void *RaiseTPL;
    void *RestoreTPL;

    // Memory
    EFI_STATUS (*AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                EFI_PHYSICAL_ADDRESS *Memory);
    EFI_STATUS (*FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
    // MapKey identifies this state of the map, and ExitBootServices needs it. An allocation made
    // after the call can change the map and make the key stale.
    EFI_STATUS (*GetMemoryMap)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
    EFI_STATUS (*AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void **Buffer);
    EFI_STATUS (*FreePool)(void *Buffer);

    // Events and timers
    EFI_STATUS (*CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                              void *NotifyContext, EFI_EVENT *Event);
    // TriggerTime is in 100 ns units, so 10,000,000 with TimerRelative fires once after one
    // second.
    EFI_STATUS (*SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
    EFI_STATUS (*WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
    void *SignalEvent;
    EFI_STATUS (*CloseEvent)(EFI_EVENT Event);
    void *CheckEvent;

    // Protocol handlers
    void *InstallProtocolInterface;
    void *ReinstallProtocolInterface;
    void *UninstallProtocolInterface;
    EFI_STATUS (*HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID *Protocol, void **Interface);
    // Must stay although nothing calls it: it fills offset 92, between HandleProtocol at 88 and
    // RegisterProtocolNotify at 96.
    void *Reserved;
    void *RegisterProtocolNotify;
    EFI_STATUS (*LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                               void *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
    // Advances the caller's *DevicePath, so pass a copy of the pointer if the start of the path is
    // still needed.
    EFI_STATUS (*LocateDevicePath)(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                   EFI_HANDLE *Device);
    EFI_STATUS (*InstallConfigurationTable)(const EFI_GUID *Guid, void *Table);

    // Images
    void *LoadImage;
    void *StartImage;
    void *Exit;
    void *UnloadImage;
    // After this succeeds, the other services in this table must no longer be called.
    EFI_STATUS (*ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

    // Miscellaneous
    void *GetNextMonotonicCount;
    EFI_STATUS (*Stall)(UINTN Microseconds);
    void *SetWatchdogTimer;

    // Driver support
    void *ConnectController;
    EFI_STATUS (*DisconnectController)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                       EFI_HANDLE ChildHandle);

    // Open and close protocol
    void *OpenProtocol;
    void *CloseProtocol;
    void *OpenProtocolInformation;

    // Library
    void *ProtocolsPerHandle;
    void *LocateHandleBuffer;
    EFI_STATUS (*LocateProtocol)(const EFI_GUID *Protocol, void *Registration, void **Interface);
    void *InstallMultipleProtocolInterfaces;
    void *UninstallMultipleProtocolInterfaces;

    // CRC
    void *CalculateCrc32;

    // Memory utilities
    void *CopyMem;
    void *SetMem;
    void *CreateEventEx;
};
// A 24-byte header plus 44 four-byte slots gives 200. Giving a void * slot a typed function
// pointer leaves this unchanged, since both are four bytes.
EFI_CHECK_SIZE(EFI_BOOT_SERVICES, 200, 8);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, RaiseTPL, 24);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, AllocatePages, 32);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, FreePages, 36);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, GetMemoryMap, 40);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, AllocatePool, 44);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, FreePool, 48);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CreateEvent, 52);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, SetTimer, 56);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, WaitForEvent, 60);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CloseEvent, 68);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, HandleProtocol, 88);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateHandle, 100);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateDevicePath, 104);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, InstallConfigurationTable, 108);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, ExitBootServices, 128);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, Stall, 136);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, DisconnectController, 148);
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, LocateProtocol, 172);
// The last slot: 196 plus 4 reaches the table's full 200 bytes, so there is no tail padding.
EFI_CHECK_OFFSET(EFI_BOOT_SERVICES, CreateEventEx, 196);

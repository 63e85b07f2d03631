// EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, EFI_FILE_PROTOCOL and EFI_FILE_INFO.
#pragma once

#include "efi_base.h"

struct EFI_FILE_PROTOCOL;

constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID =
    efi_guid("964e5b22-6459-11d2-8e39-00a0c969723b");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
    UINT64 Revision;
    EFI_STATUS (*OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root);
};
EFI_CHECK_SIZE(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, 16, 8);
EFI_CHECK_OFFSET(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8);

constexpr UINT64 EFI_FILE_MODE_READ = 0x1;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x2;
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL {
    UINT64 Revision;
    // OpenMode and Attributes are 64-bit: on ARM they skip r3 and go to the stack.
    EFI_STATUS (*Open)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                       const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
    EFI_STATUS (*Close)(EFI_FILE_PROTOCOL *This);
    void *Delete;
    // *BufferSize in: room; out: bytes read (0 at the end of the file).
    EFI_STATUS (*Read)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
    void *Write;
    void *GetPosition;
    void *SetPosition;
    // EFI_BUFFER_TOO_SMALL with *BufferSize set when the information does not fit.
    EFI_STATUS (*GetInfo)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                          UINTN *BufferSize, void *Buffer);
    void *SetInfo;
    void *Flush;
    // Revision 2 members
    void *OpenEx;
    void *ReadEx;
    void *WriteEx;
    void *FlushEx;
};
EFI_CHECK_SIZE(EFI_FILE_PROTOCOL, 64, 8);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Open, 8);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Close, 12);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, Read, 20);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, GetInfo, 36);
EFI_CHECK_OFFSET(EFI_FILE_PROTOCOL, FlushEx, 60);

constexpr EFI_GUID EFI_FILE_INFO_ID = efi_guid("09576e92-6d3f-11d2-8e39-00a0c969723b");

// The 80-byte fixed part; the NUL-terminated file name follows at FileName.
struct EFI_FILE_INFO {
    UINT64 Size;  // of the whole record, name included
    UINT64 FileSize;
    UINT64 PhysicalSize;
    EFI_TIME CreateTime;
    EFI_TIME LastAccessTime;
    EFI_TIME ModificationTime;
    UINT64 Attribute;
    CHAR16 FileName[];
};
EFI_CHECK_SIZE(EFI_FILE_INFO, 80, 8);
EFI_CHECK_OFFSET(EFI_FILE_INFO, FileSize, 8);
EFI_CHECK_OFFSET(EFI_FILE_INFO, PhysicalSize, 16);
EFI_CHECK_OFFSET(EFI_FILE_INFO, CreateTime, 24);
EFI_CHECK_OFFSET(EFI_FILE_INFO, LastAccessTime, 40);
EFI_CHECK_OFFSET(EFI_FILE_INFO, ModificationTime, 56);
EFI_CHECK_OFFSET(EFI_FILE_INFO, Attribute, 72);
EFI_CHECK_OFFSET(EFI_FILE_INFO, FileName, 80);

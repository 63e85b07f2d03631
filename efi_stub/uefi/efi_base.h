// Base types of the UEFI raw layer, in the firmware's 32-bit ARM form: 4-byte UINTN and
// pointers, 8-byte UINT64 with 8-byte alignment.
//
// The same headers are compiled for the image (arm-none-eabi) and for the host tests (i386),
// so every 64-bit type carries its 8-byte alignment explicitly: i386 would otherwise place a
// uint64_t member on a 4-byte boundary and the host layout would differ from the firmware's.
#pragma once

#include <stddef.h>
#include <stdint.h>

static_assert(sizeof(void *) == 4, "the raw layer describes 32-bit UEFI only");

// Compile-time layout checks placed next to each raw structure.
#define EFI_CHECK_SIZE(type, size, align)                  \
    static_assert(sizeof(type) == (size), #type ": size"); \
    static_assert(alignof(type) == (align), #type ": alignment")
#define EFI_CHECK_OFFSET(type, member, offset) \
    static_assert(offsetof(type, member) == (offset), #type "." #member ": offset")

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uint32_t UINTN;
typedef int32_t INTN;
typedef uint8_t BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;  // UCS-2 code unit; char16_t so that u"..." literals are CHAR16 text
typedef void VOID;

typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;
typedef void *EFI_HANDLE;
typedef void *EFI_EVENT;
typedef UINTN EFI_TPL;

EFI_CHECK_SIZE(UINT64, 8, 8);
EFI_CHECK_SIZE(INT64, 8, 8);
EFI_CHECK_SIZE(UINTN, 4, 4);
EFI_CHECK_SIZE(EFI_HANDLE, 4, 4);
EFI_CHECK_SIZE(CHAR16, 2, 2);

// Status codes. An enumeration with a fixed 32-bit base holds every value the firmware may
// return, named or not, and travels exactly like the integer in registers. Errors have bit 31
// set (the top bit of UINTN); warnings are small positive values.
enum EFI_STATUS : UINTN {
    EFI_SUCCESS = 0,

    EFI_WARN_UNKNOWN_GLYPH = 1,
    EFI_WARN_DELETE_FAILURE = 2,
    EFI_WARN_WRITE_FAILURE = 3,
    EFI_WARN_BUFFER_TOO_SMALL = 4,
    EFI_WARN_STALE_DATA = 5,
    EFI_WARN_FILE_SYSTEM = 6,
    EFI_WARN_RESET_REQUIRED = 7,

    EFI_LOAD_ERROR = 0x80000001,
    EFI_INVALID_PARAMETER = 0x80000002,
    EFI_UNSUPPORTED = 0x80000003,
    EFI_BAD_BUFFER_SIZE = 0x80000004,
    EFI_BUFFER_TOO_SMALL = 0x80000005,
    EFI_NOT_READY = 0x80000006,
    EFI_DEVICE_ERROR = 0x80000007,
    EFI_WRITE_PROTECTED = 0x80000008,
    EFI_OUT_OF_RESOURCES = 0x80000009,
    EFI_VOLUME_CORRUPTED = 0x8000000a,
    EFI_VOLUME_FULL = 0x8000000b,
    EFI_NO_MEDIA = 0x8000000c,
    EFI_MEDIA_CHANGED = 0x8000000d,
    EFI_NOT_FOUND = 0x8000000e,
    EFI_ACCESS_DENIED = 0x8000000f,
    EFI_NO_RESPONSE = 0x80000010,
    EFI_NO_MAPPING = 0x80000011,
    EFI_TIMEOUT = 0x80000012,
    EFI_NOT_STARTED = 0x80000013,
    EFI_ALREADY_STARTED = 0x80000014,
    EFI_ABORTED = 0x80000015,
    EFI_ICMP_ERROR = 0x80000016,
    EFI_TFTP_ERROR = 0x80000017,
    EFI_PROTOCOL_ERROR = 0x80000018,
    EFI_INCOMPATIBLE_VERSION = 0x80000019,
    EFI_SECURITY_VIOLATION = 0x8000001a,
    EFI_CRC_ERROR = 0x8000001b,
    EFI_END_OF_MEDIA = 0x8000001c,
    EFI_END_OF_FILE = 0x8000001f,
    EFI_INVALID_LANGUAGE = 0x80000020,
    EFI_COMPROMISED_DATA = 0x80000021,
    EFI_IP_ADDRESS_CONFLICT = 0x80000022,
    EFI_HTTP_ERROR = 0x80000023,
};
EFI_CHECK_SIZE(EFI_STATUS, 4, 4);

constexpr UINTN EFI_ERROR_BIT = 0x80000000;

constexpr bool efi_is_error(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

// EFI_GUID: Data1-Data3 little-endian, Data4 as bytes (the "mixed-endian" byte layout).
struct EFI_GUID {
    UINT32 Data1;
    UINT16 Data2;
    UINT16 Data3;
    UINT8 Data4[8];
};
EFI_CHECK_SIZE(EFI_GUID, 16, 4);
EFI_CHECK_OFFSET(EFI_GUID, Data2, 4);
EFI_CHECK_OFFSET(EFI_GUID, Data3, 6);
EFI_CHECK_OFFSET(EFI_GUID, Data4, 8);

constexpr bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; i++)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
constexpr bool operator!=(const EFI_GUID &a, const EFI_GUID &b) { return !(a == b); }

namespace efi_detail {
// Never defined: reaching it in a constant expression stops the build on a malformed GUID text.
void guid_text_is_malformed();

constexpr UINT32 hex_digit(char c) {
    return (c >= '0' && c <= '9')   ? UINT32(c - '0')
           : (c >= 'a' && c <= 'f') ? UINT32(c - 'a' + 10)
           : (c >= 'A' && c <= 'F') ? UINT32(c - 'A' + 10)
                                    : (guid_text_is_malformed(), 0u);
}
constexpr UINT32 hex_field(const char *text, int first, int digits) {
    UINT32 value = 0;
    for (int i = 0; i < digits; i++) value = value << 4 | hex_digit(text[first + i]);
    return value;
}
}  // namespace efi_detail

// A GUID from its registry text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", so that the constants
// below read exactly as the values are published.
template <size_t N>
constexpr EFI_GUID efi_guid(const char (&text)[N]) {
    static_assert(N == 37, "GUID text has 36 characters");
    using efi_detail::hex_field;
    if (text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        efi_detail::guid_text_is_malformed();
    return EFI_GUID{hex_field(text, 0, 8),
                    UINT16(hex_field(text, 9, 4)),
                    UINT16(hex_field(text, 14, 4)),
                    {UINT8(hex_field(text, 19, 2)), UINT8(hex_field(text, 21, 2)),
                     UINT8(hex_field(text, 24, 2)), UINT8(hex_field(text, 26, 2)),
                     UINT8(hex_field(text, 28, 2)), UINT8(hex_field(text, 30, 2)),
                     UINT8(hex_field(text, 32, 2)), UINT8(hex_field(text, 34, 2))}};
}

// Every firmware table (system table, boot and runtime services) starts with this header.
struct EFI_TABLE_HEADER {
    UINT64 Signature;
    UINT32 Revision;
    UINT32 HeaderSize;
    UINT32 CRC32;
    UINT32 Reserved;
};
EFI_CHECK_SIZE(EFI_TABLE_HEADER, 24, 8);
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, Revision, 8);
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, HeaderSize, 12);
EFI_CHECK_OFFSET(EFI_TABLE_HEADER, CRC32, 16);

// Memory types, as AllocatePages, AllocatePool and the memory map use them. Values above
// EfiMaxMemoryType (OEM and OS ranges) stay representable.
enum EFI_MEMORY_TYPE : UINT32 {
    EfiReservedMemoryType = 0,
    EfiLoaderCode = 1,
    EfiLoaderData = 2,
    EfiBootServicesCode = 3,
    EfiBootServicesData = 4,
    EfiRuntimeServicesCode = 5,
    EfiRuntimeServicesData = 6,
    EfiConventionalMemory = 7,
    EfiUnusableMemory = 8,
    EfiACPIReclaimMemory = 9,
    EfiACPIMemoryNVS = 10,
    EfiMemoryMappedIO = 11,
    EfiMemoryMappedIOPortSpace = 12,
    EfiPalCode = 13,
    EfiPersistentMemory = 14,
    EfiUnacceptedMemoryType = 15,
    EfiMaxMemoryType = 16,
};
EFI_CHECK_SIZE(EFI_MEMORY_TYPE, 4, 4);

// Memory attributes (EFI_MEMORY_DESCRIPTOR.Attribute and the memory-attribute protocol).
constexpr UINT64 EFI_MEMORY_UC = 0x1;
constexpr UINT64 EFI_MEMORY_WC = 0x2;
constexpr UINT64 EFI_MEMORY_WT = 0x4;
constexpr UINT64 EFI_MEMORY_WB = 0x8;
constexpr UINT64 EFI_MEMORY_UCE = 0x10;
constexpr UINT64 EFI_MEMORY_WP = 0x1000;
constexpr UINT64 EFI_MEMORY_RP = 0x2000;
constexpr UINT64 EFI_MEMORY_XP = 0x4000;
constexpr UINT64 EFI_MEMORY_NV = 0x8000;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr UINT64 EFI_MEMORY_RO = 0x20000;
constexpr UINT64 EFI_MEMORY_SP = 0x40000;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x80000;
constexpr UINT64 EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr UINTN EFI_PAGE_SIZE = 4096;
constexpr UINTN EFI_PAGE_SHIFT = 12;

// One entry of the memory map. Entries lie DescriptorSize bytes apart, which GetMemoryMap
// reports and which may exceed sizeof(EFI_MEMORY_DESCRIPTOR): never step by sizeof.
struct EFI_MEMORY_DESCRIPTOR {
    UINT32 Type;
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    EFI_VIRTUAL_ADDRESS VirtualStart;
    UINT64 NumberOfPages;
    UINT64 Attribute;
};
EFI_CHECK_SIZE(EFI_MEMORY_DESCRIPTOR, 40, 8);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, Type, 0);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, VirtualStart, 16);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 24);
EFI_CHECK_OFFSET(EFI_MEMORY_DESCRIPTOR, Attribute, 32);

// EFI_TIME, part of EFI_FILE_INFO.
struct EFI_TIME {
    UINT16 Year;
    UINT8 Month;
    UINT8 Day;
    UINT8 Hour;
    UINT8 Minute;
    UINT8 Second;
    UINT8 Pad1;
    UINT32 Nanosecond;
    INT16 TimeZone;
    UINT8 Daylight;
    UINT8 Pad2;
};
EFI_CHECK_SIZE(EFI_TIME, 16, 4);
EFI_CHECK_OFFSET(EFI_TIME, Nanosecond, 8);
EFI_CHECK_OFFSET(EFI_TIME, TimeZone, 12);

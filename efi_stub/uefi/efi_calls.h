// Thin wrappers between the stub's logic and the raw layer: a pointer and a length as a view,
// a status with a value as a result, 32-bit addresses to and from EFI_PHYSICAL_ADDRESS, and
// the firmware calls the stub makes, each with what it assumes.
//
// Every call goes through uefi_system_table, the stub's one pointer to the firmware's system
// table (set by the PE entry before anything else runs).
#pragma once

#include "efi.h"

extern EFI_SYSTEM_TABLE *uefi_system_table;

namespace efi {

// A pointer and a count of elements, as the firmware hands them out (handle buffers, memory
// maps read as bytes, UCS-2 load options).
template <class T>
struct span {
    T *data = nullptr;
    UINTN count = 0;

    constexpr span() = default;
    constexpr span(T *pointer, UINTN elements) : data(pointer), count(elements) {}

    constexpr T *begin() const { return data; }
    constexpr T *end() const { return data + count; }
    constexpr T &operator[](UINTN i) const { return data[i]; }
    constexpr UINTN size() const { return count; }
    constexpr bool empty() const { return count == 0; }
    constexpr span first(UINTN n) const { return span(data, n < count ? n : count); }
    constexpr span drop(UINTN n) const {
        return n < count ? span(data + n, count - n) : span(data + count, 0);
    }
};

// A status with the value it produced; the value means something only when ok().
template <class T>
struct result {
    EFI_STATUS status;
    T value;

    constexpr bool ok() const { return status == EFI_SUCCESS; }
};

constexpr bool failed(EFI_STATUS status) { return status != EFI_SUCCESS; }

// The stub's addresses are 32-bit: they go to the firmware with a high word of 0, and an
// address the firmware returns is read back as its low word.
constexpr EFI_PHYSICAL_ADDRESS physical(UINT32 address) { return address; }
inline EFI_PHYSICAL_ADDRESS physical(const void *pointer) { return UINT32(uintptr_t(pointer)); }
constexpr UINT32 low_word(EFI_PHYSICAL_ADDRESS address) { return UINT32(address); }
inline void *pointer(UINT32 address) { return reinterpret_cast<void *>(uintptr_t(address)); }

constexpr UINTN pages_for(UINT32 bytes) {
    return UINTN((UINT64(bytes) + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT);
}

inline EFI_BOOT_SERVICES *boot_services() { return uefi_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return uefi_system_table->RuntimeServices; }

// The descriptor at index i of a memory map whose stride is the firmware's DescriptorSize.
inline EFI_MEMORY_DESCRIPTOR *descriptor_at(void *map, UINTN descriptor_size, UINTN i) {
    return reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(static_cast<UINT8 *>(map) +
                                                     i * descriptor_size);
}

// Boot services only, before ExitBootServices. Pool memory is 8-byte aligned and not cleared.
inline result<void *> allocate_pool(EFI_MEMORY_TYPE type, UINTN size) {
    void *block = nullptr;
    EFI_STATUS status = boot_services()->AllocatePool(type, size, &block);
    return {status, status == EFI_SUCCESS ? block : nullptr};
}

// Only blocks from allocate_pool; the status is EFI_INVALID_PARAMETER for anything else.
inline EFI_STATUS free_pool(void *block) { return boot_services()->FreePool(block); }

// For AllocateMaxAddress, limit is the highest address the pages may reach; for
// AllocateAddress, the start. On success the value is the start's low word (the stub's
// memory lies below 4 GiB, asked for with a limit of at most 0xffffffff).
inline result<UINT32> allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                     UINT32 limit_or_address) {
    EFI_PHYSICAL_ADDRESS address = physical(limit_or_address);
    EFI_STATUS status = boot_services()->AllocatePages(how, type, pages, &address);
    return {status, status == EFI_SUCCESS ? low_word(address) : 0};
}

// Whole pages that allocate_pages handed out; part of an allocation may be freed.
inline EFI_STATUS free_pages(UINT32 address, UINTN pages) {
    return boot_services()->FreePages(physical(address), pages);
}

// The protocol interface of one handle; EFI_UNSUPPORTED when the handle lacks it.
template <class T>
inline EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID &guid, T **out) {
    return boot_services()->HandleProtocol(handle, &guid, reinterpret_cast<void **>(out));
}

// The first interface of that protocol in the handle database; EFI_NOT_FOUND without one.
template <class T>
inline EFI_STATUS locate_protocol(const EFI_GUID &guid, T **out) {
    return boot_services()->LocateProtocol(&guid, nullptr, reinterpret_cast<void **>(out));
}

// A NULL table removes the entry (EFI_NOT_FOUND when there is none); a table with a GUID
// already present replaces that entry. The firmware keeps the pointer, not a copy.
inline EFI_STATUS install_configuration_table(const EFI_GUID &guid, void *table) {
    return boot_services()->InstallConfigurationTable(&guid, table);
}

// The runtime service: *size in is the room at data, out the variable's size, also on
// EFI_BUFFER_TOO_SMALL. attributes may be NULL.
inline EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 *attributes,
                               UINTN *size, void *data) {
    return runtime_services()->GetVariable(name, &vendor, attributes, size, data);
}

// Size 0 deletes the variable.
inline EFI_STATUS set_variable(const CHAR16 *name, const EFI_GUID &vendor, UINT32 attributes,
                               UINTN size, void *data) {
    return runtime_services()->SetVariable(name, &vendor, attributes, size, data);
}

}  // namespace efi

// Thin wrappers between the stub's logic and the raw layer: a pointer and a length as a view,
// a status with a value as a result, 32-bit addresses to and from EFI_PHYSICAL_ADDRESS, and
// every firmware call the stub makes, each with what it assumes. The stub's logic calls no
// function pointer of a firmware table or protocol itself; it calls these. Those called from
// many places are only declared here and defined once, in efi_stub/efi_calls.cpp.
//
// Boot services, runtime services and the console are reached through uefi_system_table, the
// stub's one pointer to the firmware's system table (set by the PE entry before anything else
// runs); a protocol call takes the interface its lookup handed out.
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

// Bytes of a UTF-16 literal's text without its terminating NUL, for calls that take a text
// and its length in bytes.
template <UINTN units>
constexpr UINT32 utf16_bytes(const CHAR16 (&)[units]) {
    return UINT32((units - 1) * sizeof(CHAR16));
}
static_assert(utf16_bytes(u"dtb=") == 8, "four units of two bytes");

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

// Whole pages and one for a partial page: exact in 32 bits up to 0xffffffff bytes.
constexpr UINTN pages_for(UINT32 bytes) {
    return UINTN((bytes >> EFI_PAGE_SHIFT) + ((bytes & (EFI_PAGE_SIZE - 1)) != 0 ? 1 : 0));
}
static_assert(pages_for(0) == 0 && pages_for(1) == 1 && pages_for(4096) == 1 &&
                  pages_for(4097) == 2 && pages_for(0xffffffff) == 0x100000,
              "rounded up, without wrapping at the top");

inline EFI_BOOT_SERVICES *boot_services() { return uefi_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES *runtime_services() { return uefi_system_table->RuntimeServices; }

// Boot services only, before ExitBootServices. Pool memory is 8-byte aligned and not cleared.
result<void *> allocate_pool(EFI_MEMORY_TYPE type, UINTN size);

// Only blocks from allocate_pool; the status is EFI_INVALID_PARAMETER for anything else.
EFI_STATUS free_pool(void *block);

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
EFI_STATUS handle_protocol_interface(EFI_HANDLE handle, const EFI_GUID &guid, void **out);
template <class T>
inline EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID &guid, T **out) {
    return handle_protocol_interface(handle, guid, reinterpret_cast<void **>(out));
}

// The first interface of that protocol in the handle database; EFI_NOT_FOUND without one.
EFI_STATUS locate_protocol_interface(const EFI_GUID &guid, void **out);
template <class T>
inline EFI_STATUS locate_protocol(const EFI_GUID &guid, T **out) {
    return locate_protocol_interface(guid, reinterpret_cast<void **>(out));
}

// A NULL table removes the entry (EFI_NOT_FOUND when there is none); a table with a GUID
// already present replaces that entry. The firmware keeps the pointer, not a copy.
EFI_STATUS install_configuration_table(const EFI_GUID &guid, void *table);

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

// ---- Boot services: memory map, exit, events, handles -------------------------------------

// *size in is the room at map (0 with NULL to size it: EFI_BUFFER_TOO_SMALL), out the bytes
// filled or needed; the descriptors lie *descriptor_size bytes apart.
EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                          UINTN *descriptor_size, UINT32 *descriptor_version);

// key is that of the last map read; EFI_INVALID_PARAMETER when the map changed since.
inline EFI_STATUS exit_boot_services(EFI_HANDLE image_handle, UINTN key) {
    return boot_services()->ExitBootServices(image_handle, key);
}

// Busy-waits at least this long.
inline EFI_STATUS stall(UINTN microseconds) { return boot_services()->Stall(microseconds); }

// A timer event without a notification function, for wait_for_event.
inline EFI_STATUS create_timer_event(EFI_EVENT *event) {
    return boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, event);
}

// trigger_time counts in units of 100 ns.
inline EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
    return boot_services()->SetTimer(event, type, trigger_time);
}

// Only at TPL_APPLICATION; *index is the position in events of the one that was signalled.
inline EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
    return boot_services()->WaitForEvent(count, events, index);
}

// Only events the stub created.
inline EFI_STATUS close_event(EFI_EVENT event) { return boot_services()->CloseEvent(event); }

// The handles carrying a protocol. *size in is the room at buffer (0 with NULL to size the
// list: EFI_BUFFER_TOO_SMALL), out the bytes filled or needed; EFI_NOT_FOUND without any.
inline EFI_STATUS locate_handle(const EFI_GUID &protocol, UINTN *size, EFI_HANDLE *buffer) {
    return boot_services()->LocateHandle(ByProtocol, &protocol, nullptr, size, buffer);
}

// The handle nearest the end of *path that carries the protocol; *path is moved past the
// nodes that handle covers, never written through.
inline EFI_STATUS locate_device_path(const EFI_GUID &protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                     EFI_HANDLE *device) {
    return boot_services()->LocateDevicePath(&protocol, path, device);
}

// Stops every driver managing the controller and its children.
inline EFI_STATUS disconnect_controller(EFI_HANDLE controller) {
    return boot_services()->DisconnectController(controller, nullptr, nullptr);
}

// ---- Runtime services ---------------------------------------------------------------------

// Once, after ExitBootServices: map holds only runtime descriptors, descriptor_size apart.
inline EFI_STATUS set_virtual_address_map(UINTN map_size, UINTN descriptor_size,
                                          UINT32 descriptor_version, EFI_MEMORY_DESCRIPTOR *map) {
    return runtime_services()->SetVirtualAddressMap(map_size, descriptor_size, descriptor_version,
                                                    map);
}

// ---- Console ------------------------------------------------------------------------------

// The system table's ConOut; text is NUL-terminated UCS-2 that the firmware only reads.
inline EFI_STATUS output_string(const CHAR16 *text) {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = uefi_system_table->ConOut;
    return out->OutputString(out, const_cast<CHAR16 *>(text));
}

// The system table's ConIn, NULL on a firmware without console input.
inline EFI_SIMPLE_TEXT_INPUT_PROTOCOL *console_input() { return uefi_system_table->ConIn; }

// ConIn must exist; EFI_NOT_READY when no key is waiting.
inline EFI_STATUS read_key_stroke(EFI_INPUT_KEY *key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *in = console_input();
    return in->ReadKeyStroke(in, key);
}

// ---- Protocols ----------------------------------------------------------------------------

// *info is a pool block of *size bytes, the caller's to free; *size may be short of the record.
inline EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 mode, UINTN *size,
                             EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    return gop->QueryMode(gop, mode, size, info);
}

// mode below gop->Mode->MaxMode; on success gop->Mode describes it.
inline EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, UINT32 mode) {
    return gop->SetMode(gop, mode);
}

// Load File 2 (never the boot policy): buffer NULL sizes the file with EFI_BUFFER_TOO_SMALL;
// *size in is the room at buffer, out the file's size.
inline EFI_STATUS load_file(EFI_LOAD_FILE2_PROTOCOL *load_file, EFI_DEVICE_PATH_PROTOCOL *path,
                            UINTN *size, void *buffer) {
    return load_file->LoadFile(load_file, path, 0, size, buffer);
}

// The volume's root directory, to be closed with close_file.
inline EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root) {
    return fs->OpenVolume(fs, root);
}

// Opens name (backslash-separated, relative to directory) for reading only.
inline EFI_STATUS open_file_to_read(EFI_FILE_PROTOCOL *directory, const CHAR16 *name,
                                    EFI_FILE_PROTOCOL **file) {
    return directory->Open(directory, file, name, EFI_FILE_MODE_READ, 0);
}

// Any handle open_volume or open_file_to_read gave out; the status is that of a flush.
inline EFI_STATUS close_file(EFI_FILE_PROTOCOL *file) { return file->Close(file); }

// *size in is the room at buffer, out the bytes read: fewer than asked, 0 at the end.
inline EFI_STATUS read_file(EFI_FILE_PROTOCOL *file, UINTN *size, void *buffer) {
    return file->Read(file, size, buffer);
}

// EFI_BUFFER_TOO_SMALL with *size set when the information does not fit in *size bytes.
inline EFI_STATUS get_file_info(EFI_FILE_PROTOCOL *file, const EFI_GUID &type, UINTN *size,
                                void *buffer) {
    return file->GetInfo(file, &type, size, buffer);
}

// A pool-allocated path (the caller's to free), or NULL when the text is no device path.
inline EFI_DEVICE_PATH_PROTOCOL *convert_text_to_device_path(
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *protocol, const CHAR16 *text) {
    return protocol->ConvertTextToDevicePath(text);
}

// Configuration space: count items of width at a byte offset.
inline EFI_STATUS pci_config_read(EFI_PCI_IO_PROTOCOL *pci_io, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                  UINT32 offset, UINTN count, void *buffer) {
    return pci_io->Pci.Read(pci_io, width, offset, count, buffer);
}
inline EFI_STATUS pci_config_write(EFI_PCI_IO_PROTOCOL *pci_io, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                   UINT32 offset, UINTN count, void *buffer) {
    return pci_io->Pci.Write(pci_io, width, offset, count, buffer);
}

// Where the device sits; every output is written on success.
inline EFI_STATUS get_pci_location(EFI_PCI_IO_PROTOCOL *pci_io, UINTN *segment, UINTN *bus,
                                   UINTN *device, UINTN *function) {
    return pci_io->GetLocation(pci_io, segment, bus, device, function);
}

// The memory-attribute calls take whole pages; get reports the attributes the whole range
// shares, set adds to and clear removes from what each page has.
inline EFI_STATUS get_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol, UINT32 base,
                                        UINT64 length, UINT64 *attributes) {
    return protocol->GetMemoryAttributes(protocol, physical(base), length, attributes);
}
inline EFI_STATUS set_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol, UINT32 base,
                                        UINT64 length, UINT64 attributes) {
    return protocol->SetMemoryAttributes(protocol, physical(base), length, attributes);
}
inline EFI_STATUS clear_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL *protocol, UINT32 base,
                                          UINT64 length, UINT64 attributes) {
    return protocol->ClearMemoryAttributes(protocol, physical(base), length, attributes);
}

// algorithm NULL: the protocol's default; EFI_UNSUPPORTED for an algorithm it lacks.
inline EFI_STATUS get_rng(EFI_RNG_PROTOCOL *rng, const EFI_RNG_ALGORITHM *algorithm, UINTN size,
                          UINT8 *buffer) {
    return rng->GetRNG(rng, algorithm, size, buffer);
}

// The log's first and last entries, both 0 when there is no log in that format.
inline EFI_STATUS get_event_log(EFI_TCG2_PROTOCOL *tcg2, EFI_TCG2_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last,
                                BOOLEAN *truncated) {
    return tcg2->GetEventLog(tcg2, format, start, last, truncated);
}
inline EFI_STATUS get_event_log(EFI_CC_MEASUREMENT_PROTOCOL *cc, EFI_CC_EVENT_LOG_FORMAT format,
                                EFI_PHYSICAL_ADDRESS *start, EFI_PHYSICAL_ADDRESS *last,
                                BOOLEAN *truncated) {
    return cc->GetEventLog(cc, format, start, last, truncated);
}

// Hashes size bytes at data into the event's register and logs the event (no flags); the
// event is the caller's and may be freed on return.
inline EFI_STATUS hash_log_extend_event(EFI_TCG2_PROTOCOL *tcg2, const void *data, UINT64 size,
                                        EFI_TCG2_EVENT *event) {
    return tcg2->HashLogExtendEvent(tcg2, 0, physical(data), size, event);
}
inline EFI_STATUS hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL *cc, const void *data,
                                        UINT64 size, EFI_CC_EVENT *event) {
    return cc->HashLogExtendEvent(cc, 0, physical(data), size, event);
}

// The measurement register that stands for a TPM PCR on this platform.
inline EFI_STATUS map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL *cc, UINT32 pcr,
                                      EFI_CC_MR_INDEX *index) {
    return cc->MapPcrToMrIndex(cc, pcr, index);
}

}  // namespace efi

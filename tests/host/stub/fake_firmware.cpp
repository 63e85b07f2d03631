/*
 * Plays UEFI firmware inside a host process: it fills the system, boot and runtime tables with
 * static functions and keeps the memory map, pool, events, handles, variables and console behind
 * them. A call is logged by enter, where an injected rule may fail it; a boot service is then
 * checked against the exit state, a member function does the work, and finish logs its status.
 * Time is a counter that Stall and WaitForEvent move, so timeouts pass without waiting. Pages come
 * from one mapped arena, pool from the host heap. The constructor publishes the table in
 * uefi_system_table, and one object can live at a time.
 */
#include "fake_firmware.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>

#include "stub_state.h"

namespace fake {
namespace {

// The table functions get no context argument and find the live object here. Set by the
// constructor and cleared by the destructor.
fake_firmware *g_current = nullptr;
// 0 until the first fake maps the arena. The mapping is then kept for the whole process and used
// by each later fake.
uint32_t g_arena = 0;

constexpr uint64_t page_size = EFI_PAGE_SIZE;
constexpr uint32_t pool_limit = 64u << 20;  // larger pool requests are refused

// Cuts pointers to 32 bits, the width in which the pool and page records hold their addresses.
uint64_t ptr(const void *p) { return uint32_t(uintptr_t(p)); }

std::string hex(uint64_t value) {
    char text[24];
    snprintf(text, sizeof text, "0x%llx", (unsigned long long)value);
    return text;
}

// A null text gives an empty string.
std::u16string text16(const CHAR16 *text) {
    std::u16string out;
    if (text)
        while (*text) out.push_back(*text++);
    return out;
}

// Free, persistent and unaccepted memory are states of the map, not types a caller can ask for.
// Values from 0x70000000 up are the ranges UEFI leaves to OEMs and OS loaders; those between
// EfiMaxMemoryType and there are refused.
bool valid_allocation_type(EFI_MEMORY_TYPE type) {
    if (type == EfiConventionalMemory || type == EfiPersistentMemory ||
        type == EfiUnacceptedMemoryType)
        return false;
    return type < EfiMaxMemoryType || type >= 0x70000000u;
}

// The common reflected CRC-32, as UEFI table headers use it. -(crc & 1) is all ones when the low
// bit is set and 0 otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const void *data, size_t size) {
    uint32_t crc = 0xffffffff;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < size; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++) crc = crc >> 1 ^ (0xedb88320 & -(crc & 1));
    }
    return ~crc;
}

uint32_t map_arena() {
    if (g_arena) return g_arena;
    // Extra room for rounding the start up to a 2 MiB boundary while arena_size bytes still fit
    // behind it: a mapping at 0x40001000 gives an arena at 0x40200000.
    const size_t slack = 2u << 20;
    // Asked for at 1 GiB, where boards commonly have their RAM: limits that the stub derives
    // from the kernel's address (the initrd's 512 MiB above it) then stay inside the 32-bit
    // space, as on a board. Placed elsewhere, a test that loads an initrd through the
    // main sequence finds no room below that limit.
    void *const at_1_gib = reinterpret_cast<void *>(uintptr_t(0x40000000u));
    // The address is only a hint without MAP_FIXED, so the kernel may choose another one.
    // MAP_NORESERVE keeps the large mapping from reserving swap for pages that are never touched.
    void *p = mmap(at_1_gib, fake_firmware::arena_size + slack, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        fprintf(stderr, "fake firmware: cannot map its %u-byte arena\n", fake_firmware::arena_size);
        abort();
    }
    g_arena = (uint32_t(uintptr_t(p)) + slack - 1) & ~uint32_t(slack - 1);
    return g_arena;
}

}  // namespace

std::string to_utf8(const std::u16string &text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        // Two matching surrogates become one code point: d83d de00 gives 0x10000 + (0x3d << 10) +
        // 0x200 = 0x1f600, written as f0 9f 98 80. The length check comes first, so a high half at
        // the end of the text is not paired.
        if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            c = 0x10000 + ((c - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            i++;
        } else if (c >= 0xd800 && c <= 0xdfff) {
            // A surrogate without its partner becomes the replacement character U+FFFD, so the
            // output stays valid UTF-8.
            c = 0xfffd;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xc0 | c >> 6));
            out.push_back(char(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(char(0xe0 | c >> 12));
            out.push_back(char(0x80 | (c >> 6 & 0x3f)));
            out.push_back(char(0x80 | (c & 0x3f)));
        } else {
            out.push_back(char(0xf0 | c >> 18));
            out.push_back(char(0x80 | (c >> 12 & 0x3f)));
            out.push_back(char(0x80 | (c >> 6 & 0x3f)));
            out.push_back(char(0x80 | (c & 0x3f)));
        }
    }
    return out;
}

// Fixed width and lower case, so equal GUIDs give equal text; the variable store uses this text as
// part of its key.
std::string guid_text(const EFI_GUID &g) {
    char text[40];
    snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             unsigned(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
             g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// The functions the firmware tables point at: log the call, apply injected failures, then
// let the fake carry it out.
struct service_trampolines {
    static fake_firmware &f() { return fake_firmware::current(); }

    static EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                    EFI_PHYSICAL_ADDRESS *memory) {
        EFI_STATUS s;
        // *memory is logged beside its address, because it is input as well as output: the highest
        // allowed or the exact address on entry, the result on return.
        if (f().enter(svc::AllocatePages,
                      {how, type, pages, ptr(memory), memory ? uint64_t(*memory) : 0}, &s))
            return s;
        // Checked after enter, so a call made too late is still in the log, with EFI_UNSUPPORTED
        // as its status.
        if (!f().boot_service_allowed(svc::AllocatePages)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().allocate_pages(how, type, pages, memory));
    }
    static EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
        EFI_STATUS s;
        if (f().enter(svc::FreePages, {memory, pages}, &s)) return s;
        if (!f().boot_service_allowed(svc::FreePages)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().free_pages(memory, pages));
    }
    static EFI_STATUS GetMemoryMap(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                   UINTN *descriptor_size, UINT32 *version) {
        EFI_STATUS s;
        if (f().enter(svc::GetMemoryMap,
                      {ptr(size), ptr(map), ptr(key), ptr(descriptor_size), ptr(version),
                       size ? *size : 0},
                      &s))
            return s;
        if (!f().boot_service_allowed(svc::GetMemoryMap)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().get_memory_map(size, map, key, descriptor_size, version));
    }
    static EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
        EFI_STATUS s;
        if (f().enter(svc::AllocatePool, {type, size, ptr(buffer)}, &s)) return s;
        if (!f().boot_service_allowed(svc::AllocatePool)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().allocate_pool(type, size, buffer));
    }
    static EFI_STATUS FreePool(void *buffer) {
        EFI_STATUS s;
        if (f().enter(svc::FreePool, {ptr(buffer)}, &s)) return s;
        if (!f().boot_service_allowed(svc::FreePool)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().free_pool(buffer));
    }
    static EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                                  EFI_EVENT *event) {
        EFI_STATUS s;
        if (f().enter(svc::CreateEvent, {type, tpl, ptr((void *)notify), ptr(context), ptr(event)},
                      &s))
            return s;
        if (!f().boot_service_allowed(svc::CreateEvent)) return f().finish(EFI_UNSUPPORTED);
        // notify and context go no further than the log: events here become ready by time or by a
        // key, and no notify function is ever called.
        return f().finish(f().create_event(type, event));
    }
    static EFI_STATUS SetTimer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
        EFI_STATUS s;
        if (f().enter(svc::SetTimer, {ptr(event), type, trigger}, &s)) return s;
        if (!f().boot_service_allowed(svc::SetTimer)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().set_timer(event, type, trigger));
    }
    static EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT *events, UINTN *index) {
        EFI_STATUS s;
        if (f().enter(svc::WaitForEvent, {count, ptr(events), ptr(index)}, &s)) return s;
        if (!f().boot_service_allowed(svc::WaitForEvent)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().wait_for_event(count, events, index));
    }
    static EFI_STATUS CloseEvent(EFI_EVENT event) {
        EFI_STATUS s;
        if (f().enter(svc::CloseEvent, {ptr(event)}, &s)) return s;
        if (!f().boot_service_allowed(svc::CloseEvent)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().close_event(event));
    }
    static EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
        EFI_STATUS s;
        if (f().enter(svc::HandleProtocol, {ptr(handle), ptr(guid), ptr(interface)}, &s, guid))
            return s;
        if (!f().boot_service_allowed(svc::HandleProtocol)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().handle_protocol(handle, guid, interface));
    }
    static EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *key,
                                   UINTN *size, EFI_HANDLE *buffer) {
        EFI_STATUS s;
        if (f().enter(svc::LocateHandle,
                      {type, ptr(guid), ptr(key), ptr(size), ptr(buffer), size ? *size : 0}, &s,
                      guid))
            return s;
        if (!f().boot_service_allowed(svc::LocateHandle)) return f().finish(EFI_UNSUPPORTED);
        // key is only logged, since it belongs to the search by registration, which locate_handle
        // answers with EFI_UNSUPPORTED.
        return f().finish(f().locate_handle(type, guid, size, buffer));
    }
    static EFI_STATUS LocateDevicePath(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                       EFI_HANDLE *device) {
        EFI_STATUS s;
        if (f().enter(svc::LocateDevicePath, {ptr(guid), ptr(path), ptr(device)}, &s, guid))
            return s;
        if (!f().boot_service_allowed(svc::LocateDevicePath)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().locate_device_path(guid, path, device));
    }
    static EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table) {
        EFI_STATUS s;
        if (f().enter(svc::InstallConfigurationTable, {ptr(guid), ptr(table)}, &s, guid)) return s;
        if (!f().boot_service_allowed(svc::InstallConfigurationTable))
            return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().install_configuration_table(guid, table));
    }
    static EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN key) {
        EFI_STATUS s;
        if (f().enter(svc::ExitBootServices, {ptr(image), key}, &s)) {
            f().exit_attempted_ = true;  // a refused exit still tears down services
            return s;
        }
        if (!f().boot_service_allowed(svc::ExitBootServices)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().exit_boot_services(image, key));
    }
    static EFI_STATUS Stall(UINTN microseconds) {
        EFI_STATUS s;
        if (f().enter(svc::Stall, {microseconds}, &s)) return s;
        if (!f().boot_service_allowed(svc::Stall)) return f().finish(EFI_UNSUPPORTED);
        // Only the counter moves, so the call returns at once. Keys and timers that fall due in
        // the skipped time are ready afterwards.
        f().now_us_ += microseconds;
        return f().finish(EFI_SUCCESS);
    }
    static EFI_STATUS DisconnectController(EFI_HANDLE handle, EFI_HANDLE driver, EFI_HANDLE child) {
        EFI_STATUS s;
        if (f().enter(svc::DisconnectController, {ptr(handle), ptr(driver), ptr(child)}, &s))
            return s;
        if (!f().boot_service_allowed(svc::DisconnectController))
            return f().finish(EFI_UNSUPPORTED);
        // driver and child are only logged; the fake counts disconnects per controller handle.
        return f().finish(f().disconnect_controller(handle));
    }
    static EFI_STATUS LocateProtocol(const EFI_GUID *guid, void *registration, void **interface) {
        EFI_STATUS s;
        if (f().enter(svc::LocateProtocol, {ptr(guid), ptr(registration), ptr(interface)}, &s,
                      guid))
            return s;
        if (!f().boot_service_allowed(svc::LocateProtocol)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().locate_protocol(guid, interface));
    }
    static EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                                  UINTN *size, void *data) {
        EFI_STATUS s;
        // A runtime service, so there is no boot_service_allowed check: it keeps working after
        // ExitBootServices.
        if (f().enter(
                svc::GetVariable,
                {ptr(name), ptr(vendor), ptr(attributes), ptr(size), ptr(data), size ? *size : 0},
                &s, vendor, name))
            return s;
        return f().finish(f().get_variable(name, vendor, attributes, size, data));
    }
    static EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                                  UINTN size, void *data) {
        EFI_STATUS s;
        if (f().enter(svc::SetVariable, {ptr(name), ptr(vendor), attributes, size, ptr(data)}, &s,
                      vendor, name))
            return s;
        return f().finish(f().set_variable_service(name, vendor, attributes, size, data));
    }
    static EFI_STATUS SetVirtualAddressMap(UINTN size, UINTN descriptor_size, UINT32 version,
                                           EFI_MEMORY_DESCRIPTOR *map) {
        EFI_STATUS s;
        if (f().enter(svc::SetVirtualAddressMap, {size, descriptor_size, version, ptr(map)}, &s))
            return s;
        return f().finish(f().set_virtual_address_map(size, descriptor_size, version, map));
    }
    static EFI_STATUS OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, CHAR16 *text) {
        EFI_STATUS s;
        if (f().enter(svc::OutputString, {ptr(self), ptr(text)}, &s, nullptr, text)) return s;
        // Misuse is noted, but the text still reaches the console record.
        if (self != &f().con_out_) f().error("OutputString on another protocol instance");
        return f().finish(f().output_string(text));
    }
    static EFI_STATUS ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
        EFI_STATUS s;
        if (f().enter(svc::ReadKeyStroke, {ptr(self), ptr(key)}, &s)) return s;
        if (!f().boot_service_allowed(svc::ReadKeyStroke)) return f().finish(EFI_UNSUPPORTED);
        return f().finish(f().read_key_stroke(key));
    }
};

// ---------------------------------------------------------------------------------------------

fake_firmware::fake_firmware() : arena_(map_arena()) {
    if (g_current) {
        fprintf(stderr, "fake firmware: only one FakeFirmware at a time\n");
        abort();
    }
    g_current = this;

    boot_services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    // The major version is in the upper 16 bits and the minor version in the lower ones, with 70
    // meaning 2.7.
    boot_services_.Hdr.Revision = (2 << 16) | 70;
    boot_services_.Hdr.HeaderSize = sizeof boot_services_;
    boot_services_.AllocatePages = service_trampolines::AllocatePages;
    boot_services_.FreePages = service_trampolines::FreePages;
    boot_services_.GetMemoryMap = service_trampolines::GetMemoryMap;
    boot_services_.AllocatePool = service_trampolines::AllocatePool;
    boot_services_.FreePool = service_trampolines::FreePool;
    boot_services_.CreateEvent = service_trampolines::CreateEvent;
    boot_services_.SetTimer = service_trampolines::SetTimer;
    boot_services_.WaitForEvent = service_trampolines::WaitForEvent;
    boot_services_.CloseEvent = service_trampolines::CloseEvent;
    boot_services_.HandleProtocol = service_trampolines::HandleProtocol;
    boot_services_.LocateHandle = service_trampolines::LocateHandle;
    boot_services_.LocateDevicePath = service_trampolines::LocateDevicePath;
    boot_services_.InstallConfigurationTable = service_trampolines::InstallConfigurationTable;
    boot_services_.ExitBootServices = service_trampolines::ExitBootServices;
    boot_services_.Stall = service_trampolines::Stall;
    boot_services_.DisconnectController = service_trampolines::DisconnectController;
    boot_services_.LocateProtocol = service_trampolines::LocateProtocol;

    runtime_services_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    runtime_services_.Hdr.Revision = (2 << 16) | 70;
    runtime_services_.Hdr.HeaderSize = sizeof runtime_services_;
    runtime_services_.GetVariable = service_trampolines::GetVariable;
    runtime_services_.SetVariable = service_trampolines::SetVariable;
    runtime_services_.SetVirtualAddressMap = service_trampolines::SetVirtualAddressMap;

    con_out_.OutputString = service_trampolines::OutputString;
    con_out_.Mode = &con_out_mode_;
    con_out_mode_.MaxMode = 1;
    con_in_.ReadKeyStroke = service_trampolines::ReadKeyStroke;
    // The console's own event. It is ready when a key is queued, cannot be closed, and is left out
    // of open_events, so a test that counts leaked events does not see it.
    key_event_ = new event_record{0, 0, 0, false, false, true};
    events_.push_back(key_event_);
    con_in_.WaitForKey = key_event_;

    image_handle_ = add_handle();
    // Starts without protocols; a file system or device path has to be added to it by the test.
    device_handle_ = add_handle();
    EFI_HANDLE console = add_handle();
    add_protocol(console, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in_);
    add_protocol(console, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out_);

    system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    system_table_.Hdr.Revision = (2 << 16) | 70;
    system_table_.Hdr.HeaderSize = sizeof system_table_;
    system_table_.FirmwareVendor = const_cast<CHAR16 *>(vendor_.c_str());
    system_table_.FirmwareRevision = 0x10000;
    system_table_.ConsoleInHandle = console;
    system_table_.ConIn = &con_in_;
    system_table_.ConsoleOutHandle = console;
    system_table_.ConOut = &con_out_;
    system_table_.StandardErrorHandle = console;
    // Standard error shares the output protocol, so its text lands in the same console record.
    system_table_.StdErr = &con_out_;
    system_table_.RuntimeServices = &runtime_services_;
    system_table_.BootServices = &boot_services_;
    system_table_.NumberOfTableEntries = 0;
    // Points at a member array of fixed size, so the address handed to the stub stays the same
    // while tables come and go.
    system_table_.ConfigurationTable = tables_;

    loaded_image_.Revision = 0x1000;
    loaded_image_.SystemTable = &system_table_;
    loaded_image_.DeviceHandle = device_handle_;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    add_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

    // A firmware-like map: boot-services code at the bottom, one large conventional range,
    // runtime code and data, and a smaller conventional range at the top of the arena.
    const uint64_t a = arena_;
    // The regions join without gaps: 16 pages are 0x10000 bytes, the first free range ends at 240
    // MiB, each runtime region of 256 pages takes 1 MiB, and the last range runs from 242 to 256
    // MiB. Only the runtime regions carry EFI_MEMORY_RUNTIME, which set_virtual_address_map looks
    // for.
    set_memory_map({
        {EfiBootServicesCode, a, 16},
        {EfiConventionalMemory, a + 0x10000, ((240u << 20) - 0x10000) / page_size},
        {EfiRuntimeServicesCode, a + (240u << 20), 256, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {EfiRuntimeServicesData, a + (241u << 20), 256, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME},
        {EfiConventionalMemory, a + (242u << 20), (14u << 20) / page_size},
    });
    // Must come after the fields are filled, because the checksum covers the whole table. Any
    // later change to a table needs it again.
    update_crc();
    uefi_system_table = &system_table_;
}

fake_firmware::~fake_firmware() {
    // Frees live and already freed blocks alike, since free_pool only marks a block.
    for (auto &entry : pool_) free(reinterpret_cast<void *>(uintptr_t(entry.first)));
    for (handle_record *h : handles_) delete h;
    for (event_record *e : events_) delete e;
    // Fresh zero pages for the next fake; the address range stays mapped.
    madvise(reinterpret_cast<void *>(uintptr_t(arena_)), arena_size, MADV_DONTNEED);
    // Cleared only if it still points at this fake's table, so a pointer that a test has replaced
    // is left alone.
    if (uefi_system_table == &system_table_) uefi_system_table = nullptr;
    g_current = nullptr;
}

// Aborts instead of returning null: the table functions have no way to go on without a fake.
fake_firmware &fake_firmware::current() {
    if (!g_current) {
        fprintf(stderr, "fake firmware: a service was called with no FakeFirmware alive\n");
        abort();
    }
    return *g_current;
}

void fake_firmware::update_crc() {
    // The field itself counts as 0 in the checksum, so it is cleared before the sum is taken.
    // HeaderSize was set to the size of the whole table, so every field is covered.
    auto seal = [](EFI_TABLE_HEADER *header) {
        header->CRC32 = 0;
        header->CRC32 = crc32(header, header->HeaderSize);
    };
    seal(&boot_services_.Hdr);
    seal(&runtime_services_.Hdr);
    seal(&system_table_.Hdr);
}

void fake_firmware::set_load_options(const std::u16string &text) {
    // The size is in bytes and leaves out a terminator: "quiet" gives 10. A test that wants a
    // terminator must put it into the text.
    set_load_options_bytes(text.data(), uint32_t(text.size() * 2));
}

void fake_firmware::set_load_options_bytes(const void *bytes, uint32_t size) {
    const uint8_t *b = static_cast<const uint8_t *>(bytes);
    // The bytes are copied, so the caller's buffer may go; LoadOptions points into this copy until
    // the next call replaces it.
    load_options_.assign(b, b + size);
    loaded_image_.LoadOptions = size ? load_options_.data() : nullptr;
    loaded_image_.LoadOptionsSize = size;
}

// ---- Failure injection and the call log ----------------------------------------------------

void fake_firmware::fail(const std::string &service, unsigned nth, EFI_STATUS status,
                         unsigned times) {
    // The last call is included: nth 2 with times 3 fails calls 2, 3 and 4. With times 0 the last
    // would be 1, which matches nothing.
    unsigned last = times == forever ? forever : nth + times - 1;
    failures_.push_back({service, nth, last, status});
}

void fake_firmware::fail_global(unsigned nth, EFI_STATUS status) {
    // An empty service name marks a rule that counts all calls together instead of those of one
    // service.
    failures_.push_back({"", nth, nth, status});
}

// nth counts the calls of this one service from 1, injected failures included, since the creation
// of the fake.
void fake_firmware::before(const std::string &service, unsigned nth, std::function<void()> action) {
    hooks_.push_back({{service, nth}, std::move(action)});
}

// Leaves the log and the counters alone, so rules added afterwards still count from the first call
// of the fake, not from here.
void fake_firmware::clear_failures() {
    failures_.clear();
    hooks_.clear();
}

std::vector<logged_call> fake_firmware::calls_of(const std::string &service) const {
    std::vector<logged_call> out;
    for (const logged_call &c : calls_)
        if (c.service == service) out.push_back(c);
    return out;
}

unsigned fake_firmware::count(const std::string &service) const {
    // Looked up with find, so that asking for a service that was never called adds no entry.
    auto it = counts_.find(service);
    return it == counts_.end() ? 0 : it->second;
}

// Returns true when an injected rule decided the call: *status is set and the log entry finished,
// so the caller returns at once. After false the caller must call finish exactly once.
bool fake_firmware::enter(const char *service, std::vector<uint64_t> args, EFI_STATUS *status,
                          const EFI_GUID *guid, const CHAR16 *text) {
    logged_call call;
    call.service = service;
    call.args = std::move(args);
    if (guid) call.guid = *guid;
    if (text) call.text = to_utf8(text16(text));
    call.number = unsigned(calls_.size() + 1);
    call.service_number = ++counts_[service];
    calls_.push_back(call);
    // An index and not a reference, because a hook below may itself call services, and growing
    // calls_ would move the entries.
    size_t index = calls_.size() - 1;

    // Hooks run before the failure rules and before the service, so a test can change the memory
    // map just ahead of a given call. A hook must not call before or clear_failures, which would
    // change the list being walked.
    for (auto &hook : hooks_)
        if (hook.first.first == service && hook.first.second == call.service_number) hook.second();

    for (const failure_rule &f : failures_) {
        // A global rule compares the number among all calls, a named one the number within its
        // service. If FreePool is called first as call 7, a global rule for 7 and a FreePool rule
        // for 1 both match it, and the one added earlier wins.
        unsigned n = f.service.empty() ? call.number : call.service_number;
        if ((f.service.empty() || f.service == service) && n >= f.first && n <= f.last) {
            calls_[index].status = f.status;
            calls_[index].injected = true;
            *status = f.status;
            return true;
        }
    }
    // Open calls form a stack, and only calls that go on to finish are put on it.
    open_calls_.push_back(index);
    return false;
}

EFI_STATUS fake_firmware::finish(EFI_STATUS status) {
    // Closes the latest open call, so a service called from inside another one gets its own status
    // and the outer entry stays open.
    if (!open_calls_.empty()) {
        calls_[open_calls_.back()].status = status;
        open_calls_.pop_back();
    }
    return status;
}

// After a successful exit every boot service is refused. After a failed attempt only GetMemoryMap
// and ExitBootServices may follow without an error; another service is recorded as misuse but
// still carried out, so the test can run on and report it.
bool fake_firmware::boot_service_allowed(const char *service) {
    if (exited_) {
        error(std::string(service) + " after ExitBootServices");
        return false;
    }
    if (exit_attempted_ && strcmp(service, svc::GetMemoryMap) != 0 &&
        strcmp(service, svc::ExitBootServices) != 0)
        error(std::string(service) + " after a failed ExitBootServices");
    return true;
}

// ---- Memory map and pages ------------------------------------------------------------------

void fake_firmware::set_memory_map(const std::vector<map_region> &regions) {
    // Only the map is replaced: pages already handed out stay recorded in pages_ as allocated.
    map_.clear();
    for (const map_region &r : regions) add_region(r);
    map_changed();
}

void fake_firmware::add_region(const map_region &r, size_t position) {
    // Free memory can be handed out and written to by the code under test, so it must lie on whole
    // pages of the mapped arena. Other types are only described in the map and may have any
    // address.
    if (r.type == EfiConventionalMemory &&
        (r.start < arena_ || r.start + r.pages * page_size > uint64_t(arena_) + arena_size ||
         r.start % page_size)) {
        error("conventional memory outside the arena: " + hex(r.start));
        return;
    }
    // A position past the end appends.
    if (position > map_.size()) position = map_.size();
    map_.insert(map_.begin() + position, r);
    map_changed();
}

void fake_firmware::remove_region(size_t index) {
    // An index out of range removes nothing.
    if (index < map_.size()) map_.erase(map_.begin() + index);
    map_changed();
}

void fake_firmware::move_region(size_t from, size_t to) {
    if (from >= map_.size() || to >= map_.size()) return;
    map_region r = map_[from];
    map_.erase(map_.begin() + from);
    // to is the place after the removal: in A B C, moving 0 to 2 gives B C A.
    map_.insert(map_.begin() + to, r);
    map_changed();
}

// Turns [start, start + pages) of one conventional region into `type`, in place in the map.
bool fake_firmware::carve(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type) {
    // The range must lie inside a single free entry; one that crosses from one entry into the next
    // is not found, even if both are free. Taking 2 pages at 0x40003000 from 10 free pages at
    // 0x40000000 leaves 3 free, 2 of the new type and 5 free, all with the old attribute.
    uint64_t end = start + pages * page_size;
    for (size_t i = 0; i < map_.size(); i++) {
        map_region r = map_[i];
        uint64_t r_end = r.start + r.pages * page_size;
        if (r.type != EfiConventionalMemory || start < r.start || end > r_end) continue;
        std::vector<map_region> pieces;
        if (start > r.start)
            pieces.push_back({r.type, r.start, (start - r.start) / page_size, r.attribute});
        pieces.push_back({type, start, pages, r.attribute});
        if (end < r_end) pieces.push_back({r.type, end, (r_end - end) / page_size, r.attribute});
        map_.erase(map_.begin() + i);
        // The pieces take the place of the old entry, so the order of the map is kept even when a
        // test has made it unsorted.
        map_.insert(map_.begin() + i, pieces.begin(), pieces.end());
        map_changed();
        return true;
    }
    return false;
}

// Gives allocated pages back to conventional memory.
void fake_firmware::release(uint64_t start, uint64_t pages) {
    // The range may cover several entries, because each allocation was carved out on its own. Each
    // round handles the part inside one entry and moves the cursor to the end of that part. The
    // type is not checked here: free_pages has already made sure that the pages were allocated.
    uint64_t end = start + pages * page_size;
    uint64_t cursor = start;
    while (cursor < end) {
        size_t i = 0;
        for (; i < map_.size(); i++)
            if (cursor >= map_[i].start && cursor < map_[i].start + map_[i].pages * page_size)
                break;
        // Address not in the map, for instance after a test replaced it: the rest of the range is
        // left out.
        if (i == map_.size()) break;
        map_region r = map_[i];
        uint64_t r_end = r.start + r.pages * page_size;
        uint64_t stop = std::min(end, r_end);
        std::vector<map_region> pieces;
        if (cursor > r.start)
            pieces.push_back({r.type, r.start, (cursor - r.start) / page_size, r.attribute});
        // The freed part becomes free memory, and what lies before and after it in the entry keeps
        // its type. Freeing the middle page of a 3-page allocation gives three entries of one
        // page.
        pieces.push_back({EfiConventionalMemory, cursor, (stop - cursor) / page_size, r.attribute});
        if (stop < r_end) pieces.push_back({r.type, stop, (r_end - stop) / page_size, r.attribute});
        map_.erase(map_.begin() + i);
        map_.insert(map_.begin() + i, pieces.begin(), pieces.end());
        cursor = stop;
    }
    // Runs after the loop, so freed parts join each other as well as the free memory around them.
    merge_conventional();
    map_changed();
}

// Neighbours in the map that continue each other as free memory become one entry again.
void fake_firmware::merge_conventional() {
    // No step in the loop header: after a merge i stays, so the grown entry is compared with its
    // next neighbour. Three free entries in a row thus become one in a single pass. Only list
    // neighbours are compared, so ranges that touch but stand apart in the list stay separate.
    for (size_t i = 0; i + 1 < map_.size();) {
        map_region &a = map_[i];
        const map_region &b = map_[i + 1];
        if (a.type == EfiConventionalMemory && b.type == EfiConventionalMemory &&
            a.attribute == b.attribute && a.start + a.pages * page_size == b.start) {
            a.pages += b.pages;
            map_.erase(map_.begin() + i + 1);
        } else {
            i++;
        }
    }
}

EFI_STATUS fake_firmware::allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS *memory) {
    if (!memory || how > AllocateAddress || !valid_allocation_type(type) || pages == 0)
        return EFI_INVALID_PARAMETER;
    uint64_t size = uint64_t(pages) * page_size;
    uint64_t start = 0;
    if (how == AllocateAddress) {
        start = *memory;
        // An exact address is all or nothing: unless the whole range lies in one free entry,
        // nothing changes.
        if (start % page_size || !carve(start, pages, type)) return EFI_NOT_FOUND;
    } else {
        // Highest fit below the limit, as firmware commonly allocates top-down.
        uint64_t limit = how == AllocateAnyPages ? 0xffffffffull : uint64_t(*memory);
        // The limit is the last address allowed, so 1 is added before rounding down to a page:
        // 0x4fffffff gives 0x50000000, and 0x40001800 gives 0x40001000. In 64 bits the default
        // limit gives 0x100000000 instead of wrapping to 0.
        uint64_t top_limit = (limit + 1) & ~(page_size - 1);
        bool found = false;
        for (const map_region &r : map_) {
            if (r.type != EfiConventionalMemory) continue;
            uint64_t top = std::min(r.start + r.pages * page_size, top_limit);
            // Written as a sum, because top - size could wrap below zero. It also drops regions
            // that start above the limit.
            if (top < r.start + size) continue;
            if (!found || top - size > start) start = top - size;
            found = true;
        }
        if (!found) return EFI_OUT_OF_RESOURCES;
        // The result needs no check: the range was just found inside a free entry.
        carve(start, pages, type);
    }
    // One number per call, so live_pages can keep two allocations apart that happen to lie side by
    // side.
    unsigned id = next_allocation_++;
    for (uint64_t p = 0; p < pages; p++) {
        uint32_t page = uint32_t(start + p * page_size);
        pages_[page] = {type, id};
        // A page handed out again is no longer a freed one; otherwise a later wrong free could be
        // reported as a double one.
        freed_pages_.erase(page);
    }
    *memory = start;
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
    if (pages == 0) {
        error("FreePages of 0 pages at " + hex(memory));
        return EFI_INVALID_PARAMETER;
    }
    if (memory % page_size) {
        error("FreePages of an unaligned address " + hex(memory));
        return EFI_INVALID_PARAMETER;
    }
    // All pages are checked before any is changed, so a refused call leaves everything as it was.
    // Freeing only part of an allocation is accepted.
    for (uint64_t p = 0; p < pages; p++) {
        uint64_t page = memory + p * page_size;
        // The range test comes first, because the cast would fold an address above 4 GiB onto a
        // low page.
        if (page > 0xffffffffull || !pages_.count(uint32_t(page))) {
            error((freed_pages_.count(uint32_t(page)) ? "double FreePages of page "
                                                      : "FreePages of a page never allocated: ") +
                  hex(page));
            return EFI_NOT_FOUND;
        }
    }
    for (uint64_t p = 0; p < pages; p++) {
        uint32_t page = uint32_t(memory + p * page_size);
        pages_.erase(page);
        freed_pages_.insert(page);
    }
    release(memory, pages);
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                         UINTN *descriptor_size, UINT32 *version) {
    if (!size) return EFI_INVALID_PARAMETER;
    UINTN needed = UINTN(map_.size() * descriptor_size_);
    // Checked before the other pointers, so the usual probe with size 0 and a null map gets the
    // needed size and the descriptor size. The key is not written here, so it comes only with a
    // complete map.
    if (*size < needed) {
        *size = needed;
        if (descriptor_size) *descriptor_size = descriptor_size_;
        if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!map || !key || !descriptor_size || !version) return EFI_INVALID_PARAMETER;
    uint8_t *out = reinterpret_cast<uint8_t *>(map);
    for (const map_region &r : map_) {
        memset(out, 0xee, descriptor_size_);  // the bytes past sizeof are not zero on purpose
        EFI_MEMORY_DESCRIPTOR d{};
        d.Type = r.type;
        d.PhysicalStart = r.start;
        d.VirtualStart = r.virtual_start;
        d.NumberOfPages = r.pages;
        d.Attribute = r.attribute;
        // Entries lie descriptor_size_ bytes apart, which may be more than the structure, so a
        // reader has to step by the returned size and not by sizeof.
        memcpy(out, &d, sizeof d);
        out += descriptor_size_;
    }
    *size = needed;
    *key = map_key_;
    *descriptor_size = descriptor_size_;
    *version = EFI_MEMORY_DESCRIPTOR_VERSION;
    return EFI_SUCCESS;
}

// Joins a page to the range before it when it follows directly and has the same allocation number.
// Two calls for one page each, side by side, stay two ranges; one call for two pages gives a
// single range.
std::vector<page_range> fake_firmware::live_pages() const {
    std::vector<page_range> out;
    for (const auto &entry : pages_) {
        if (!out.empty()) {
            page_range &last = out.back();
            // page_range holds no allocation number, so it is taken from the last page of the
            // range.
            auto prev = pages_.find(last.address + (last.pages - 1) * uint32_t(page_size));
            if (entry.first == last.address + last.pages * page_size &&
                prev->second.allocation == entry.second.allocation) {
                last.pages++;
                continue;
            }
        }
        out.push_back({entry.first, 1, entry.second.type});
    }
    return out;
}

uint32_t fake_firmware::live_page_count() const { return uint32_t(pages_.size()); }

// ---- Pool ----------------------------------------------------------------------------------

EFI_STATUS fake_firmware::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    if (!buffer || !valid_allocation_type(type)) return EFI_INVALID_PARAMETER;
    if (size > pool_limit) return EFI_OUT_OF_RESOURCES;
    void *block = nullptr;
    // UEFI pool is 8-byte aligned. A request for 0 bytes still gets a block with an address of its
    // own, which can be freed and checked like any other.
    if (posix_memalign(&block, 8, size ? size : 1) != 0) return EFI_OUT_OF_RESOURCES;
    memset(block, 0xaf, size);  // pool is not cleared: code must not rely on zeros
    pool_[uint32_t(uintptr_t(block))] = {uint32_t(size), type, true, false};
    // The regions stay as they are, but real firmware may change its map for a pool call, so it is
    // treated as a change here too.
    map_changed();
    *buffer = block;
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::free_pool(void *buffer) {
    // Only the exact start of a block is known. Null or a pointer into the middle of a block is
    // recorded as never allocated.
    auto it = pool_.find(uint32_t(uintptr_t(buffer)));
    if (it == pool_.end()) {
        error("FreePool of a block never allocated: " + hex(ptr(buffer)));
        return EFI_INVALID_PARAMETER;
    }
    if (!it->second.live) {
        error("double FreePool of " + hex(ptr(buffer)));
        return EFI_INVALID_PARAMETER;
    }
    // Kept (not released to malloc) until the fake goes: addresses are never reused, so a
    // second free is always seen, and tests may still read what was left in a freed block.
    it->second.live = false;
    map_changed();
    return EFI_SUCCESS;
}

// For data the firmware itself would own: cleared, neither logged nor open to injection, and left
// out of live_pool, so a leak check does not count it.
void *fake_firmware::firmware_pool(uint32_t size, EFI_MEMORY_TYPE type) {
    void *block = nullptr;
    if (posix_memalign(&block, 8, size ? size : 1) != 0) abort();
    memset(block, 0, size);
    pool_[uint32_t(uintptr_t(block))] = {size, type, true, true};
    return block;
}

std::vector<pool_block> fake_firmware::live_pool() const {
    std::vector<pool_block> out;
    for (const auto &entry : pool_)
        if (entry.second.live && !entry.second.firmware_owned)
            out.push_back({entry.first, entry.second.size, entry.second.type});
    return out;
}

// Takes the start of a block; a pointer further inside gives false.
bool fake_firmware::pool_is_live(const void *block) const {
    auto it = pool_.find(uint32_t(uintptr_t(block)));
    return it != pool_.end() && it->second.live;
}

// ---- Events, timers, keys ------------------------------------------------------------------

fake_firmware::event_record *fake_firmware::find_event(EFI_EVENT event) {
    // The pointer is compared before it is followed, so a wild value just gives null. Closed
    // records stay in the list until the fake goes, so their address is not given to a new event.
    for (event_record *e : events_)
        if (e == event && !e->closed) return e;
    return nullptr;
}

EFI_STATUS fake_firmware::create_event(UINT32 type, EFI_EVENT *event) {
    if (!event) return EFI_INVALID_PARAMETER;
    event_record *e = new event_record{type};
    events_.push_back(e);
    *event = e;
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger) {
    event_record *e = find_event(event);
    if (!e || !(e->type & EVT_TIMER) || type > TimerRelative) return EFI_INVALID_PARAMETER;
    // Rounded up, so a timer never fires early: a trigger of 1 gives 1 us, and 10,000,000 gives
    // 1,000,000 us, one second.
    uint64_t us = (trigger + 9) / 10;  // 100 ns units
    e->armed = type != TimerCancel;
    e->deadline_us = now_us_ + us;
    // A periodic timer with trigger 0 gets period 0, and wait_for_event then treats it as firing
    // once.
    e->period_us = type == TimerPeriodic ? us : 0;
    return EFI_SUCCESS;
}

// The time may lie in the future: it says when the first queued key arrives, and wait_for_event
// moves the clock there.
bool fake_firmware::key_ready_at(uint64_t *at) const {
    if (keys_.empty()) return false;
    *at = keys_.front().at_us;
    return true;
}

// Nothing really waits: the event that falls due first is chosen and the clock jumps to its time.
EFI_STATUS fake_firmware::wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
    if (count == 0 || !events || !index) return EFI_INVALID_PARAMETER;
    bool found = false;
    uint64_t best_at = 0;
    UINTN best = 0;
    for (UINTN i = 0; i < count; i++) {
        event_record *e = find_event(events[i]);
        if (!e) {
            error("WaitForEvent on an unknown or closed event");
            *index = i;
            return EFI_INVALID_PARAMETER;
        }
        uint64_t at;
        // at is set only when the event can become ready: by key_ready_at for the key event, by
        // the comma expression for an armed timer. An idle timer leaves it unset and ready false.
        bool ready = e->key_event ? key_ready_at(&at) : (e->armed && (at = e->deadline_us, true));
        // The earliest time wins even if several events are overdue; on equal times the lower
        // index wins, because the comparison is strict.
        if (ready && (!found || at < best_at)) {
            found = true;
            best_at = at;
            best = i;
        }
    }
    // No armed timer and no queued key: real firmware would hang here, so the test gets an error
    // instead.
    if (!found) {
        error("WaitForEvent would wait for ever");
        return EFI_UNSUPPORTED;
    }
    // The clock never runs backwards: at 500 an event due at 300 leaves it at 500, and one due at
    // 2000 moves it to 2000.
    now_us_ = std::max(now_us_, best_at);
    event_record *e = find_event(events[best]);
    // The key event is left as it is and stays ready until ReadKeyStroke takes the key.
    if (!e->key_event) {
        // The next deadline counts from the last one, not from now, so missed periods are
        // delivered one by one. With period 100, deadline 100 and the clock at 350, three waits
        // return at once and the fourth moves the clock to 400.
        if (e->period_us)
            e->deadline_us += e->period_us;
        else
            e->armed = false;
    }
    *index = best;
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::close_event(EFI_EVENT event) {
    event_record *e = find_event(event);
    if (!e) {
        error("CloseEvent of an unknown or closed event");
        return EFI_INVALID_PARAMETER;
    }
    if (e->key_event) {
        error("CloseEvent of the console's WaitForKey event");
        return EFI_INVALID_PARAMETER;
    }
    // Only marked, so that a later use or a second close is seen as misuse.
    e->closed = true;
    return EFI_SUCCESS;
}

unsigned fake_firmware::open_events() const {
    unsigned n = 0;
    for (const event_record *e : events_)
        if (!e->closed && !e->key_event) n++;
    return n;
}

void fake_firmware::push_key(CHAR16 unicode, UINT16 scan, uint64_t delay_us) {
    // The delay counts from the present fake time. Keys come out in the order they were pushed, so
    // a key with a shorter delay still waits behind an earlier one.
    keys_.push_back({{scan, unicode}, now_us_ + delay_us});
}

EFI_STATUS fake_firmware::read_key_stroke(EFI_INPUT_KEY *key) {
    if (!key) return EFI_INVALID_PARAMETER;
    // A key that is queued but not yet due counts as absent; Stall or WaitForEvent has to move the
    // clock first.
    if (keys_.empty() || keys_.front().at_us > now_us_) return EFI_NOT_READY;
    *key = keys_.front().key;
    keys_.erase(keys_.begin());
    return EFI_SUCCESS;
}

// ---- Console -------------------------------------------------------------------------------

EFI_STATUS fake_firmware::output_string(const CHAR16 *text) {
    // Recorded as misuse, but the text is kept, so the test can see what was written.
    if (exited_) error("OutputString after ExitBootServices");
    if (!text) return EFI_INVALID_PARAMETER;
    std::u16string t = text16(text);
    // Offset and length are stored before the text is appended, so each call can be cut out of the
    // joined text again.
    chunks_.push_back({console_.size(), t.size()});
    console_ += t;
    return EFI_SUCCESS;
}

// Converts the joined text, so a surrogate pair split over two OutputString calls still gives one
// character.
std::string fake_firmware::console_text() const { return to_utf8(console_); }

std::vector<std::u16string> fake_firmware::console_chunks() const {
    std::vector<std::u16string> out;
    for (const auto &c : chunks_)
        if (c.first + c.second <= console_.size())
            out.push_back(console_.substr(c.first, c.second));
    return out;
}

// ---- Handles and protocols -----------------------------------------------------------------

EFI_HANDLE fake_firmware::add_handle() {
    // The address of the record serves as the handle. Records live until the destructor, so
    // handles stay distinct.
    handle_record *h = new handle_record;
    handles_.push_back(h);
    return h;
}

void fake_firmware::add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
    handle_record *h = find_handle(handle);
    if (!h) {
        error("add_protocol on an unknown handle");
        return;
    }
    // A handle holds at most one interface per GUID: adding it again replaces the old pointer,
    // which lets a test swap a protocol.
    for (auto &p : h->protocols)
        if (p.first == guid) {
            p.second = interface;
            return;
        }
    h->protocols.push_back({guid, interface});
}

fake_firmware::handle_record *fake_firmware::find_handle(EFI_HANDLE handle) {
    for (handle_record *h : handles_)
        if (h == handle) return h;
    return nullptr;
}

unsigned fake_firmware::disconnect_count(EFI_HANDLE handle) const {
    for (handle_record *h : handles_)
        if (h == handle) return h->disconnects;
    return 0;
}

EFI_STATUS fake_firmware::handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid,
                                          void **interface) {
    if (!guid || !interface) return EFI_INVALID_PARAMETER;
    handle_record *h = find_handle(handle);
    if (!h) {
        // An unknown handle is misuse and is recorded, while a missing protocol on a known handle
        // is an ordinary EFI_UNSUPPORTED.
        error("HandleProtocol on an unknown handle " + hex(ptr(handle)));
        return EFI_INVALID_PARAMETER;
    }
    for (auto &p : h->protocols)
        if (p.first == *guid) {
            *interface = p.second;
            return EFI_SUCCESS;
        }
    return EFI_UNSUPPORTED;
}

EFI_STATUS fake_firmware::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
                                        UINTN *size, EFI_HANDLE *buffer) {
    if (!size || (type == ByProtocol && !guid)) return EFI_INVALID_PARAMETER;
    if (type != ByProtocol && type != AllHandles) return EFI_UNSUPPORTED;
    std::vector<EFI_HANDLE> found;
    for (handle_record *h : handles_) {
        bool match = type == AllHandles;
        // With AllHandles match is already true, so *guid is not read and may be null.
        for (auto &p : h->protocols) match = match || p.first == *guid;
        if (match) found.push_back(h);
    }
    if (found.empty()) return EFI_NOT_FOUND;
    UINTN needed = UINTN(found.size() * sizeof(EFI_HANDLE));
    // The size comes before the buffer check, so a probe with size 0 and a null buffer learns the
    // size. With three matches and 4-byte handles that is 12.
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (!buffer) return EFI_INVALID_PARAMETER;
    memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

// The handle whose device path is the longest whole-node prefix of *path and that carries
// the protocol; *path moves past the matched nodes.
EFI_STATUS fake_firmware::locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                             EFI_HANDLE *device) {
    if (!guid || !path || !*path || !device) return EFI_INVALID_PARAMETER;
    const uint8_t *given = reinterpret_cast<const uint8_t *>(*path);
    handle_record *best = nullptr;
    size_t best_length = 0;
    for (handle_record *h : handles_) {
        void *with_protocol = nullptr, *with_path = nullptr;
        for (auto &p : h->protocols) {
            if (p.first == *guid) with_protocol = p.second;
            if (p.first == EFI_DEVICE_PATH_PROTOCOL_GUID) with_path = p.second;
        }
        if (!with_protocol && !(with_path && *guid == EFI_DEVICE_PATH_PROTOCOL_GUID)) continue;
        // The handle needs the protocol as well as a path of its own; without a path there is
        // nothing to compare.
        if (!with_path) continue;
        const uint8_t *own = static_cast<const uint8_t *>(with_path);
        size_t offset = 0;
        bool match = true;
        // Compares whole nodes, header included, up to the handle's own end node, so a path never
        // matches in the middle of a node.
        while (own[offset] != END_DEVICE_PATH_TYPE) {
            // The length is stored low byte first and includes the 4-byte header. A smaller value
            // is treated as no match, since length 0 would keep the loop in place.
            size_t length = own[offset + 2] | own[offset + 3] << 8;
            if (length < 4 || memcmp(own + offset, given + offset, length) != 0) {
                match = false;
                break;
            }
            offset += length;
        }
        // On equal length the handle created first stays. !best lets a path that is only an end
        // node match with length 0. For a 20-byte hardware node followed by a file node, *path
        // ends up 20 bytes on, at the file node.
        if (match && (!best || offset > best_length)) {
            best = h;
            best_length = offset;
        }
    }
    if (!best) return EFI_NOT_FOUND;
    *device = best;
    *path =
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(given) + best_length);
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::locate_protocol(const EFI_GUID *guid, void **interface) {
    if (!guid || !interface) return EFI_INVALID_PARAMETER;
    // Handles are searched in order of creation, so the first one with the protocol wins.
    for (handle_record *h : handles_)
        for (auto &p : h->protocols)
            if (p.first == *guid) {
                *interface = p.second;
                return EFI_SUCCESS;
            }
    *interface = nullptr;
    return EFI_NOT_FOUND;
}

EFI_STATUS fake_firmware::disconnect_controller(EFI_HANDLE handle) {
    handle_record *h = find_handle(handle);
    if (!h) return EFI_INVALID_PARAMETER;
    // Only counted: the handle keeps its protocols, and tests read the number with
    // disconnect_count.
    h->disconnects++;
    return EFI_SUCCESS;
}

// ---- Configuration tables ------------------------------------------------------------------

EFI_STATUS fake_firmware::install_configuration_table(const EFI_GUID *guid, void *table) {
    if (!guid) return EFI_INVALID_PARAMETER;
    // A reference into the system table, so the count the stub sees changes together with the
    // entries.
    UINTN &n = system_table_.NumberOfTableEntries;
    UINTN i = 0;
    while (i < n && tables_[i].VendorGuid != *guid) i++;
    if (!table) {
        if (i == n) return EFI_NOT_FOUND;
        // Closes the gap so the entries stay in one run and keep their order: removing entry 1 of
        // 4 moves the 2 behind it.
        memmove(&tables_[i], &tables_[i + 1], (n - i - 1) * sizeof tables_[0]);
        n--;
    } else if (i < n) {
        // An entry with the same GUID is replaced in place, so a GUID appears at most once and the
        // count stays.
        tables_[i].VendorTable = table;
    } else {
        if (n == sizeof tables_ / sizeof tables_[0]) return EFI_OUT_OF_RESOURCES;
        tables_[n++] = {*guid, table};
    }
    // The entry count is part of the system table, so its checksum has to follow.
    update_crc();
    return EFI_SUCCESS;
}

void fake_firmware::install_table(const EFI_GUID &guid, void *table) {
    // Shares the service's code but bypasses the log and injection, so setting up tables does not
    // shift the call numbers of a test. The status is dropped.
    install_configuration_table(&guid, table);
}

void *fake_firmware::find_table(const EFI_GUID &guid) const {
    for (UINTN i = 0; i < system_table_.NumberOfTableEntries; i++)
        if (tables_[i].VendorGuid == guid) return tables_[i].VendorTable;
    return nullptr;
}

// ---- Exit and runtime ----------------------------------------------------------------------

EFI_STATUS fake_firmware::exit_boot_services(EFI_HANDLE image, UINTN key) {
    // Set before the checks: even a refused attempt limits which services may follow, see
    // boot_service_allowed.
    exit_attempted_ = true;
    if (image != image_handle_) {
        error("ExitBootServices with a handle other than the image's");
        return EFI_INVALID_PARAMETER;
    }
    if (key != map_key_) return EFI_INVALID_PARAMETER;  // the map changed since it was read
    exited_ = true;
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::get_variable(const CHAR16 *name, const EFI_GUID *vendor,
                                       UINT32 *attributes, UINTN *size, void *data) {
    if (!name || !vendor || !size) return EFI_INVALID_PARAMETER;
    auto it = variables_.find({text16(name), guid_text(*vendor)});
    if (it == variables_.end()) return EFI_NOT_FOUND;
    const stored_variable &v = it->second;
    // After the exit only variables with runtime access can be seen; the others act as if they did
    // not exist.
    if (exited_ && !(v.attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_NOT_FOUND;
    UINTN length = UINTN(v.data.size());
    if (*size < length) {
        *size = length;
        return EFI_BUFFER_TOO_SMALL;
    }
    // A variable without data can be read with a null buffer.
    if (!data && length) return EFI_INVALID_PARAMETER;
    if (length) memcpy(data, v.data.data(), length);
    *size = length;
    if (attributes) *attributes = v.attributes;
    return EFI_SUCCESS;
}

EFI_STATUS fake_firmware::set_variable_service(const CHAR16 *name, const EFI_GUID *vendor,
                                               UINT32 attributes, UINTN size, void *data) {
    if (!name || !*name || !vendor) return EFI_INVALID_PARAMETER;
    auto key = std::make_pair(text16(name), guid_text(*vendor));
    // Both forms delete: attributes 0, or no data without the append flag. An append of no data is
    // not a deletion and goes on below.
    if (attributes == 0 || (size == 0 && !(attributes & EFI_VARIABLE_APPEND_WRITE))) {
        return variables_.erase(key) ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    if (!data || !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
    const uint8_t *bytes = static_cast<const uint8_t *>(data);
    // Creates an empty entry when there is none, so an append to a missing variable makes it.
    // Appending 3 to the stored bytes 1, 2 gives 1, 2, 3; without the append flag only 3 is left.
    stored_variable &v = variables_[key];
    if (!(attributes & EFI_VARIABLE_APPEND_WRITE)) v.data.clear();
    // Append is a request, not a property of the variable, so get_variable never reports it.
    v.attributes = attributes & ~EFI_VARIABLE_APPEND_WRITE;
    v.data.insert(v.data.end(), bytes, bytes + size);
    return EFI_SUCCESS;
}

void fake_firmware::set_variable(const std::u16string &name, const EFI_GUID &vendor,
                                 UINT32 attributes, const std::vector<uint8_t> &data) {
    // Replaces the whole variable without the service's checks, log or injection, so a test can
    // also store states that SetVariable would refuse.
    variables_[{name, guid_text(vendor)}] = {attributes, data};
}

bool fake_firmware::has_variable(const std::u16string &name, const EFI_GUID &vendor) const {
    return variables_.count({name, guid_text(vendor)}) != 0;
}

std::vector<uint8_t> fake_firmware::variable(const std::u16string &name,
                                             const EFI_GUID &vendor) const {
    auto it = variables_.find({name, guid_text(vendor)});
    // A missing variable and an empty one both give an empty vector; has_variable tells them
    // apart.
    return it == variables_.end() ? std::vector<uint8_t>() : it->second.data;
}

EFI_STATUS fake_firmware::set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                                  EFI_MEMORY_DESCRIPTOR *map) {
    if (!exited_) {
        error("SetVirtualAddressMap before ExitBootServices");
        return EFI_UNSUPPORTED;
    }
    if (virtual_map_set_) return EFI_UNSUPPORTED;  // only once
    // The test against the structure size comes before the remainder, so a descriptor size of 0 is
    // refused and never used as a divisor.
    if (!map || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
        version != EFI_MEMORY_DESCRIPTOR_VERSION || size % descriptor_size)
        return EFI_INVALID_PARAMETER;
    std::vector<EFI_MEMORY_DESCRIPTOR> entries;
    for (UINTN offset = 0; offset < size; offset += descriptor_size) {
        EFI_MEMORY_DESCRIPTOR d;
        // Copied out, because entries lie descriptor_size apart, which may be more than the
        // structure.
        memcpy(&d, reinterpret_cast<uint8_t *>(map) + offset, sizeof d);
        bool known = false;
        // An entry must start exactly where a runtime region of the map starts; its page count is
        // not compared.
        for (const map_region &r : map_)
            known = known || (r.start == d.PhysicalStart && (r.attribute & EFI_MEMORY_RUNTIME));
        if (!known) return EFI_NOT_FOUND;
        entries.push_back(d);
    }
    // Applied only after all entries were accepted, so a refused call changes no region and may be
    // tried again.
    for (const EFI_MEMORY_DESCRIPTOR &d : entries)
        for (map_region &r : map_)
            if (r.start == d.PhysicalStart) r.virtual_start = d.VirtualStart;
    virtual_map_ = entries;
    virtual_map_set_ = true;
    return EFI_SUCCESS;
}

}  // namespace fake

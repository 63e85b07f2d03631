// A fake UEFI firmware for the stub's host tests (32-bit process, -m32).
//
// It builds a real EFI_SYSTEM_TABLE whose boot services, runtime services and console are
// static functions of the fake, so stub code calls it exactly as it calls firmware. Around
// the services it keeps what a test needs to see faults:
//   - a ledger of every page and pool allocation and its release (leaks, double frees, frees
//     of memory never handed out);
//   - a call log, and failure injection for the Nth call of one service or of all calls;
//   - a memory map over a real arena of the process's memory, whose key goes stale whenever
//     the map changes, as on real firmware with every page or pool allocation and free;
//   - variables, configuration tables, a handle database, console text and scripted keys,
//     and a virtual clock for Stall and timers (nothing sleeps).
//
// One fake_firmware exists at a time; constructing it also points uefi_system_table at it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "efi.h"

namespace fake {

// Service names, as recorded in the call log and used for failure injection. Protocol fakes
// built by tests may use names of their own with fake_firmware::enter.
namespace svc {
constexpr const char *AllocatePages = "AllocatePages";
constexpr const char *FreePages = "FreePages";
constexpr const char *GetMemoryMap = "GetMemoryMap";
constexpr const char *AllocatePool = "AllocatePool";
constexpr const char *FreePool = "FreePool";
constexpr const char *CreateEvent = "CreateEvent";
constexpr const char *SetTimer = "SetTimer";
constexpr const char *WaitForEvent = "WaitForEvent";
constexpr const char *CloseEvent = "CloseEvent";
constexpr const char *HandleProtocol = "HandleProtocol";
constexpr const char *LocateHandle = "LocateHandle";
constexpr const char *LocateDevicePath = "LocateDevicePath";
constexpr const char *InstallConfigurationTable = "InstallConfigurationTable";
constexpr const char *ExitBootServices = "ExitBootServices";
constexpr const char *Stall = "Stall";
constexpr const char *DisconnectController = "DisconnectController";
constexpr const char *LocateProtocol = "LocateProtocol";
constexpr const char *GetVariable = "GetVariable";
constexpr const char *SetVariable = "SetVariable";
constexpr const char *SetVirtualAddressMap = "SetVirtualAddressMap";
constexpr const char *OutputString = "OutputString";
constexpr const char *ReadKeyStroke = "ReadKeyStroke";
}  // namespace svc

struct logged_call {
    std::string service;
    std::vector<uint64_t> args;  // in the service's order; pointers as their 32-bit value
    EFI_GUID guid{};             // the GUID argument, for services that take one
    std::string text;            // UTF-8 of a CHAR16 argument (variable name, console text)
    EFI_STATUS status = EFI_SUCCESS;
    bool injected = false;        // status came from failure injection
    unsigned number = 0;          // 1-based over all calls
    unsigned service_number = 0;  // 1-based over calls of this service
};

// A memory-map entry as tests describe it.
struct map_region {
    UINT32 type;
    uint64_t start;
    uint64_t pages;
    uint64_t attribute = EFI_MEMORY_WB;
    uint64_t virtual_start = 0;
};

struct page_range {
    uint32_t address;
    uint32_t pages;
    EFI_MEMORY_TYPE type;
};

struct pool_block {
    uint32_t address;
    uint32_t size;
    EFI_MEMORY_TYPE type;
};

class fake_firmware {
public:
    // Arena of real memory that conventional memory must lie in: 256 MiB, 2 MiB aligned, at
    // the same address for every fake_firmware of the process.
    static constexpr uint32_t arena_size = 256u << 20;
    static constexpr UINTN default_descriptor_size = 48;  // not sizeof: proves the stride is read
    static constexpr unsigned forever = ~0u;

    fake_firmware();
    ~fake_firmware();
    fake_firmware(const fake_firmware &) = delete;
    fake_firmware &operator=(const fake_firmware &) = delete;

    static fake_firmware &current();

    EFI_SYSTEM_TABLE *system_table() { return &system_table_; }
    EFI_HANDLE image_handle() { return image_handle_; }
    EFI_LOADED_IMAGE_PROTOCOL &loaded_image() { return loaded_image_; }  // on image_handle()
    // LoadOptions = a copy of the text (no NUL unless given), LoadOptionsSize = its bytes.
    void set_load_options(const std::u16string &text);
    void set_load_options_bytes(const void *bytes, uint32_t size);

    // ---- Failure injection and call log ----
    // The nth call (1-based) of the service, and the `times - 1` calls after it, return status
    // without doing anything or writing any output.
    void fail(const std::string &service, unsigned nth, EFI_STATUS status, unsigned times = 1);
    // The nth call over all services (counting every call in the log).
    void fail_global(unsigned nth, EFI_STATUS status);
    // Runs before the nth call of the service is carried out (after it is logged).
    void before(const std::string &service, unsigned nth, std::function<void()> action);
    void clear_failures();

    const std::vector<logged_call> &calls() const { return calls_; }
    std::vector<logged_call> calls_of(const std::string &service) const;
    unsigned count(const std::string &service) const;
    unsigned total_calls() const { return unsigned(calls_.size()); }

    // For protocol fakes: logs a call; returns true when it is to fail, with *status set.
    // Finish a call that goes on with finish(status).
    bool enter(const char *service, std::vector<uint64_t> args, EFI_STATUS *status,
               const EFI_GUID *guid = nullptr, const CHAR16 *text = nullptr);
    EFI_STATUS finish(EFI_STATUS status);

    // Misuse seen: double or unknown frees, boot services after ExitBootServices, ...
    const std::vector<std::string> &errors() const { return errors_; }

    // ---- Ledger ----
    std::vector<page_range> live_pages() const;  // allocated by the stub, not freed
    std::vector<pool_block> live_pool() const;
    bool nothing_live() const { return live_pages().empty() && live_pool().empty(); }
    uint32_t live_page_count() const;
    // Pool that "an earlier stage" left, which the stub may free; not counted as the stub's.
    void *firmware_pool(uint32_t size, EFI_MEMORY_TYPE type = EfiBootServicesData);
    bool pool_is_live(const void *block) const;

    // ---- Memory map ----
    uint32_t arena_base() const { return arena_; }
    // Replaces the map; conventional memory outside the arena is refused (errors()).
    void set_memory_map(const std::vector<map_region> &regions);
    std::vector<map_region> memory_map() const { return map_; }
    void add_region(const map_region &region, size_t position = ~size_t(0));
    void remove_region(size_t index);
    void move_region(size_t from, size_t to);  // map order matters to first-fit walks
    void invalidate_map_key() { map_key_++; }  // the map "changed" behind the stub's back
    UINTN map_key() const { return map_key_; }
    void set_descriptor_size(UINTN size) { descriptor_size_ = size; }
    bool exited() const { return exited_; }

    // ---- Variables ----
    void set_variable(const std::u16string &name, const EFI_GUID &vendor, UINT32 attributes,
                      const std::vector<uint8_t> &data);
    bool has_variable(const std::u16string &name, const EFI_GUID &vendor) const;
    std::vector<uint8_t> variable(const std::u16string &name, const EFI_GUID &vendor) const;

    // ---- Configuration tables ----
    void install_table(const EFI_GUID &guid, void *table);  // without a log entry
    void *find_table(const EFI_GUID &guid) const;
    UINTN table_count() const { return system_table_.NumberOfTableEntries; }

    // ---- Handles ----
    EFI_HANDLE add_handle();
    void add_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
    unsigned disconnect_count(EFI_HANDLE handle) const;

    // ---- Console ----
    std::string console_text() const;  // all OutputString text as UTF-8
    const std::u16string &console_utf16() const { return console_; }
    std::vector<std::u16string> console_chunks() const;  // one per OutputString call
    void clear_console() { console_.clear(); }
    // A key that becomes available delay_us after now; ReadKeyStroke takes keys in order.
    void push_key(CHAR16 unicode, UINT16 scan = 0, uint64_t delay_us = 0);
    void remove_console_input() { system_table_.ConIn = nullptr; }

    // ---- Time and events ----
    uint64_t now_us() const { return now_us_; }  // advanced by Stall and WaitForEvent
    unsigned open_events() const;                // created and not closed

    // ---- Runtime ----
    const std::vector<EFI_MEMORY_DESCRIPTOR> &virtual_map() const { return virtual_map_; }

private:
    struct stored_variable {
        UINT32 attributes;
        std::vector<uint8_t> data;
    };
    struct handle_record {
        std::vector<std::pair<EFI_GUID, void *>> protocols;
        unsigned disconnects = 0;
    };
    struct event_record {
        UINT32 type;
        uint64_t deadline_us = 0;
        uint64_t period_us = 0;
        bool armed = false;
        bool closed = false;
        bool key_event = false;
    };
    struct queued_key {
        EFI_INPUT_KEY key;
        uint64_t at_us;
    };
    struct failure_rule {
        std::string service;  // empty: global
        unsigned first, last;
        EFI_STATUS status;
    };
    struct pool_record {
        uint32_t size;
        EFI_MEMORY_TYPE type;
        bool live;
        bool firmware_owned;
    };
    struct page_record {
        EFI_MEMORY_TYPE type;
        unsigned allocation;  // id of the AllocatePages call
    };

    // Service implementations; the static trampolines live in the .cpp.
    friend struct service_trampolines;
    EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                              EFI_PHYSICAL_ADDRESS *memory);
    EFI_STATUS free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
    EFI_STATUS get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                              UINTN *descriptor_size, UINT32 *version);
    EFI_STATUS allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
    EFI_STATUS free_pool(void *buffer);
    EFI_STATUS create_event(UINT32 type, EFI_EVENT *event);
    EFI_STATUS set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger);
    EFI_STATUS wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index);
    EFI_STATUS close_event(EFI_EVENT event);
    EFI_STATUS handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
    EFI_STATUS locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, UINTN *size,
                             EFI_HANDLE *buffer);
    EFI_STATUS locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                  EFI_HANDLE *device);
    EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table);
    EFI_STATUS exit_boot_services(EFI_HANDLE image, UINTN key);
    EFI_STATUS disconnect_controller(EFI_HANDLE handle);
    EFI_STATUS locate_protocol(const EFI_GUID *guid, void **interface);
    EFI_STATUS get_variable(const CHAR16 *name, const EFI_GUID *vendor, UINT32 *attributes,
                            UINTN *size, void *data);
    EFI_STATUS set_variable_service(const CHAR16 *name, const EFI_GUID *vendor, UINT32 attributes,
                                    UINTN size, void *data);
    EFI_STATUS set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                       EFI_MEMORY_DESCRIPTOR *map);
    EFI_STATUS output_string(const CHAR16 *text);
    EFI_STATUS read_key_stroke(EFI_INPUT_KEY *key);

    bool boot_service_allowed(const char *service);
    void map_changed() { map_key_++; }
    bool carve(uint64_t start, uint64_t pages, EFI_MEMORY_TYPE type);
    void release(uint64_t start, uint64_t pages);
    void merge_conventional();
    handle_record *find_handle(EFI_HANDLE handle);
    event_record *find_event(EFI_EVENT event);
    bool key_ready_at(uint64_t *at) const;
    void error(const std::string &text) { errors_.push_back(text); }
    void update_crc();

    uint32_t arena_;
    EFI_SYSTEM_TABLE system_table_{};
    EFI_BOOT_SERVICES boot_services_{};
    EFI_RUNTIME_SERVICES runtime_services_{};
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
    SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
    EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
    std::vector<uint8_t> load_options_;
    EFI_CONFIGURATION_TABLE tables_[64]{};
    std::u16string vendor_ = u"Fake firmware";

    std::vector<logged_call> calls_;
    std::map<std::string, unsigned> counts_;
    std::vector<failure_rule> failures_;
    std::vector<std::pair<std::pair<std::string, unsigned>, std::function<void()>>> hooks_;
    std::vector<std::string> errors_;
    std::vector<size_t> open_calls_;  // calls entered and not yet finished (they may nest)

    std::vector<map_region> map_;
    UINTN map_key_ = 1;
    UINTN descriptor_size_ = default_descriptor_size;
    bool exit_attempted_ = false;
    bool exited_ = false;
    bool virtual_map_set_ = false;
    std::map<uint32_t, page_record> pages_;  // page address -> allocation
    std::set<uint32_t> freed_pages_;
    unsigned next_allocation_ = 1;
    std::map<uint32_t, pool_record> pool_;

    std::map<std::pair<std::u16string, std::string>, stored_variable> variables_;
    std::vector<handle_record *> handles_;  // creation order; a handle is its record's address
    EFI_HANDLE image_handle_;
    EFI_HANDLE device_handle_;
    std::vector<event_record *> events_;
    event_record *key_event_;
    std::vector<queued_key> keys_;
    std::u16string console_;
    std::vector<std::pair<size_t, size_t>> chunks_;
    uint64_t now_us_ = 0;
    std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map_;
};

// UTF-16 to UTF-8, lone surrogates as U+FFFD.
std::string to_utf8(const std::u16string &text);
std::string guid_text(const EFI_GUID &guid);

}  // namespace fake

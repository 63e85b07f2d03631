// The stub's entry and main sequence. The order is what makes the clean-up simple: the
// processor check runs first, so a refused processor leaves no other table behind; the
// optional tables all exist before the memory-reservation record; and no_vamap_flag is final
// before the device-tree step decides on a virtual map.
#include "stub_main.h"

#include "boot_core_calls.h"
#include "command_line.h"
#include "console.h"
#include "device_tree.h"
#include "efi_calls.h"
#include "graphics.h"
#include "initrd.h"
#include "memory.h"
#include "processor_checks.h"
#include "rng_seed.h"
#include "stub_state.h"
#include "tpm_event_log.h"
#include "../image/image_constants.h"

// The link puts this word last in the image's data, so a file cut short lacks it.
extern "C" __attribute__((visibility("hidden"))) uint32_t data_end_mark;

namespace {

// A truncated file runs, under a loader that zero-fills what the file lacks, with its data
// gone: log level 0, an empty offset table, tables of null pointers. Nothing of the data is
// used before this test.
bool image_is_complete() {
    return *static_cast<volatile uint32_t *>(&data_end_mark) == DATA_END_MARK;
}

// Printed without the console layer, whose state is data: through the console the firmware's
// own table names, with a text that lies in the code section.
void report_truncated_image(EFI_SYSTEM_TABLE *table) {
    static const CHAR16 text[] = u"EFI stub: ERROR: Boot image is truncated\r\n";
    if (table->ConOut) table->ConOut->OutputString(table->ConOut, const_cast<CHAR16 *>(text));
}

// "IBI SYST", compared as its two 32-bit words.
bool signature_is_valid(const EFI_SYSTEM_TABLE *table) {
    const UINT64 signature = table->Hdr.Signature;
    return UINT32(signature) == UINT32(EFI_SYSTEM_TABLE_SIGNATURE) &&
           UINT32(signature >> 32) == UINT32(EFI_SYSTEM_TABLE_SIGNATURE >> 32);
}

// A firmware that cannot switch to a virtual map says so in its runtime-properties table; no
// table means every runtime service is there. Only ever sets the flag, so "efi=novamap" stays.
void test_runtime_properties() {
    const auto *table = static_cast<const EFI_RT_PROPERTIES_TABLE *>(
        find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
    const UINT32 supported = table ? table->RuntimeServicesSupported : EFI_RT_SUPPORTED_ALL;
    if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) no_vamap_flag = 1;
}

// Optional: a failure is reported and the boot goes on without the record.
void publish_memreserve_entry() {
    const efi::result<void *> pool = efi::allocate_pool(EfiLoaderData, sizeof(memreserve_entry));
    if (!pool.ok()) {
        log_stub_error("Failed to allocate memreserve entry!\n");
        return;
    }
    memreserve_entry *entry = static_cast<memreserve_entry *>(pool.value);
    entry->entry_word_0 = 0;
    entry->entry_word_1 = 0;
    entry->entry_quad = 0;
    if (efi::install_configuration_table(ORVEK_EFI_MEMRESERVE_LIST_GUID, entry) != EFI_SUCCESS) {
        log_stub_error("Failed to install memreserve config table!\n");
        efi::free_pool(entry);
    }
}

// After the exit nothing can boot instead, so a dictionary the boot core will not be able to place
// is refused while the firmware can still go on. Judged on the map as it stands, with room kept
// for what the device-tree step allocates later: the tree's buffer, the exit's map and the
// virtual map (each at most this map's size with 32 descriptors to spare), whole pages each.
// A map that cannot be read is left to the exit step to report.
EFI_STATUS check_dictionary_room(uint32_t kernel_dest) {
    memory_map_snapshot *map = nullptr;
    if (snapshot_memory_map(&map, false) != EFI_SUCCESS) return EFI_SUCCESS;
    const uint32_t map_pages =
        (map->memory_map_size + snapshot_spare_descriptors * map->descriptor_size + sizeof *map +
         EFI_PAGE_SIZE - 1) &
        ~(EFI_PAGE_SIZE - 1);
    const bool fits =
        dictionary_fits_memory_map(map->descriptors(), map->memory_map_size, map->descriptor_size,
                                   kernel_dest, tree_buffer_size + 2 * map_pages);
    efi::free_pool(map);
    if (fits) return EFI_SUCCESS;
    log_stub_error("No room for the XZ dictionary in the UEFI memory map\n");
    return EFI_LOAD_ERROR;
}

// The boot core decompresses the kernel after the exit from boot services, when the firmware
// can no longer boot anything else: what it would refuse in the payload's framing is refused
// while the firmware still can.
EFI_STATUS check_kernel_payload() {
    switch (check_payload_framing()) {
    case payload_framing_ok: return EFI_SUCCESS;
    case payload_framing_unsupported:
        log_stub_error("Kernel payload uses XZ settings the decoder does not support\n");
        return EFI_LOAD_ERROR;
    default: log_stub_error("Kernel payload is corrupt\n"); return EFI_LOAD_ERROR;
    }
}

}  // namespace

EFI_STATUS prepare_and_boot(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL *image,
                            uint32_t kernel_dest, const char *command_line) {
    EFI_STATUS status = check_processor_support();
    if (status != EFI_SUCCESS) return status;
    status = check_kernel_payload();
    if (status != EFI_SUCCESS) return status;

    framebuffer_record *screen = prepare_graphics();
    find_tpm_event_log();
    load_and_publish_initrd(image, initrd_soft_limit, initrd_hard_limit(kernel_dest), nullptr);
    publish_rng_seed();
    test_runtime_properties();
    publish_memreserve_entry();

    status = check_dictionary_room(kernel_dest);
    if (status == EFI_SUCCESS)
        status = build_tree_and_hand_off(image_handle, image, kernel_dest, command_line);

    // Back here, the boot failed; a step that returned success without handing off is still a
    // failure to the firmware.
    remove_framebuffer_record(screen);
    return status != EFI_SUCCESS ? status : EFI_LOAD_ERROR;
}

extern "C" EFI_STATUS uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *system_table) {
    uefi_system_table = system_table;
    if (!system_table || !signature_is_valid(system_table)) return EFI_INVALID_PARAMETER;
    if (!image_is_complete()) {
        report_truncated_image(system_table);
        return EFI_LOAD_ERROR;
    }
    // The firmware loaded the image where it chose; the libraries need run-time addresses.
    apply_load_offset_for_stub();

    EFI_LOADED_IMAGE_PROTOCOL *image = nullptr;
    char *command_line = nullptr;  // never freed: the kernel's bootargs point into it
    uint32_t kernel_dest = 0, image_length = 0, reserve_addr = 0, reserve_length = 0;

    EFI_STATUS status = efi::handle_protocol(image_handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &image);
    if (status != EFI_SUCCESS) {
        log_stub_error("Failed to get loaded image protocol\n");
        return status;
    }

    status = fetch_command_line(image, &command_line);
    if (status != EFI_SUCCESS) return status;

    // After the options, so that "quiet" silences it.
    log_stub_message(LEVEL_INFO "Booting Orvek Kernel...\n");

    status = reserve_kernel_area(&kernel_dest, &image_length, &reserve_addr, &reserve_length, image,
                                 image_handle);
    if (status != EFI_SUCCESS) {
        log_stub_error("Failed to relocate kernel\n");
        return status;
    }

    status = prepare_and_boot(image_handle, image, kernel_dest, command_line);

    // image_length is always 0, so the first release frees nothing; the kept 32 MiB is the
    // second.
    release_pages(image_length, kernel_dest);
    release_pages(reserve_length, reserve_addr);
    return status;
}

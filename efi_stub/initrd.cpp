// The initrd step. A provider on the vendor device path is the boot loader's explicit choice,
// so once that path exists the "initrd=" options are not even looked at; they are only the
// fallback for a firmware without one. Only the provider's initrd is measured.
#include "initrd.h"

#include "command_line.h"
#include "console.h"
#include "efi_calls.h"
#include "load_files.h"
#include "memory.h"
#include "orvek_guids.h"
#include "tpm_event_log.h"

// clang-format off
const uint8_t initrd_device_path[initrd_device_path_size] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 0x14, 0x00,
    // ORVEK_EFI_INITRD_MEDIA_GUID in its byte layout
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 0x04, 0x00,
};
// clang-format on

namespace {

// The load option naming initrd files, searched as UTF-16 in the raw load options.
constexpr CHAR16 initrd_option[] = u"initrd=";

void initrd_error(EFI_STATUS status) { log_stub_error("Failed to load initrd: 0x%lx\n", status); }

// Where the initrd was put: size bytes at start, in pages for held bytes.
struct loaded_initrd {
    uint32_t start;
    uint32_t size;
    uint32_t held;
};

// The Load File 2 road. EFI_NOT_FOUND from the path, protocol or page lookup means there is no
// provider to use; a load that goes wrong is EFI_LOAD_ERROR, with nothing left allocated.
EFI_STATUS load_from_provider(uint32_t hard_limit, loaded_initrd *out) {
    // The firmware only moves the pointer along the path; it never writes through it.
    auto *path =
        reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(initrd_device_path));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = efi::locate_device_path(EFI_LOAD_FILE2_PROTOCOL_GUID, &path, &handle);
    if (efi::failed(status)) return status;
    EFI_LOAD_FILE2_PROTOCOL *load_file = nullptr;
    status = efi::handle_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &load_file);
    if (efi::failed(status)) return status;

    UINTN size = 0;
    status = efi::load_file(load_file, path, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;

    const uint32_t held = size;
    uint32_t start = 0;
    status = allocate_pages_below(held, &start, hard_limit);
    if (efi::failed(status)) return status;

    // A provider that claims more than the buffer it was handed has either lied or written
    // past it; neither is an initrd to publish or measure.
    status = efi::load_file(load_file, path, &size, efi::pointer(start));
    if (efi::failed(status) || size > held) {
        release_pages(held, start);
        return EFI_LOAD_ERROR;
    }

    log_stub_message(LEVEL_INFO "Loaded initrd from ORVEK_EFI_INITRD_MEDIA_GUID device path\n");
    // A missing or failing TPM is no reason to boot without the initrd.
    if (size != 0 &&
        measure_tagged_data(efi::pointer(start), size, measure_row_initrd) == EFI_SUCCESS)
        log_stub_message(LEVEL_INFO "Measured initrd data into PCR 9\n");

    *out = {start, uint32_t(size), held};
    return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_and_publish_initrd(EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t soft_limit,
                                   uint32_t hard_limit, initrd_range_record **record_out) {
    if (no_initrd_flag) return EFI_SUCCESS;

    loaded_initrd initrd = {0, 0, 0};
    EFI_STATUS status = load_from_provider(hard_limit, &initrd);
    if (efi::failed(status)) {
        if (status != EFI_NOT_FOUND) {
            initrd_error(status);
            return status;
        }
        if (image == nullptr) return EFI_SUCCESS;
        status = load_files_from_option(image, initrd_option, efi::utf16_bytes(initrd_option),
                                        soft_limit, hard_limit, &initrd.start, &initrd.size);
        // No file named, or no file system to name one on (the loader has said so already).
        if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
        if (efi::failed(status)) {
            initrd_error(status);
            return status;
        }
        log_stub_message(LEVEL_INFO "Loaded initrd from command line option\n");
        initrd.held = initrd.size;
    }

    efi::result<void *> block = efi::allocate_pool(EfiLoaderData, sizeof(initrd_range_record));
    if (!block.ok()) {
        release_pages(initrd.held, initrd.start);
        initrd_error(block.status);
        return block.status;
    }
    auto *record = static_cast<initrd_range_record *>(block.value);
    record->initrd_start = initrd.start;
    record->initrd_length = initrd.size;
    status = efi::install_configuration_table(ORVEK_EFI_INITRD_MEDIA_GUID, record);
    if (efi::failed(status)) {
        efi::free_pool(record);
        release_pages(initrd.held, initrd.start);
        initrd_error(status);
        return status;
    }
    if (record_out != nullptr) *record_out = record;
    return EFI_SUCCESS;
}

// The file options of the raw load options. Options are searched as plain UTF-16 text: quotes
// and word boundaries mean nothing here, unlike on the kernel's command line.
//
// The volume is opened anew for every file and both its root and the file are closed before the
// next name is looked for, so no handle outlives one occurrence. The calls out are the boot
// services, the file-system and device-path-text protocols, the page helpers, log_stub_message
// and memcmp and memcpy.
#include "load_files.h"

#include <stddef.h>
#include <string.h>

#include "command_line.h"
#include "console.h"
#include "efi_calls.h"
#include "memory.h"

// In initialised data: the stub cannot rely on .bss, which lies beyond the loaded file.
EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text_proto
    __attribute__((section(".data.load_files"))) = nullptr;

namespace {

// The file information record, with room for a name of 255 characters and its NUL. The next
// file's name is composed in its name area, which GetInfo then overwrites.
constexpr uint32_t file_info_size = 592;
constexpr uint32_t name_offset = offsetof(EFI_FILE_INFO, FileName);
constexpr uint32_t name_limit = 255;  // characters, without the NUL
static_assert(name_offset + 2 * (name_limit + 1) == file_info_size, "the name area fills it");

constexpr CHAR16 slash = 0x2f;
constexpr CHAR16 backslash = 0x5c;

// The pages holding everything loaded so far: ceil(total / 4096) of them at address, none when
// total is 0.
struct file_buffer {
    uint32_t address;
    uint32_t total;
};

// The limits the buffer is sought below.
struct limits {
    uint32_t soft;
    uint32_t hard;
};

inline bool ends_name(CHAR16 c) { return c == 0 || c == 0x20 || c == 0x0a; }

// The first position p with p + L < n at which the L characters equal the name; n when none.
uint32_t find_option(const CHAR16 *text, uint32_t n, const CHAR16 *option, uint32_t length) {
    for (uint32_t p = 0; p + length < n; p++)
        if (memcmp(text + p, option, length * sizeof(CHAR16)) == 0) return p;
    return n;
}

EFI_STATUS open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs, EFI_FILE_PROTOCOL **root) {
    EFI_STATUS status = efi::open_volume(fs, root);
    if (efi::failed(status)) log_stub_error("Failed to open volume\n");
    return status;
}

// Finds the file system on the converted path and copies the file-path node that follows it
// into the name area. EFI_NOT_FOUND: no file system on it (or no path at all).
EFI_STATUS use_converted_path(EFI_DEVICE_PATH_PROTOCOL *path, CHAR16 *name,
                              EFI_SIMPLE_FILE_SYSTEM_PROTOCOL **fs) {
    EFI_HANDLE handle = nullptr;
    if (efi::failed(
            efi::locate_device_path(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &path, &handle)) ||
        efi::failed(efi::handle_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, fs)))
        return EFI_NOT_FOUND;

    if (path->Type != MEDIA_DEVICE_PATH || path->SubType != MEDIA_FILEPATH_DP) {
        log_stub_warning("Unexpected device path node type: (%x, %x)\n", unsigned(path->Type),
                         unsigned(path->SubType));
        return EFI_LOAD_ERROR;
    }

    // Whole characters of the node's path only; the name area keeps room for the NUL.
    const uint32_t length = device_path_node_length(path);
    uint32_t bytes = length > sizeof *path ? length - uint32_t(sizeof *path) : 0;
    if (bytes > 2 * name_limit) bytes = 2 * name_limit;
    bytes &= ~1u;
    memcpy(name, reinterpret_cast<const FILEPATH_DEVICE_PATH *>(path)->PathName, bytes);
    name[bytes / 2] = 0;
    return EFI_SUCCESS;
}

// The name as a device-path text. EFI_NOT_FOUND or EFI_UNSUPPORTED: it is no usable path of a
// file system and the caller tries the image's own volume. On success the name area holds the
// file's path on that volume.
EFI_STATUS open_by_device_path(CHAR16 *name, EFI_FILE_PROTOCOL **root) {
    if (path_from_text_proto == nullptr) {
        EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *found = nullptr;
        if (efi::failed(efi::locate_protocol(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &found)))
            return EFI_UNSUPPORTED;
        path_from_text_proto = found;
    }

    // A text that is no device path gives NULL, which the lookup refuses. The converted path is
    // the firmware's pool, ours to free once its remaining node is copied or refused.
    EFI_DEVICE_PATH_PROTOCOL *const converted =
        efi::convert_text_to_device_path(path_from_text_proto, name);
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    const EFI_STATUS status = use_converted_path(converted, name, &fs);
    if (converted != nullptr) efi::free_pool(converted);
    if (efi::failed(status)) return status;
    return open_volume(fs, root);
}

EFI_STATUS open_own_volume(EFI_HANDLE device, EFI_FILE_PROTOCOL **root) {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs_proto = nullptr;
    EFI_STATUS status =
        efi::handle_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &fs_proto);
    if (efi::failed(status)) {
        log_stub_error("Failed to handle fs_proto\n");
        return status;
    }
    return open_volume(fs_proto, root);
}

EFI_STATUS allocate_below_limits(uint32_t size, uint32_t *address, limits below) {
    if (below.soft < below.hard) {
        EFI_STATUS status = allocate_pages_below(size, address, below.soft);
        if (status != EFI_OUT_OF_RESOURCES) return status;
    }
    return allocate_pages_below(size, address, below.hard);
}

// Appends the open file to the buffer, moving what it holds when the page count grows. Once
// the pages for the file are held, buffer->total counts the file, so that a failed read
// releases them too.
EFI_STATUS append_file(EFI_FILE_PROTOCOL *file, const CHAR16 *name, uint8_t *info,
                       file_buffer *buffer, limits below) {
    UINTN info_size = file_info_size;
    EFI_STATUS status = efi::get_file_info(file, EFI_FILE_INFO_ID, &info_size, info);
    if (efi::failed(status)) {
        log_stub_error("Failed to get file info\n");
        return status;
    }
    uint64_t attribute, file_size;
    memcpy(&attribute, info + offsetof(EFI_FILE_INFO, Attribute), sizeof attribute);
    memcpy(&file_size, info + offsetof(EFI_FILE_INFO, FileSize), sizeof file_size);

    // A directory opens like a file but is no file to load; some firmware faults when it is
    // read as one. It is refused as a missing file is.
    if (attribute & EFI_FILE_DIRECTORY) {
        log_stub_error("Failed to open file: %ls\n", name);
        return EFI_NOT_FOUND;
    }

    // A total past 32 bits could neither be allocated nor handed on; it is refused, not cut.
    if (file_size > UINT32_MAX - buffer->total) {
        log_stub_error("Failed to allocate memory for files\n");
        return EFI_OUT_OF_RESOURCES;
    }
    const uint32_t size = uint32_t(file_size);
    const uint32_t new_total = buffer->total + size;

    if (efi::pages_for(new_total) > efi::pages_for(buffer->total)) {
        uint32_t address = 0;
        status = allocate_below_limits(new_total, &address, below);
        if (efi::failed(status)) {
            log_stub_error("Failed to allocate memory for files\n");
            return status;
        }
        if (buffer->total != 0) {
            memcpy(efi::pointer(address), efi::pointer(buffer->address), buffer->total);
            release_pages(buffer->total, buffer->address);
        }
        buffer->address = address;
    }

    uint8_t *position = static_cast<uint8_t *>(efi::pointer(buffer->address + buffer->total));
    buffer->total = new_total;
    uint32_t remaining = size;
    while (remaining != 0) {
        UINTN count = remaining;
        status = efi::read_file(file, &count, position);
        // A read that makes no progress would never end: the file is shorter than it said. One
        // that claims more than it was asked for has written past the buffer.
        if (efi::failed(status) || count == 0 || count > remaining) {
            log_stub_error("Failed to read file\n");
            return efi::failed(status) ? status : EFI_LOAD_ERROR;
        }
        position += count;
        remaining -= count;
    }
    return EFI_SUCCESS;
}

// Opens the file named in the name area, through its device path or on the image's volume, and
// appends it to the buffer. Root and file are closed again whatever happens once opened.
EFI_STATUS load_named_file(EFI_HANDLE device, uint8_t *info, file_buffer *buffer, limits below) {
    CHAR16 *name = reinterpret_cast<CHAR16 *>(info + name_offset);
    EFI_FILE_PROTOCOL *root = nullptr;
    EFI_STATUS status = open_by_device_path(name, &root);
    if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED)
        status = open_own_volume(device, &root);
    if (efi::failed(status)) return status;

    for (CHAR16 *c = name; *c != 0; c++)
        if (*c == slash) *c = backslash;

    EFI_FILE_PROTOCOL *file = nullptr;
    status = efi::open_file_to_read(root, name, &file);
    if (efi::failed(status)) {
        log_stub_error("Failed to open file: %ls\n", name);
        efi::close_file(root);
        return status;
    }

    // GetInfo overwrites the name area; a message about the file names it as it was opened.
    CHAR16 opened[name_limit + 1];
    memcpy(opened, name, sizeof opened);
    status = append_file(file, opened, info, buffer, below);
    efi::close_file(file);
    efi::close_file(root);
    return status;
}

}  // namespace

EFI_STATUS load_files_from_option(EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option_name,
                                  uint32_t option_name_bytes, uint32_t soft_limit,
                                  uint32_t hard_limit, uint32_t *address_out, uint32_t *size_out) {
    if (address_out == nullptr || size_out == nullptr) return EFI_INVALID_PARAMETER;

    void *options = image->LoadOptions;
    uint32_t options_size = image->LoadOptionsSize;
    adjust_load_options(&options, &options_size);
    const CHAR16 *text = static_cast<const CHAR16 *>(options);
    uint32_t n = text != nullptr ? options_size / 2 : 0;
    const uint32_t option_length = option_name_bytes / 2;

    alignas(8) uint8_t info[file_info_size];
    CHAR16 *name = reinterpret_cast<CHAR16 *>(info + name_offset);
    file_buffer buffer = {0, 0};
    const limits below = {soft_limit, hard_limit};

    for (;;) {
        const uint32_t p = find_option(text, n, option_name, option_length);
        if (p == n) break;

        uint32_t i = p + option_length;
        while (i < n && (text[i] == slash || text[i] == backslash)) i++;
        uint32_t copied = 0;
        while (copied < name_limit && i < n) {
            const CHAR16 c = text[i++];
            if (ends_name(c)) break;
            name[copied++] = c;
        }
        name[copied] = 0;
        // A name cut at 255 characters leaves its rest to be searched like any other text.
        text += i;
        n -= i;

        EFI_STATUS status = load_named_file(image->DeviceHandle, info, &buffer, below);
        if (efi::failed(status)) {
            release_pages(buffer.total, buffer.address);
            return status;
        }
    }

    *address_out = buffer.address;
    *size_out = buffer.total;
    return buffer.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}

// Protocol fakes for loading files, built on the fake firmware: simple file systems (volumes
// with files and directories), a device-path text converter whose paths the firmware's
// LocateDevicePath resolves to those volumes, and a Load File 2 provider.
//
// Every protocol call goes through fake_firmware::enter, so it is logged and failure injection
// (fail, fail_global) reaches it, under the service names below. Every handle a volume hands
// out is counted until closed, so a test can prove that nothing was left open.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "efi.h"
#include "fake_firmware.h"

namespace fake {

namespace svc {
constexpr const char *OpenVolume = "OpenVolume";
constexpr const char *Open = "Open";
constexpr const char *Close = "Close";
constexpr const char *GetInfo = "GetInfo";
constexpr const char *Read = "Read";
constexpr const char *ConvertTextToDevicePath = "ConvertTextToDevicePath";
constexpr const char *LoadFile = "LoadFile";
}  // namespace svc

class fake_file_systems;
struct file_service_trampolines;

// One volume. Paths are relative to its root, with backslashes ("boot\\a.img"), and compared
// exactly (case matters); a leading backslash in an Open name is allowed.
class fake_volume {
public:
    struct volume_file {
        std::vector<uint8_t> data;
        uint64_t file_size;   // what GetInfo reports; may differ from data.size()
        uint32_t read_limit;  // most bytes one Read returns; 0: no limit
        bool directory;
        uint32_t over_report;  // bytes a Read claims beyond those it copied
    };

    // A file whose FileSize is the size of data.
    volume_file &add_file(const std::u16string &path, const std::vector<uint8_t> &data);
    // A directory, FileSize 0; a Read of it fails and is recorded as misuse.
    volume_file &add_directory(const std::u16string &path);

    EFI_HANDLE handle() const { return handle_; }
    // The text the device-path converter knows this volume by ("VenHw(2)"); empty for the
    // image's own volume, which has no device path.
    const std::u16string &path_text() const { return text_; }
    // The volume's device path, closed by an end node.
    const std::vector<uint8_t> &device_path() const { return path_; }

private:
    friend class fake_file_systems;
    friend struct file_service_trampolines;
    struct volume_face {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first: the interface is the face
        fake_volume *owner;
    };
    volume_face face_{{0x10000, nullptr}, this};
    fake_file_systems *systems_ = nullptr;
    EFI_HANDLE handle_ = nullptr;
    std::u16string text_;
    std::vector<uint8_t> path_;
    std::deque<std::pair<std::u16string, volume_file>> files_;  // "" is the root; refs stay valid

    volume_file *find(const std::u16string &path);
};

// All volumes of one test, the device-path text converter, and the handle ledger. One exists
// at a time, alongside the fake_firmware it is built on.
class fake_file_systems {
public:
    explicit fake_file_systems(fake_firmware &fw);
    ~fake_file_systems();
    fake_file_systems(const fake_file_systems &) = delete;
    fake_file_systems &operator=(const fake_file_systems &) = delete;

    // The volume on the loaded image's DeviceHandle.
    fake_volume &image_volume();
    // A volume on a handle of its own with the device path [vendor hardware node n][end], whose
    // text is "VenHw(n)".
    fake_volume &add_volume();

    // The converter turns "<volume text>" followed by
    //   "/Msg(11)" into the volume's nodes, a messaging node (type 3, subtype 0x0b), an end node;
    //   "/HD(1)" into the nodes, a hard-drive media node (type 4, subtype 1), an end node;
    //   "/<path>" into the nodes, a file-path node holding <path> (300 'p' for "Long"), an end node;
    //   nothing into the nodes and an end node.
    // Any other text gives NULL. A converted path is pool of the fake firmware, taken with its
    // AllocatePool (logged and failable like any call; a refusal gives NULL), which the caller
    // must free.
    void install_path_from_text();
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *path_from_text() { return &path_from_text_; }

    // Roots and files handed out and not closed.
    unsigned open_handles() const;
    // Every name passed to Open, in order, as UTF-16.
    const std::vector<std::u16string> &open_names() const { return open_names_; }
    // Misuse seen: closing twice, using a closed handle, Open with a mode other than read, ...
    const std::vector<std::string> &errors() const { return errors_; }

private:
    struct file_handle {
        EFI_FILE_PROTOCOL protocol;  // first: the interface is the handle
        fake_volume *volume;
        std::u16string path;
        uint64_t position;
        bool open;
    };
    friend class fake_volume;
    friend struct file_service_trampolines;

    fake_volume &new_volume(EFI_HANDLE handle, const std::u16string &text);
    EFI_FILE_PROTOCOL *new_handle(fake_volume *volume, const std::u16string &path);
    file_handle *live(EFI_FILE_PROTOCOL *file, const char *service);

    fake_firmware &fw_;
    std::vector<std::unique_ptr<fake_volume>> volumes_;
    std::vector<std::unique_ptr<file_handle>> handles_;  // kept after Close: misuse is seen
    EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL path_from_text_{};
    fake_volume *image_volume_ = nullptr;
    std::vector<std::u16string> open_names_;
    std::vector<std::string> errors_;
};

// A Load File 2 provider on a handle whose device path is the initrd's vendor media path,
// built here from ORVEK_EFI_INITRD_MEDIA_GUID. Without a buffer, or with one too small, it
// answers probe_status (EFI_BUFFER_TOO_SMALL) with the size; with room it copies the data and
// answers load_status, reporting loaded_size bytes when that is set.
struct fake_load_file2 {
    EFI_LOAD_FILE2_PROTOCOL protocol;  // first: the interface is the object
    std::vector<uint8_t> data;
    EFI_STATUS probe_status = EFI_BUFFER_TOO_SMALL;
    EFI_STATUS load_status = EFI_SUCCESS;
    int64_t loaded_size = -1;   // the size a successful load reports; -1: the data's size
    std::vector<uint8_t> path;  // the handle's device path
    EFI_HANDLE handle = nullptr;
    // Per call: the FilePath it was given and the BootPolicy.
    std::vector<const void *> file_paths;
    std::vector<BOOLEAN> boot_policies;

    explicit fake_load_file2(std::vector<uint8_t> bytes);
    fake_load_file2(const fake_load_file2 &) = delete;
    // with_protocol false: the device path alone, so LocateDevicePath for Load File 2 fails.
    void install(fake_firmware &fw, bool with_protocol = true);
};

// size bytes counting up from first.
std::vector<uint8_t> byte_pattern(uint8_t first, uint32_t size);

}  // namespace fake

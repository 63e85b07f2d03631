/*
 * Carries out UEFI file, path-conversion and Load File 2 calls in host memory. The protocol
 * structs point at static functions, which get back from the interface pointer to the fake object
 * because the protocol is its first member. A call passes through the fake firmware's enter, which
 * logs it and may fail it, and finish records the status. Volumes keep files by path, and a handle
 * names a volume and a path in it. The single live fake_file_systems owns both and collects misuse
 * as text; the fake firmware must exist before it, since volumes register their protocols there.
 */
#include "fake_file_system.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "orvek_guids.h"

namespace fake {
namespace {

// Protocol functions are plain C callbacks without a context argument, so they reach the live
// object through this pointer. The constructor sets it and the destructor clears it.
fake_file_systems *g_systems = nullptr;

// Keeps the low 32 bits and widens them again, the form in which addresses appear in the call log.
uint64_t ptr(const void *p) { return uint32_t(uintptr_t(p)); }

// Aborts instead of returning null, so callers use the result unchecked.
fake_file_systems &systems() {
    if (!g_systems) {
        fprintf(stderr, "fake file systems: a protocol was called with none alive\n");
        abort();
    }
    return *g_systems;
}

// Null gives an empty string, which lets Open record a name before it has checked it.
std::u16string text16(const CHAR16 *text) {
    std::u16string out;
    if (text)
        while (*text) out.push_back(*text++);
    return out;
}

// The length counts the 4-byte header and is stored low byte first: a 16-byte body gives 20, bytes
// 0x14 0x00; the 602-byte body of the "/Long" path gives 606, bytes 0x5e 0x02.
void put_node(std::vector<uint8_t> &path, uint8_t type, uint8_t subtype,
              const std::vector<uint8_t> &body) {
    const size_t length = 4 + body.size();
    path.push_back(type);
    path.push_back(subtype);
    path.push_back(uint8_t(length));
    path.push_back(uint8_t(length >> 8));
    path.insert(path.end(), body.begin(), body.end());
}

void put_end(std::vector<uint8_t> &path) {
    put_node(path, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
}

// Nodes of a path without its end node.
std::vector<uint8_t> without_end(const std::vector<uint8_t> &path) {
    // Requires a path closed by put_end, whose node is just the 4-byte header. The image's volume
    // has an empty path, but the converter skips it by its empty text before getting here.
    return std::vector<uint8_t>(path.begin(), path.end() - 4);
}

}  // namespace

std::vector<uint8_t> byte_pattern(uint8_t first, uint32_t size) {
    std::vector<uint8_t> out(size);
    // Step 7 is odd, so 256 bytes in a row hold 256 different values, and i >> 8 shifts each
    // following block by one. From first 1 the bytes run 1, 8, 15, and byte 256 is 2 instead of 1,
    // so data misplaced by a whole block does not compare equal.
    for (uint32_t i = 0; i < size; i++) out[i] = uint8_t(first + i * 7 + (i >> 8));
    return out;
}

// ---- Volumes -------------------------------------------------------------------------------

fake_volume::volume_file &fake_volume::add_file(const std::u16string &path,
                                                const std::vector<uint8_t> &data) {
    // Adding a path twice keeps both entries, and find returns the earlier one.
    files_.push_back({path, volume_file{data, data.size(), 0, false, 0}});
    return files_.back().second;
}

fake_volume::volume_file &fake_volume::add_directory(const std::u16string &path) {
    files_.push_back({path, volume_file{{}, 0, 0, true, 0}});
    return files_.back().second;
}

// Nothing ties a file to its parent: "boot\a.img" can be opened from the root by its full path
// even if no directory "boot" was added.
fake_volume::volume_file *fake_volume::find(const std::u16string &path) {
    for (auto &entry : files_)
        if (entry.first == path) return &entry.second;
    return nullptr;
}

// The protocol functions: log the call through the fake firmware, then carry it out.
struct file_service_trampolines {
    static fake_firmware &fw() { return fake_firmware::current(); }

    static EFI_STATUS OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
        EFI_STATUS s;
        // When enter returns true, a test has failed the call: s holds the status and the log
        // entry is complete, so finish must not run as well.
        if (fw().enter(svc::OpenVolume, {ptr(self), ptr(root)}, &s)) return s;
        if (!root) return fw().finish(EFI_INVALID_PARAMETER);
        // protocol is the first member of volume_face, so both share one address, and owner leads
        // on to the volume.
        fake_volume *volume = reinterpret_cast<fake_volume::volume_face *>(self)->owner;
        *root = systems().new_handle(volume, u"");
        return fw().finish(EFI_SUCCESS);
    }

    static EFI_STATUS Open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name,
                           UINT64 mode, UINT64 attributes) {
        EFI_STATUS s;
        if (fw().enter(svc::Open, {ptr(self), ptr(out), ptr(name), mode, attributes}, &s, nullptr,
                       name))
            return s;
        fake_file_systems &fs = systems();
        // Recorded before the argument checks, so names that are refused or not found are listed
        // too.
        fs.open_names_.push_back(text16(name));
        fake_file_systems::file_handle *h = fs.live(self, svc::Open);
        if (!h || !out || !name) return fw().finish(EFI_INVALID_PARAMETER);
        // Wrong modes and attributes are only noted; the open goes on, and the test finds the
        // message in errors().
        if (mode != EFI_FILE_MODE_READ) fs.errors_.push_back("Open with a mode other than read");
        if (attributes != 0) fs.errors_.push_back("Open for reading with attributes");
        fake_volume::volume_file *dir = h->volume->find(h->path);
        if (!dir || !dir->directory) {
            fs.errors_.push_back("Open on a handle that is not a directory");
            return fw().finish(EFI_INVALID_PARAMETER);
        }
        // A leading backslash starts at the root; an empty name opens the directory itself.
        std::u16string path = text16(name);
        // Noted before the backslashes are stripped. On a handle for "boot", the name "a.img"
        // gives "boot\a.img" and "\a.img" gives "a.img"; a lone "\" gives the root. "." and ".."
        // get no special treatment and are compared as text.
        const bool absolute = !path.empty() && path[0] == u'\\';
        const size_t first = path.find_first_not_of(u'\\');
        path = first == std::u16string::npos ? std::u16string() : path.substr(first);
        if (!absolute && !h->path.empty()) path = path.empty() ? h->path : h->path + u"\\" + path;
        if (!h->volume->find(path)) return fw().finish(EFI_NOT_FOUND);
        *out = fs.new_handle(h->volume, path);
        return fw().finish(EFI_SUCCESS);
    }

    // Close cannot fail in UEFI: the handle goes even when the call is failed by injection.
    static EFI_STATUS Close(EFI_FILE_PROTOCOL *self) {
        EFI_STATUS s;
        const bool injected = fw().enter(svc::Close, {ptr(self)}, &s);
        // Runs for an injected failure too, so a second Close is recorded as misuse whatever
        // status the first one returned.
        fake_file_systems::file_handle *h = systems().live(self, svc::Close);
        if (h) h->open = false;
        if (injected) return s;
        return fw().finish(h ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
    }

    static EFI_STATUS GetInfo(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                              void *buffer) {
        EFI_STATUS s;
        // The incoming *size is logged beside its address, because the call overwrites it.
        if (fw().enter(svc::GetInfo,
                       {ptr(self), ptr(type), ptr(size), ptr(buffer), size ? *size : 0}, &s, type))
            return s;
        fake_file_systems::file_handle *h = systems().live(self, svc::GetInfo);
        if (!h || !type || !size) return fw().finish(EFI_INVALID_PARAMETER);
        if (*type != EFI_FILE_INFO_ID) return fw().finish(EFI_UNSUPPORTED);
        // Cannot be null: a handle's path was found when it was opened, or is the root, and files
        // are never removed from a volume.
        const fake_volume::volume_file *file = h->volume->find(h->path);
        // GetInfo reports the last path component: "boot\a.img" gives "a.img", and the root gives
        // an empty name.
        const size_t slash = h->path.rfind(u'\\');
        const std::u16string own =
            slash == std::u16string::npos ? h->path : h->path.substr(slash + 1);
        // The name follows the structure with its terminator: "a.img" adds (5 + 1) * 2 = 12 bytes.
        const UINTN needed = UINTN(sizeof(EFI_FILE_INFO) + (own.size() + 1) * sizeof(CHAR16));
        if (*size < needed) {
            *size = needed;
            return fw().finish(EFI_BUFFER_TOO_SMALL);
        }
        // Checked after the size, so a probe with size 0 and no buffer gets the needed size
        // instead of this error.
        if (!buffer) return fw().finish(EFI_INVALID_PARAMETER);
        EFI_FILE_INFO info{};
        info.Size = needed;
        info.FileSize = file->file_size;
        // Rounded up to 512-byte blocks from the real data, not from file_size: 0 stays 0, 1 gives
        // 512 and 513 gives 1024.
        info.PhysicalSize = (file->data.size() + 511) & ~size_t(511);
        info.Attribute = EFI_FILE_READ_ONLY | (file->directory ? EFI_FILE_DIRECTORY : 0);
        memcpy(buffer, &info, sizeof info);
        memcpy(static_cast<uint8_t *>(buffer) + sizeof info, own.c_str(),
               (own.size() + 1) * sizeof(CHAR16));
        *size = needed;
        return fw().finish(EFI_SUCCESS);
    }

    // Up to *size bytes from the position, fewer when the file's read_limit says so; 0 at the
    // end of the data, whatever FileSize claims. A file's over_report is added to the count
    // reported (not copied, so the test's memory stays whole).
    static EFI_STATUS Read(EFI_FILE_PROTOCOL *self, UINTN *size, void *buffer) {
        EFI_STATUS s;
        if (fw().enter(svc::Read, {ptr(self), ptr(size), ptr(buffer), size ? *size : 0}, &s))
            return s;
        fake_file_systems::file_handle *h = systems().live(self, svc::Read);
        if (!h || !size) return fw().finish(EFI_INVALID_PARAMETER);
        const fake_volume::volume_file *file = h->volume->find(h->path);
        if (file->directory) {
            systems().errors_.push_back("Read of a directory");
            return fw().finish(EFI_UNSUPPORTED);
        }
        // Clamping the position first keeps the subtraction from wrapping below zero. With 100
        // bytes of data and position 90, a request for 64 gives 10, and the next one gives 0.
        uint64_t count = std::min<uint64_t>(
            *size, file->data.size() - std::min<uint64_t>(h->position, file->data.size()));
        if (file->read_limit) count = std::min<uint64_t>(count, file->read_limit);
        // At the end of the data nothing is copied, so a null buffer is accepted there.
        if (count && !buffer) return fw().finish(EFI_INVALID_PARAMETER);
        if (count) memcpy(buffer, file->data.data() + h->position, size_t(count));
        // Moves by the bytes really copied: over_report changes only the reported count, so the
        // next Read goes on right after the copied data. At the end of the data the count stays 0
        // even with over_report set.
        h->position += count;
        *size = UINTN(count + (count ? file->over_report : 0));
        return fw().finish(EFI_SUCCESS);
    }

    static EFI_DEVICE_PATH_PROTOCOL *ConvertTextToDevicePath(const CHAR16 *text) {
        EFI_STATUS s;
        // The service returns a pointer, not a status, so an injected failure shows as NULL; its
        // status is only in the log.
        if (fw().enter(svc::ConvertTextToDevicePath, {ptr(text)}, &s, nullptr, text))
            return nullptr;
        // Ends this log entry before the AllocatePool below opens its own, so the entry says
        // EFI_SUCCESS even when NULL is returned.
        fw().finish(EFI_SUCCESS);
        fake_file_systems &fs = systems();
        const std::u16string t = text16(text);
        for (auto &volume : fs.volumes_) {
            const std::u16string &name = volume->text_;
            // The volume text must be a prefix. It ends in a parenthesis, so "VenHw(1)" does not
            // match "VenHw(10)". The image's volume has no text, and without the empty check it
            // would match every input.
            if (name.empty() || t.compare(0, name.size(), name) != 0) continue;
            const std::u16string rest = t.substr(name.size());
            std::vector<uint8_t> path = without_end(volume->path_);
            if (rest == u"/Msg(11)") {
                put_node(path, 3, 0x0b, {0, 0, 0, 0});
            } else if (rest == u"/HD(1)") {
                // 38 zero bytes of body make a 42-byte node.
                put_node(path, MEDIA_DEVICE_PATH, 0x01, std::vector<uint8_t>(38, 0));
            } else if (rest.size() > 1 && rest[0] == u'/') {
                const std::u16string file =
                    rest == u"/Long" ? std::u16string(300, u'p') : rest.substr(1);
                std::vector<uint8_t> body;
                // The added u'\0' puts the terminator into the node; each character is written low
                // byte first, so "a" becomes 61 00 00 00.
                for (char16_t c : file + u'\0') {
                    body.push_back(uint8_t(c));
                    body.push_back(uint8_t(c >> 8));
                }
                put_node(path, MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
            } else if (!rest.empty()) {
                // Reached by a lone "/" or by text that does not go on with a slash. The remaining
                // volumes are still tried before NULL is returned.
                continue;
            }
            put_end(path);
            void *block = nullptr;
            if (fw().system_table()->BootServices->AllocatePool(
                    EfiBootServicesData, UINTN(path.size()), &block) != EFI_SUCCESS)
                return nullptr;
            memcpy(block, path.data(), path.size());
            return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(block);
        }
        return nullptr;
    }

    static EFI_STATUS LoadFile(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                               BOOLEAN boot_policy, UINTN *size, void *buffer) {
        EFI_STATUS s;
        if (fw().enter(
                svc::LoadFile,
                {ptr(self), ptr(path), boot_policy, ptr(size), ptr(buffer), size ? *size : 0}, &s))
            return s;
        auto *provider = reinterpret_cast<fake_load_file2 *>(self);
        // Recorded before any check, so a size probe followed by the load leaves two entries.
        provider->file_paths.push_back(path);
        provider->boot_policies.push_back(boot_policy);
        if (!size) return fw().finish(EFI_INVALID_PARAMETER);
        // Both probe forms get the size, whatever probe_status is set to.
        if (!buffer || *size < provider->data.size()) {
            *size = UINTN(provider->data.size());
            return fw().finish(provider->probe_status);
        }
        // With a failing load_status, neither the buffer nor *size is touched.
        if (provider->load_status == EFI_SUCCESS) {
            memcpy(buffer, provider->data.data(), provider->data.size());
            *size =
                UINTN(provider->loaded_size < 0 ? provider->data.size() : provider->loaded_size);
        }
        return fw().finish(provider->load_status);
    }
};

// ---- The file systems ----------------------------------------------------------------------

fake_file_systems::fake_file_systems(fake_firmware &fw) : fw_(fw) {
    if (g_systems) {
        fprintf(stderr, "fake file systems: only one at a time\n");
        abort();
    }
    g_systems = this;
    path_from_text_.ConvertTextToDevicePath = file_service_trampolines::ConvertTextToDevicePath;
}

// The firmware's handles keep pointers to the volumes' protocols, so these must not be used once
// this object is gone.
fake_file_systems::~fake_file_systems() { g_systems = nullptr; }

// Volumes are held by pointer, so the protocol address given to the firmware stays good while
// volumes_ grows.
fake_volume &fake_file_systems::new_volume(EFI_HANDLE handle, const std::u16string &text) {
    volumes_.emplace_back(new fake_volume);
    fake_volume &v = *volumes_.back();
    v.systems_ = this;
    v.handle_ = handle;
    v.text_ = text;
    v.face_.protocol.OpenVolume = file_service_trampolines::OpenVolume;
    // The root needs an entry of its own: Open looks up the path of the handle it is called on,
    // and a handle from OpenVolume has the path "".
    v.add_directory(u"");
    fw_.add_protocol(handle, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &v.face_.protocol);
    return v;
}

fake_volume &fake_file_systems::image_volume() {
    // Created on first use with the DeviceHandle of that moment, so a test that changes the handle
    // must do so earlier.
    if (!image_volume_) image_volume_ = &new_volume(fw_.loaded_image().DeviceHandle, u"");
    return *image_volume_;
}

fake_volume &fake_file_systems::add_volume() {
    // Counts every volume, the image's included: if image_volume() came first, the first added
    // volume is "VenHw(2)".
    const unsigned n = unsigned(volumes_.size()) + 1;
    const std::string digits = std::to_string(n);
    fake_volume &v = new_volume(fw_.add_handle(),
                                u"VenHw(" + std::u16string(digits.begin(), digits.end()) + u")");
    std::vector<uint8_t> guid(16, 0xa5);
    // The number in the last byte makes each volume's path different, so LocateDevicePath can tell
    // them apart.
    guid[15] = uint8_t(n);
    put_node(v.path_, 1, 4, guid);  // vendor-defined hardware node
    put_end(v.path_);
    // Registered once the path is complete, because appending to the vector could move the bytes
    // it points at.
    fw_.add_protocol(v.handle_, EFI_DEVICE_PATH_PROTOCOL_GUID, v.path_.data());
    return v;
}

// Until a test calls this, LocateProtocol finds no converter.
void fake_file_systems::install_path_from_text() {
    fw_.add_protocol(fw_.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &path_from_text_);
}

EFI_FILE_PROTOCOL *fake_file_systems::new_handle(fake_volume *volume, const std::u16string &path) {
    handles_.emplace_back(new file_handle{});
    file_handle &h = *handles_.back();
    h.protocol.Revision = 0x00010000;
    h.protocol.Open = file_service_trampolines::Open;
    h.protocol.Close = file_service_trampolines::Close;
    h.protocol.Read = file_service_trampolines::Read;
    h.protocol.GetInfo = file_service_trampolines::GetInfo;
    h.volume = volume;
    h.path = path;
    h.position = 0;
    h.open = true;
    return &h.protocol;
}

// Searches closed handles as well. They are never freed, so a new handle cannot take an old
// address, and a closed handle can be told from an unknown one.
fake_file_systems::file_handle *fake_file_systems::live(EFI_FILE_PROTOCOL *file,
                                                        const char *service) {
    for (auto &h : handles_)
        if (&h->protocol == file) {
            if (h->open) return h.get();
            errors_.push_back(std::string(service) + " on a closed file handle");
            return nullptr;
        }
    errors_.push_back(std::string(service) + " on an unknown file handle");
    return nullptr;
}

unsigned fake_file_systems::open_handles() const {
    return unsigned(std::count_if(handles_.begin(), handles_.end(),
                                  [](const std::unique_ptr<file_handle> &h) { return h->open; }));
}

// ---- Load File 2 ---------------------------------------------------------------------------

fake_load_file2::fake_load_file2(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
    protocol.LoadFile = file_service_trampolines::LoadFile;
    std::vector<uint8_t> guid(16);
    // Copies the GUID in its memory layout, which is how a device path holds it; the node is 4 +
    // 16 = 20 bytes long.
    memcpy(guid.data(), &ORVEK_EFI_INITRD_MEDIA_GUID, 16);
    put_node(path, MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, guid);
    put_end(path);
}

// The firmware keeps pointers into path and protocol, so this object must outlive their use and
// path must not be changed after the call.
void fake_load_file2::install(fake_firmware &fw, bool with_protocol) {
    handle = fw.add_handle();
    fw.add_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, path.data());
    if (with_protocol) fw.add_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol);
}

}  // namespace fake

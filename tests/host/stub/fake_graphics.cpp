// The fake graphics-output protocol; see fake_graphics.h.
#include "fake_graphics.h"

#include <stddef.h>
#include <string.h>

namespace fake {

namespace {
// Narrows a pointer to 32 bits, its full width in the -m32 build, so it can sit beside mode
// numbers in the argument list given to enter.
uint32_t address(const void *p) { return uint32_t(uintptr_t(p)); }
}  // namespace

graphics_mode rgb_mode(UINT32 width, UINT32 height) {
    return {width, height, PixelRedGreenBlueReserved8BitPerColor};
}

graphics_mode bgr_mode(UINT32 width, UINT32 height) {
    return {width, height, PixelBlueGreenRedReserved8BitPerColor};
}

graphics_mode blt_mode(UINT32 width, UINT32 height) { return {width, height, PixelBltOnly}; }

graphics_mode mask_mode(UINT32 width, UINT32 height, UINT32 red, UINT32 green, UINT32 blue,
                        UINT32 reserved) {
    return {width, height, PixelBitMask, {red, green, blue, reserved}};
}

graphics_mode rgb565_mode(UINT32 width, UINT32 height) {
    return mask_mode(width, height, 0xf800, 0x07e0, 0x001f, 0);
}

// Works on its own copy, so the caller's mode keeps its size. A size of 0 means the whole record,
// so this cannot make QueryMode report a size of 0.
graphics_mode short_info(graphics_mode mode, UINTN size) {
    mode.info_size = size;
    return mode;
}

// The face stores the addresses of this object and of mode_, so the fake has to stay where it was
// built.
fake_graphics::fake_graphics(std::vector<graphics_mode> modes, UINT32 current)
    : face{{&fake_graphics::query_mode, &fake_graphics::set_mode, nullptr, &mode_}, this},
      modes_(std::move(modes)) {
    for (const graphics_mode &m : modes_) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
        info.HorizontalResolution = m.width;
        info.VerticalResolution = m.height;
        info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(m.format);
        info.PixelInformation = m.masks;
        // A width of 800 with pixels_per_line 0 gives a scan line of 800 pixels; with 1024 each
        // line has 224 pixels of padding.
        info.PixelsPerScanLine = m.pixels_per_line ? m.pixels_per_line : m.width;
        infos_.push_back(info);
    }
    mode_.MaxMode = UINT32(modes_.size());
    // Has to come after the loop: switch_to keeps a pointer into infos_, which a later push_back
    // could leave dangling.
    switch_to(current);
}

// The firmware is given a pointer into this object, so the fake must outlive any use of the
// handle. Installing twice gives two handles that share one current mode and one set of records.
EFI_HANDLE fake_graphics::install(fake_firmware &fw, bool console_out) {
    EFI_HANDLE handle = fw.add_handle();
    fw.add_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &face.protocol);
    static int console_interface;  // only its presence counts
    if (console_out) fw.add_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_interface);
    return handle;
}

// A number beyond the table is still stored in Mode, but with a null Info; the size and frame
// buffer fields keep their earlier values. Only the constructor and direct callers can get here
// with such a number, because set_mode refuses it first.
void fake_graphics::switch_to(UINT32 mode) {
    mode_.Mode = mode;
    if (mode >= modes_.size()) {
        mode_.Info = nullptr;
        return;
    }
    mode_.Info = &infos_[mode];
    mode_.SizeOfInfo = sizeof infos_[mode];
    mode_.FrameBufferBase = modes_[mode].frame_buffer;
    // Deliberately unlike stride × height: the record must not take it.
    mode_.FrameBufferSize = 0x1234;
}

unsigned fake_graphics::live_info_blocks() const {
    unsigned n = 0;
    // Asks the firmware that is current now, so call this while the one that served the queries is
    // still current.
    for (void *block : handed_out_) n += fake_firmware::current().pool_is_live(block);
    return n;
}

EFI_STATUS fake_graphics::query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    // When enter returns true the status is already settled, and the call ends with no record in
    // errors or queried.
    if (fw.enter(svc::QueryMode, {address(self), mode, address(size), address(info)}, &status))
        return status;
    fake_graphics *g = from(self);
    if (!size || !info) {
        g->errors.push_back("QueryMode without outputs");
        return fw.finish(EFI_INVALID_PARAMETER);
    }
    if (mode >= g->modes_.size()) {
        g->errors.push_back("QueryMode of mode " + std::to_string(mode) + " beyond MaxMode");
        return fw.finish(EFI_INVALID_PARAMETER);
    }
    // Tested after the misuse checks, so a bad mode number is noted even if it is also listed
    // here. A query failed this way allocates nothing and is not added to queried.
    if (g->failing_queries.count(mode)) return fw.finish(EFI_DEVICE_ERROR);
    // Each query gets a fresh copy, so a caller that changes or frees its block leaves infos_
    // intact.
    void *block = fw.firmware_pool(sizeof g->infos_[mode]);
    memcpy(block, &g->infos_[mode], sizeof g->infos_[mode]);
    g->handed_out_.push_back(block);
    g->queried.push_back(mode);
    *size = g->modes_[mode].info_size ? g->modes_[mode].info_size : sizeof g->infos_[mode];
    *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(block);
    return fw.finish(EFI_SUCCESS);
}

EFI_STATUS fake_graphics::set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode) {
    fake_firmware &fw = fake_firmware::current();
    EFI_STATUS status;
    if (fw.enter(svc::SetMode, {address(self), mode}, &status)) return status;
    fake_graphics *g = from(self);
    // A refused mode leaves both the current mode and the set list as they were.
    if (mode >= g->modes_.size()) {
        g->errors.push_back("SetMode of mode " + std::to_string(mode) + " beyond MaxMode");
        return fw.finish(EFI_UNSUPPORTED);
    }
    g->switch_to(mode);
    g->set.push_back(mode);
    return fw.finish(EFI_SUCCESS);
}

}  // namespace fake

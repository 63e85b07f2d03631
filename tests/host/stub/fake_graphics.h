// A fake graphics-output protocol over the fake firmware: a table of modes, a current mode
// whose Info is the fake's own (the firmware's, only to be read), and QueryMode and SetMode
// that go through fake_firmware::enter, so the call log, fail() and fail_global() reach them.
//
// Every information block QueryMode hands out is pool of the fake firmware that the caller
// must free; live_info_blocks() counts those not freed.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "efi.h"
#include "fake_firmware.h"

namespace fake {

namespace svc {
constexpr const char *QueryMode = "QueryMode";
constexpr const char *SetMode = "SetMode";
}  // namespace svc

struct graphics_mode {
    UINT32 width;
    UINT32 height;
    UINT32 format;  // a PixelFormat value; any number, unknown ones included
    EFI_PIXEL_BITMASK masks{};
    UINT32 pixels_per_line = 0;  // 0: the width
    EFI_PHYSICAL_ADDRESS frame_buffer = 0x80000000u;
    UINTN info_size = 0;  // the SizeOfInfo QueryMode reports; 0: the whole record
};

// Shorthands for the mode table.
graphics_mode rgb_mode(UINT32 width, UINT32 height);
graphics_mode bgr_mode(UINT32 width, UINT32 height);
graphics_mode blt_mode(UINT32 width, UINT32 height);
graphics_mode mask_mode(UINT32 width, UINT32 height, UINT32 red, UINT32 green, UINT32 blue,
                        UINT32 reserved);
graphics_mode rgb565_mode(UINT32 width, UINT32 height);  // masks 0xf800, 0x07e0, 0x001f, 0
// The mode with information of only `size` bytes, as QueryMode reports it (the block it hands
// out still holds the whole record, so a reader that ignores the size sees a good mode).
graphics_mode short_info(graphics_mode mode, UINTN size);

struct fake_graphics {
    // The interface is the first member of a face that points back at its fake.
    struct graphics_face {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        fake_graphics *owner;
    } face;

    fake_graphics(std::vector<graphics_mode> modes, UINT32 current);
    fake_graphics(const fake_graphics &) = delete;
    fake_graphics &operator=(const fake_graphics &) = delete;

    // A new handle with this protocol, and with EFI_CONSOLE_OUT_DEVICE_GUID when asked.
    EFI_HANDLE install(fake_firmware &fw, bool console_out = false);

    UINT32 current() const { return mode_.Mode; }
    // Makes a mode current, as SetMode does but without a call.
    void switch_to(UINT32 mode);
    unsigned live_info_blocks() const;

    std::set<UINT32> failing_queries;  // QueryMode of these fails with EFI_DEVICE_ERROR
    std::vector<UINT32> queried;       // modes asked of QueryMode that answered
    std::vector<UINT32> set;           // modes asked of SetMode that it carried out
    std::vector<std::string> errors;   // misuse: a mode number beyond MaxMode, NULL outputs

private:
    static fake_graphics *from(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) {
        return reinterpret_cast<graphics_face *>(p)->owner;
    }
    static EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode, UINTN *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
    static EFI_STATUS set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 mode);

    std::vector<graphics_mode> modes_;
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> infos_;  // the firmware's own
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
    std::vector<void *> handed_out_;
};

}  // namespace fake

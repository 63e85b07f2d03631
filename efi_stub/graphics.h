// The kernel's screen: the graphics request of the "video=efifb:" options, the choice of a
// graphics-output device and mode, and the screen-information record published for the kernel
// as a configuration table under ORVEK_EFI_FRAMEBUFFER_RECORD_GUID.
//
// The step is optional: a missing device or a failed set-up withdraws the record and the boot
// goes on; a mode request that cannot be met is reported and the firmware's mode stays.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "efi.h"

#pragma GCC visibility push(hidden)

// What request_kind asks of setup_framebuffer.
constexpr uint32_t video_request_none = 0;        // leave the mode alone
constexpr uint32_t video_request_mode = 1;        // mode_or_width is a mode number
constexpr uint32_t video_request_resolution = 2;  // width, height, format and depth
constexpr uint32_t video_request_auto = 3;        // largest area, then greatest depth
constexpr uint32_t video_request_list = 4;        // print the modes and wait for a key

// request_format of a resolution request: a PixelFormat (rgb 0, bgr 1) or any.
constexpr int32_t video_format_any = -1;

struct graphics_request {
    uint32_t request_kind;
    uint32_t mode_or_width;  // kind 1: mode number; kind 2: width in pixels
    uint32_t height_px;      // kind 2
    int32_t request_format;  // kind 2: 0 rgb, 1 bgr, video_format_any
    uint8_t request_bpp;     // kind 2: count_pixel_bits wanted, 0 = any
};

// All zero until an option is parsed; only parse_video_option writes it, only
// setup_framebuffer reads it.
extern graphics_request video_request;

// The screen information handed to the kernel: 64 bytes, packed, little-endian. The offsets are
// the kernel's format and checked below.
struct __attribute__((packed)) framebuffer_record {
    uint8_t unused_00[15];
    uint8_t video_kind;
    uint8_t unused_10[2];
    uint16_t width_px;
    uint16_t height_px;
    uint16_t depth_bits;
    uint32_t fb_base_low;
    uint32_t fb_bytes;
    uint8_t unused_20[4];
    uint16_t stride_bytes;
    uint8_t red_bits;
    uint8_t red_shift;
    uint8_t green_bits;
    uint8_t green_shift;
    uint8_t blue_bits;
    uint8_t blue_shift;
    uint8_t reserved_bits;
    uint8_t reserved_shift;
    uint8_t unused_2e[4];
    uint16_t fixed_one;
    uint8_t unused_34[2];
    uint32_t feature_bits;
    uint32_t fb_base_high;
    uint8_t unused_3e[2];
};
static_assert(sizeof(framebuffer_record) == 64, "the record is 64 bytes");
static_assert(offsetof(framebuffer_record, video_kind) == 0x0f, "video_kind");
static_assert(offsetof(framebuffer_record, width_px) == 0x12, "width_px");
static_assert(offsetof(framebuffer_record, height_px) == 0x14, "height_px");
static_assert(offsetof(framebuffer_record, depth_bits) == 0x16, "depth_bits");
static_assert(offsetof(framebuffer_record, fb_base_low) == 0x18, "fb_base_low");
static_assert(offsetof(framebuffer_record, fb_bytes) == 0x1c, "fb_bytes");
static_assert(offsetof(framebuffer_record, unused_20) == 0x20, "gap at 0x20");
static_assert(offsetof(framebuffer_record, stride_bytes) == 0x24, "stride_bytes");
static_assert(offsetof(framebuffer_record, red_bits) == 0x26, "red_bits");
static_assert(offsetof(framebuffer_record, red_shift) == 0x27, "red_shift");
static_assert(offsetof(framebuffer_record, green_bits) == 0x28, "green_bits");
static_assert(offsetof(framebuffer_record, green_shift) == 0x29, "green_shift");
static_assert(offsetof(framebuffer_record, blue_bits) == 0x2a, "blue_bits");
static_assert(offsetof(framebuffer_record, blue_shift) == 0x2b, "blue_shift");
static_assert(offsetof(framebuffer_record, reserved_bits) == 0x2c, "reserved_bits");
static_assert(offsetof(framebuffer_record, reserved_shift) == 0x2d, "reserved_shift");
static_assert(offsetof(framebuffer_record, unused_2e) == 0x2e, "gap at 0x2e");
static_assert(offsetof(framebuffer_record, fixed_one) == 0x32, "fixed_one");
static_assert(offsetof(framebuffer_record, unused_34) == 0x34, "gap at 0x34");
static_assert(offsetof(framebuffer_record, feature_bits) == 0x36, "feature_bits");
static_assert(offsetof(framebuffer_record, fb_base_high) == 0x3a, "fb_base_high");
static_assert(offsetof(framebuffer_record, unused_3e) == 0x3e, "gap at 0x3e");

constexpr uint8_t framebuffer_video_kind = 0x70;
constexpr uint32_t framebuffer_feature_always = 0x1;
constexpr uint32_t framebuffer_feature_high_base = 0x2;  // fb_base_high is not 0

// Microseconds the mode list waits for a key, and stalls when no key can be read.
constexpr uint32_t mode_list_wait_us = 10000000;

// One "video" option's text after "efifb:": a comma list of "mode=N", "WxH[-rgb|-bgr|-D]",
// "auto" and "list". Every well-formed item overwrites the request; others are skipped.
void parse_video_option(const char *text);

// 1 when text begins with the whole of prefix (case-sensitive), else 0.
int has_prefix(const char *text, const char *prefix);

// The whole graphics step of the main sequence: probes for graphics-output handles and, when
// there is one, publishes the record and sets it up, withdrawing it again if that fails.
// Returns the published record or NULL; nothing here stops the boot. Only a probe that reports
// a handle list to size (EFI_BUFFER_TOO_SMALL) means a graphics-output handle exists.
framebuffer_record *prepare_graphics();

// A zero-filled record in EfiACPIReclaimMemory, already installed as the configuration table,
// or NULL (nothing printed). alloc_framebuffer_record is the name the main sequence uses.
framebuffer_record *install_framebuffer_record();
framebuffer_record *alloc_framebuffer_record();

// Chooses the device among the handles of protocol (the graphics-output GUID), applies
// video_request and fills the record from the mode that is current at the end.
// handle_buffer_size is the byte count the caller's size probe reported. EFI_SUCCESS also when
// the request could not be met; EFI_NOT_FOUND without a usable device; otherwise the status of
// the failed AllocatePool or LocateHandle. The caller withdraws the record on failure.
EFI_STATUS setup_framebuffer(framebuffer_record *record, const EFI_GUID *protocol,
                             UINTN handle_buffer_size);

// Withdraws the configuration table and frees the record; nothing for NULL.
void remove_framebuffer_record(framebuffer_record *record);

// Bits per pixel as requests and rankings compare them: 32 for every format but PixelBitMask,
// whose value is the span of the four masks together, gaps included.
uint8_t count_pixel_bits(uint32_t format, uint32_t red, uint32_t green, uint32_t blue,
                         uint32_t reserved);

// The lowest set bit of mask and the span up to its highest (both 0 for 0); returns the size.
uint8_t decode_color_mask(uint32_t mask, uint8_t *shift, uint8_t *size);

// Waits for a key on ConIn or for the timeout. EFI_SUCCESS with *key read, EFI_TIMEOUT,
// EFI_UNSUPPORTED without console input, or the status of the call that failed.
EFI_STATUS wait_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key);

#pragma GCC visibility pop

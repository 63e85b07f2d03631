// Graphics output: the request parsed from the options, then, under the firmware, the device,
// the mode and the screen-information record for the kernel.
//
// The request lives in initialised data (never .bss, which lies beyond the loaded file), and no
// initialised data holds an address: this runs before the image's relocations are applied.
#include "graphics.h"

#include <string.h>

#include "char_classes.h"
#include "console.h"
#include "efi_calls.h"
#include "orvek_guids.h"
#include "stub_state.h"

// An object whose initialiser is all zero would by default be placed in .bss, so the section is
// named explicitly to keep its bytes in the loaded file.
#define GRAPHICS_DATA __attribute__((section(".data.graphics")))

// Kind 0 is video_request_none, so without an option choose_mode falls through to its default and
// keeps the firmware's mode. A request_format of 0 would mean rgb, but it is read only for a
// resolution request, which stores its own format first.
graphics_request video_request GRAPHICS_DATA = {0, 0, 0, 0, 0};

namespace {

// Both the comma and the NUL end an item. The item parsers test this before storing anything, so
// trailing characters reject the item as a whole.
bool ends_item(char c) { return c == ',' || c == '\0'; }

bool is_decimal_digit(char c) {
    // Plain char may be signed; without the cast a byte above 0x7f would index before the table.
    return (character_classes[static_cast<uint8_t>(c)] & class_digit) != 0;
}

// "mode=N": stored only once the whole item has fitted.
bool parse_mode_item(const char *item, const char **end) {
    const char *cursor;
    const uint64_t mode = parse_unsigned(item + 5, &cursor, 0);
    if (!ends_item(*cursor)) return false;
    // Height, format and depth may still hold values from an earlier resolution item. They are not
    // read for this kind, so they need no reset.
    video_request.request_kind = video_request_mode;
    video_request.mode_or_width = uint32_t(mode);
    *end = cursor;
    return true;
}

// "WxH" with an optional "-rgb", "-bgr" or "-D".
bool parse_resolution_item(const char *item, const char **end) {
    const char *cursor;
    const uint64_t width = parse_unsigned(item, &cursor, 10);
    // Demanding a digit after the 'x' rejects "1024x" here, before the height is parsed.
    if (cursor[0] != 'x' || !is_decimal_digit(cursor[1])) return false;
    const uint64_t height = parse_unsigned(cursor + 1, &cursor, 10);
    // These defaults are stored even without a suffix, so in "800x600-rgb,1024x768" the second
    // item also clears the rgb demand of the first.
    int32_t format = video_format_any;
    uint64_t depth = 0;
    if (*cursor == '-') {
        cursor++;
        if (has_prefix(cursor, "rgb")) {
            format = PixelRedGreenBlueReserved8BitPerColor;
            cursor += 3;
        } else if (has_prefix(cursor, "bgr")) {
            format = PixelBlueGreenRedReserved8BitPerColor;
            cursor += 3;
        } else if (is_decimal_digit(*cursor)) {
            // "1024x768-32" asks for 32 bits and leaves the format at any; "-0" has the same
            // effect as no suffix.
            depth = parse_unsigned(cursor, &cursor, 10);
        } else {
            return false;
        }
    }
    // "800x600-rgb32" stops at the '3' and is refused here, with the earlier request still intact.
    if (!ends_item(*cursor)) return false;
    video_request.request_kind = video_request_resolution;
    video_request.mode_or_width = uint32_t(width);
    video_request.height_px = uint32_t(height);
    video_request.request_format = format;
    video_request.request_bpp = uint8_t(depth);
    *end = cursor;
    return true;
}

// "auto" or "list" as the whole item.
bool parse_word_item(const char *item, const char *word, uint32_t kind, const char **end) {
    const size_t length = strlen(word);
    // The prefix test must come first: only after it matches is item[length] known to lie within
    // the text. For "automatic", item[4] is 'm', so the item is refused.
    if (!has_prefix(item, word) || !ends_item(item[length])) return false;
    video_request.request_kind = kind;
    *end = item + length;
    return true;
}

// The first characters decide which parser runs. A parser that returns false has changed neither
// video_request nor *end, and parse_video_option relies on this when it skips the item.
bool parse_item(const char *item, const char **end) {
    if (has_prefix(item, "mode=")) return parse_mode_item(item, end);
    if (is_decimal_digit(*item)) return parse_resolution_item(item, end);
    return parse_word_item(item, "auto", video_request_auto, end) ||
           parse_word_item(item, "list", video_request_list, end);
}

// Refuses PixelBltOnly and the values above it: such a mode offers no linear frame buffer for
// fill_record to describe.
bool is_usable(uint32_t pixel_format) { return int32_t(pixel_format) <= int32_t(PixelBitMask); }

uint8_t mode_pixel_bits(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
    // The masks carry meaning only for PixelBitMask; count_pixel_bits ignores them for the other
    // formats.
    const EFI_PIXEL_BITMASK &m = info.PixelInformation;
    return count_pixel_bits(info.PixelFormat, m.RedMask, m.GreenMask, m.BlueMask, m.ReservedMask);
}

// A copy of a mode's information; the block QueryMode hands out is freed at once. Information
// shorter than the record lacks fields the choice reads, so such a mode counts as unanswered.
bool query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop, uint32_t mode,
                EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *out) {
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    if (efi::query_mode(gop, mode, &size, &info) != EFI_SUCCESS) return false;
    const bool whole = size >= sizeof *out;
    // The copy has to precede free_pool, which releases the block info points to. The block is
    // freed for a short answer too, so neither outcome leaks it.
    if (whole) memcpy(out, info, sizeof *out);
    efi::free_pool(info);
    return whole;
}

// The device at the console, else the first usable one met; NULL without any usable one.
EFI_GRAPHICS_OUTPUT_PROTOCOL *choose_device(const EFI_HANDLE *handles, UINTN count,
                                            const EFI_GUID &protocol) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *first = nullptr;
    for (UINTN i = 0; i < count; i++) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = nullptr;
        if (efi::handle_protocol(handles[i], protocol, &gop) != EFI_SUCCESS) continue;
        // Info describes the current mode, so a device is judged by the mode it is in now, not by
        // modes it could be switched to.
        if (!is_usable(gop->Mode->Info->PixelFormat)) continue;
        // Only the presence of the console protocol on the same handle matters; the pointer itself
        // is never used.
        void *console = nullptr;
        if (efi::handle_protocol(handles[i], EFI_CONSOLE_OUT_DEVICE_GUID, &console) == EFI_SUCCESS)
            return gop;
        // The search goes on after a usable device, since a later handle may be the console's.
        // With A usable, B blt-only at the console and C usable at the console, A is remembered, B
        // is skipped and C is returned.
        if (!first) first = gop;
    }
    return first;
}

// Every refusal returns the current number, which setup_framebuffer takes as nothing to switch.
uint32_t choose_numbered_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const uint32_t current = gop->Mode->Mode;
    const uint32_t wanted = video_request.mode_or_width;
    if (wanted == current) return current;
    if (wanted >= gop->Mode->MaxMode) {
        log_stub_error("Requested mode is invalid\n");
        return current;
    }
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
    if (!query_mode(gop, wanted, &info)) {
        log_stub_error("Couldn't get mode information\n");
        return current;
    }
    if (!is_usable(info.PixelFormat)) {
        log_stub_error("Invalid PixelFormat\n");
        return current;
    }
    return wanted;
}

// A negative format and a depth of 0 act as wildcards. Since rgb and bgr modes count as 32 bits,
// "-24" can match only a bit-mask mode whose masks span 24 bits.
bool matches_request(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &info) {
    const graphics_request &r = video_request;
    return info.HorizontalResolution == r.mode_or_width && info.VerticalResolution == r.height_px &&
           (r.request_format < 0 || r.request_format == int32_t(info.PixelFormat)) &&
           (r.request_bpp == 0 || r.request_bpp == mode_pixel_bits(info));
}

uint32_t choose_resolution_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const uint32_t current = gop->Mode->Mode;
    // Testing the current mode first avoids a needless switch when it already fits; otherwise the
    // lowest matching number wins.
    if (matches_request(*gop->Mode->Info)) return current;
    for (uint32_t mode = 0; mode < gop->Mode->MaxMode; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        // The order matters: info is filled only by a successful query_mode, so is_usable must
        // come after it.
        if (mode == current || !query_mode(gop, mode, &info) || !is_usable(info.PixelFormat))
            continue;
        if (matches_request(info)) return mode;
    }
    log_stub_error("Couldn't find requested mode\n");
    return current;
}

// Largest area first, then greatest depth; a tie keeps the earlier candidate.
uint32_t choose_best_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const uint32_t current = gop->Mode->Mode;
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *now = gop->Mode->Info;
    uint32_t best = current;
    uint32_t best_area = now->HorizontalResolution * now->VerticalResolution;
    uint8_t best_depth = mode_pixel_bits(*now);
    for (uint32_t mode = 0; mode < gop->Mode->MaxMode; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        if (mode == current || !query_mode(gop, mode, &info) || !is_usable(info.PixelFormat))
            continue;
        const uint32_t area = info.HorizontalResolution * info.VerticalResolution;
        const uint8_t depth = mode_pixel_bits(info);
        if (area < best_area) continue;
        // Here the area is at least the best so far, so a larger area wins at any depth and an
        // equal one only when deeper. Starting from 1024x768 (786432), 1280x720 (921600) takes
        // over, and a later 800x600 (480000) is dropped above.
        if (depth > best_depth || area > best_area) {
            best = mode;
            best_area = area;
            best_depth = depth;
        }
    }
    return best;
}

const char *format_text(uint32_t pixel_format) {
    switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    // Empty because list_modes prints the depth in this place.
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
    }
}

void list_modes(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    const uint32_t current = gop->Mode->Mode;
    const uint32_t max_mode = gop->Mode->MaxMode;
    log_stub_message("Available graphics modes are 0-%u\n", max_mode - 1);
    write_console_utf8("  * = current mode\n  - = unusable mode\n");
    for (uint32_t mode = 0; mode < max_mode; mode++) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info;
        // Modes that give no full answer are left out, so the printed numbers can have gaps;
        // unusable modes are still shown, marked '-'.
        if (!query_mode(gop, mode, &info)) continue;
        const unsigned depth = info.PixelFormat == PixelBitMask ? mode_pixel_bits(info) : 0;
        // With precision 0 a depth of 0 prints nothing, so lines end as in "1024x768-rgb" or, for
        // a bit mask, "1024x768-24", the same form the option accepts.
        log_stub_message("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode,
                         mode == current ? '*' : ' ', is_usable(info.PixelFormat) ? ' ' : '-',
                         info.HorizontalResolution, info.VerticalResolution,
                         format_text(info.PixelFormat), depth);
    }
    write_console_utf8("\nPress any key to continue (or wait 10 seconds)\n");
    EFI_INPUT_KEY key;
    const EFI_STATUS status = wait_key_or_timeout(mode_list_wait_us, &key);
    // A timeout is a normal end of the wait. On other failures the stall keeps the list on screen
    // for the same time.
    if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
        log_stub_error("Unable to read key, continuing in 10 seconds\n");
        efi::stall(mode_list_wait_us);
    }
}

// Only picks a number; setup_framebuffer does the switching. Listing therefore leaves the mode as
// it was.
uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *gop) {
    switch (video_request.request_kind) {
    case video_request_mode: return choose_numbered_mode(gop);
    case video_request_resolution: return choose_resolution_mode(gop);
    case video_request_auto: return choose_best_mode(gop);
    case video_request_list: list_modes(gop); return gop->Mode->Mode;
    default: return gop->Mode->Mode;
    }
}

// Geometry and pixel layout of the mode that is current now, as the firmware holds it.
void fill_record(framebuffer_record *record, const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *mode) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = mode->Info;
    record->video_kind = framebuffer_video_kind;
    record->width_px = uint16_t(info->HorizontalResolution);
    record->height_px = uint16_t(info->VerticalResolution);

    // The 64-bit base is split over two fields: 0x4010000000 gives high 0x40 and low 0x10000000,
    // and feature_bits becomes 3.
    const uint32_t base_high = uint32_t(mode->FrameBufferBase >> 32);
    record->fb_base_high = base_high;
    record->fb_base_low = uint32_t(mode->FrameBufferBase);
    record->fixed_one = 1;
    uint32_t features = framebuffer_feature_always;
    if (base_high != 0) features |= framebuffer_feature_high_base;

    const uint32_t per_line = info->PixelsPerScanLine;
    // For masks 0xf800, 0x07e0, 0x001f and 0 the sizes are 5, 6, 5 and 0, so the depth is 16 and
    // 1024 pixels per line give a stride of 2048 bytes.
    if (info->PixelFormat == PixelBitMask) {
        const EFI_PIXEL_BITMASK &m = info->PixelInformation;
        decode_color_mask(m.RedMask, &record->red_shift, &record->red_bits);
        decode_color_mask(m.GreenMask, &record->green_shift, &record->green_bits);
        decode_color_mask(m.BlueMask, &record->blue_shift, &record->blue_bits);
        decode_color_mask(m.ReservedMask, &record->reserved_shift, &record->reserved_bits);
        const uint16_t depth = uint16_t(record->red_bits + record->green_bits + record->blue_bits +
                                        record->reserved_bits);
        record->depth_bits = depth;
        record->stride_bytes = uint16_t((per_line * depth) >> 3);
    } else {
        // Any format but rgb and bit masks is laid out as bgr.
        const bool rgb = info->PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
        record->red_bits = 8;
        record->red_shift = rgb ? 0 : 16;
        record->green_bits = 8;
        record->green_shift = 8;
        record->blue_bits = 8;
        record->blue_shift = rgb ? 16 : 0;
        record->reserved_bits = 8;
        record->reserved_shift = 24;
        record->depth_bits = 32;
        // The stride comes from PixelsPerScanLine, not the width, because lines may be padded:
        // 1366 visible pixels stored as 1376 take 5504 bytes.
        record->stride_bytes = uint16_t(per_line * 4);
    }
    // The cast keeps the product unsigned; two uint16_t values would be multiplied as int, which
    // large sizes could overflow.
    record->fb_bytes = uint32_t(record->stride_bytes) * record->height_px;
    record->feature_bits = features;
}

}  // namespace

int has_prefix(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0 ? 1 : 0;
}

void parse_video_option(const char *text) {
    const char *cursor = text;
    while (*cursor != '\0') {
        const char *end;
        if (!parse_item(cursor, &end)) {
            // A rejected item leaves end unset, so the scan restarts from the item's first
            // character.
            end = cursor;
            while (!ends_item(*end)) end++;
        }
        // Steps over a comma but stays on the NUL, which ends the loop. An empty item, as in ",,",
        // still advances by one character.
        cursor = *end == ',' ? end + 1 : end;
    }
}

uint8_t count_pixel_bits(uint32_t format, uint32_t red, uint32_t green, uint32_t blue,
                         uint32_t reserved) {
    if (format != PixelBitMask) return 32;
    const uint32_t mask = red | green | blue | reserved;
    // __builtin_clz and __builtin_ctz are undefined for 0, hence the early return. A combined mask
    // of 0x00ffffff gives (32 - 8) - 0 = 24.
    if (mask == 0) return 0;
    return uint8_t((32 - __builtin_clz(mask)) - __builtin_ctz(mask));
}

uint8_t decode_color_mask(uint32_t mask, uint8_t *shift, uint8_t *size) {
    if (mask == 0) {
        *shift = 0;
        *size = 0;
        return 0;
    }
    // For 0x07e0 there are 5 clear bits below and 21 above, so the shift is 5 and the size 32 - 21
    // - 5 = 6.
    const int low = __builtin_ctz(mask);
    *shift = uint8_t(low);
    *size = uint8_t(32 - __builtin_clz(mask) - low);
    return *size;
}

EFI_STATUS wait_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY *key) {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL *con_in = efi::console_input();
    if (!con_in) return EFI_UNSUPPORTED;

    EFI_EVENT timer = nullptr;
    EFI_STATUS status = efi::create_timer_event(&timer);
    if (status != EFI_SUCCESS) return status;
    // The timer counts in units of 100 ns.
    status = efi::set_timer(timer, TimerRelative, UINT64(microseconds) * 10);
    if (status != EFI_SUCCESS) {
        efi::close_event(timer);
        return status;
    }
    // The order fixes the meaning of index below: 0 is the key, 1 the timer.
    EFI_EVENT events[2] = {con_in->WaitForKey, timer};
    UINTN index = 0;
    status = efi::wait_for_event(2, events, &index);
    if (status == EFI_SUCCESS) status = index != 0 ? EFI_TIMEOUT : efi::read_key_stroke(key);
    efi::close_event(timer);
    return status;
}

framebuffer_record *install_framebuffer_record() {
    // This memory type is preserved when boot services end, so the kernel can still read the
    // record.
    efi::result<void *> block =
        efi::allocate_pool(EfiACPIReclaimMemory, sizeof(framebuffer_record));
    if (!block.ok()) return nullptr;
    auto *record = static_cast<framebuffer_record *>(block.value);
    // Pool memory arrives with arbitrary contents, and fill_record never writes the unused fields.
    memset(record, 0, sizeof *record);
    if (efi::install_configuration_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID, record) !=
        EFI_SUCCESS) {
        efi::free_pool(record);
        return nullptr;
    }
    return record;
}

framebuffer_record *alloc_framebuffer_record() { return install_framebuffer_record(); }

EFI_STATUS setup_framebuffer(framebuffer_record *record, const EFI_GUID *protocol,
                             UINTN handle_buffer_size) {
    efi::result<void *> block = efi::allocate_pool(EfiLoaderData, handle_buffer_size);
    if (!block.ok()) return block.status;
    auto *handles = static_cast<EFI_HANDLE *>(block.value);

    // LocateHandle updates size to the bytes it stored, and the handle count is taken from that
    // rather than from the earlier probe.
    UINTN size = handle_buffer_size;
    EFI_STATUS status = efi::locate_handle(*protocol, &size, handles);
    if (status == EFI_SUCCESS) {
        EFI_GRAPHICS_OUTPUT_PROTOCOL *gop =
            choose_device(handles, size / sizeof(EFI_HANDLE), *protocol);
        if (!gop) {
            status = EFI_NOT_FOUND;
        } else {
            const uint32_t chosen = choose_mode(gop);
            if (chosen != gop->Mode->Mode && efi::set_mode(gop, chosen) != EFI_SUCCESS)
                log_stub_error("Failed to set requested mode\n");
            // Reads gop->Mode after the attempted switch, so the record describes the mode really
            // in force even when set_mode failed.
            fill_record(record, gop->Mode);
        }
    }
    efi::free_pool(handles);
    return status;
}

framebuffer_record *prepare_graphics() {
    UINTN size = 0;
    // Size query only: no buffer, so the firmware just reports the size.
    const EFI_STATUS probe = efi::locate_handle(EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &size, nullptr);
    if (probe != EFI_BUFFER_TOO_SMALL) return nullptr;

    framebuffer_record *record = alloc_framebuffer_record();
    if (record &&
        setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size) != EFI_SUCCESS) {
        remove_framebuffer_record(record);
        record = nullptr;
    }
    return record;
}

void remove_framebuffer_record(framebuffer_record *record) {
    if (!record) return;
    // Installing NULL under the GUID removes the entry. It comes before the free so that the table
    // never points at released memory.
    efi::install_configuration_table(ORVEK_EFI_FRAMEBUFFER_RECORD_GUID, nullptr);
    efi::free_pool(record);
}

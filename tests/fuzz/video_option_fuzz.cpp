// Fuzz target of the graphics request: fuzzer-chosen bytes, split at NUL bytes, are the texts of
// successive "video=efifb:" options, each in a heap block of exactly its length and terminator
// so that ASan sees any read past it. After every option the request must be one that
// setup_framebuffer can meet: a known kind, a resolution with a known format, and a depth only
// with the any-format choice; a kind can only come from an option that names it.
//
// Input: any bytes; each NUL ends one option's text.
#include "graphics.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

static_assert(sizeof(void *) == 4, "built -m32, like the stub");

namespace {

#define CHECK(condition)           \
    do {                           \
        if (!(condition)) abort(); \
    } while (0)

bool names(const std::string &text, const char *word) {
    return text.find(word) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    video_request = graphics_request{0, 0, 0, 0, 0};
    // Which kinds some option so far could have asked for.
    bool mode_named = false, resolution_named = false, auto_named = false, list_named = false;

    size_t start = 0;
    while (start <= size) {
        const uint8_t *nul = static_cast<const uint8_t *>(memchr(data + start, 0, size - start));
        const size_t length = nul ? size_t(nul - (data + start)) : size - start;
        char *text = static_cast<char *>(malloc(length + 1));
        memcpy(text, data + start, length);
        text[length] = '\0';

        const std::string option(text, length);
        mode_named |= names(option, "mode=");
        resolution_named |= names(option, "x");
        auto_named |= names(option, "auto");
        list_named |= names(option, "list");

        parse_video_option(text);
        free(text);

        const graphics_request &r = video_request;
        CHECK(r.request_kind <= video_request_list);
        CHECK(r.request_kind != video_request_mode || mode_named);
        CHECK(r.request_kind != video_request_auto || auto_named);
        CHECK(r.request_kind != video_request_list || list_named);
        if (r.request_kind == video_request_resolution) {
            CHECK(resolution_named);
            CHECK(r.request_format >= -1 && r.request_format <= 1);
            CHECK(r.request_format == video_format_any || r.request_bpp == 0);
        }
        start += length + 1;
    }
    return 0;
}

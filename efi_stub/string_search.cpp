/*
 * Compares the part afresh from each text position.
 */
#include "string_search.h"

bool contains_string(const char *text, const char *part) {
    for (;; ++text) {
        const char *t = text;
        const char *p = part;
        while (*p != '\0' && *t == *p) {
            ++t;
            ++p;
        }
        // Tested before the text's end, so an empty part matches even empty text.
        if (*p == '\0') return true;
        if (*text == '\0') return false;
    }
}

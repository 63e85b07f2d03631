// Tests of the stub's substring search.
#include "string_search.h"

#include <gtest/gtest.h>

namespace {

struct search_case {
    const char *text;
    const char *part;
    bool found;
};

constexpr search_case search_cases[] = {
    {"dtb=a.dtb", "dtb=", true},        // at the start
    {"quiet dtb=a.dtb", "dtb=", true},  // inside
    {"quiet dtb=", "dtb=", true},       // ends the text
    {"nodtb=1", "dtb=", true},          // inside a word: a plain substring
    {"ddtb=", "dtb=", true},            // after a false start that shares a prefix
    {"dtdtb=", "dtb=", true},
    {"aaab", "aab", true},  // a false start overlaps the match
    {"abababc", "ababc", true},
    {"quiet dtb", "dtb=", false},  // the text ends inside the part
    {"dtb", "dtb=", false},        // text shorter than the part
    {"DTB=a", "dtb=", false},      // case matters
    {"", "dtb=", false},
    {"", "", true},
    {"quiet", "", true},
};

}  // namespace

TEST(StringSearch, Table) {
    for (const search_case &c : search_cases)
        EXPECT_EQ(contains_string(c.text, c.part), c.found)
            << '"' << c.text << "\" / \"" << c.part << '"';
}

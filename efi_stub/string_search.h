// Substring search of the stub's option text, in place of the C library's general strstr: the
// stub's only search is for one short, fixed word in a short command line.
#pragma once

// True when `part` occurs anywhere in `text` (an empty `part` always does).
bool contains_string(const char *text, const char *part);

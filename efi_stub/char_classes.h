// Character classes of 8-bit codes (Latin-1 order) and the unsigned number parser of the stub's
// option parsers. Both are pure: no state, no firmware service.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Class bits of each entry of character_classes.
enum : uint8_t {
    class_upper = 0x01,
    class_lower = 0x02,
    class_digit = 0x04,
    class_control = 0x08,
    class_punctuation = 0x10,
    class_white_space = 0x20,
    class_hex_letter = 0x40,
    class_hard_space = 0x80,
};

// Hidden, so that users in other files reach it relative to the code and not through the GOT,
// which is not yet adjusted when the stub runs.
extern const uint8_t character_classes[256] __attribute__((visibility("hidden")));

// Reads an unsigned number in base (0: "0x"/"0X" and a hexadecimal digit choose 16, a leading
// "0" chooses 8, else 10; 16 steps over a leading "0x"/"0X"). No white space or sign is taken;
// the value wraps modulo 2^64. When end is given it receives the first character not taken.
uint64_t parse_unsigned(const char *text, const char **end, uint32_t base);

#ifdef __cplusplus
}

inline bool is_white_space(char c) {
    return (character_classes[static_cast<uint8_t>(c)] & class_white_space) != 0;
}

inline bool is_hex_digit(char c) {
    return (character_classes[static_cast<uint8_t>(c)] & (class_digit | class_hex_letter)) != 0;
}
#endif

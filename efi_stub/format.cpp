// Bounded formatter of the UEFI stub.
//
// Everything lives in locals: this runs before the image has adjusted its relocations, so there
// is no initialised data holding addresses, and the only call out is strnlen. Decimal digits of
// 64-bit values are made with 32-bit multiplications in base-10000 groups, so that no 64-bit
// division routine is needed; the divisions left are of 32-bit values by constants, which the
// compiler turns into multiplications.
#include "format.h"

#include <string.h>

static_assert(sizeof(int) == 4 && sizeof(long long) == 8, "32-bit int, 64-bit long long");

namespace {

enum : uint32_t {
    left_justify = 1u << 0,
    zero_pad = 1u << 1,
    plus_sign = 1u << 2,
    space_sign = 1u << 3,
    alternate_form = 1u << 4,
    signed_value = 1u << 5,
    lowercase_digits = 1u << 6,
    wide_source = 1u << 7,
};

enum class qualifier_kind : uint8_t { none, h, hh, l, ll };

struct conversion_spec {
    uint32_t flags;
    int32_t width;      // 0 when absent
    int32_t precision;  // -1 when absent
    qualifier_kind qualifier;
    uint32_t base;
    char sign;  // 0 for none
};

constexpr int32_t no_limit = 0x7fffffff;

// 20 characters hold the largest 64-bit value in decimal; octal needs 22.
constexpr uint32_t digit_field_size = 22;
constexpr uint32_t decimal_digits = 20;

constexpr uint32_t replacement_character = 0xFFFD;

inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The output position counts every byte produced; a byte is stored only below size.
struct output {
    char *buffer;
    uint32_t size;
    uint32_t count;

    void put(char c) {
        if (count < size) buffer[count] = c;
        ++count;
    }

    // c from a field's length up to its width; nothing when the length reaches it. Counting
    // up, not taking the difference, keeps the widest fields clear of overflow.
    void fill(char c, int32_t length, int32_t width) {
        for (; length < width; ++length) put(c);
    }

    // One UTF-8 sequence of a wide text. A multi-byte sequence is stored only whole and with
    // room left for the terminating NUL; otherwise a 0 marks the cut, so the buffer never holds
    // a broken sequence.
    void put_sequence(const uint8_t *bytes, uint32_t k) {
        if (k == 1) {
            put(static_cast<char>(bytes[0]));
            return;
        }
        if (k < size && count < size - k) {
            for (uint32_t i = 0; i < k; ++i) buffer[count + i] = static_cast<char>(bytes[i]);
        } else if (count < size) {
            buffer[count] = 0;
        }
        count += k;
    }
};

// Reads one character of a UTF-16 string and advances past it; a lone surrogate reads as
// U+FFFD and leaves the unit after it alone.
uint32_t next_code_point(const uint16_t *&units) {
    uint32_t unit = *units++;
    if (is_high_surrogate(unit)) {
        uint32_t next = *units;
        if (!is_low_surrogate(next)) return replacement_character;
        ++units;
        return 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
    }
    if (is_low_surrogate(unit)) return replacement_character;
    return unit;
}

// Encodes a code point as UTF-8; returns its length.
uint32_t encode_utf8(uint32_t code_point, uint8_t *bytes) {
    if (code_point < 0x80) {
        bytes[0] = static_cast<uint8_t>(code_point);
        return 1;
    }
    if (code_point < 0x800) {
        bytes[0] = static_cast<uint8_t>(0xC0 | (code_point >> 6));
        bytes[1] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        bytes[0] = static_cast<uint8_t>(0xE0 | (code_point >> 12));
        bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[2] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
        return 3;
    }
    bytes[0] = static_cast<uint8_t>(0xF0 | (code_point >> 18));
    bytes[1] = static_cast<uint8_t>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[3] = static_cast<uint8_t>(0x80 | (code_point & 0x3F));
    return 4;
}

// UTF-8 length of the whole characters of a UTF-16 string that fit in limit bytes. A high
// surrogate is taken only with 4 bytes left, whether or not its partner follows.
uint32_t count_wide(const uint16_t *units, uint32_t limit) {
    uint32_t n = 0;
    // The limit is tested before the unit is read: the units after a full limit need not exist
    // (load options need not end in a NUL).
    while (n < limit) {
        uint32_t unit = *units;
        if (unit == 0) break;
        uint32_t k = unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (k > limit - n) break;
        if (is_high_surrogate(unit)) {
            if (limit - n < 4) break;
            if (is_low_surrogate(units[1])) {
                n += 4;
                units += 2;
                continue;
            }
        }
        n += k;
        ++units;
    }
    return n;
}

void emit_wide(output &out, const uint16_t *units, uint32_t n) {
    uint32_t produced = 0;
    while (produced < n) {
        uint8_t bytes[4];
        uint32_t k = encode_utf8(next_code_point(units), bytes);
        out.put_sequence(bytes, k);
        produced += k;
    }
}

// Text field of %c and %s: space fill only, before the text or after it.
void emit_text(output &out, const conversion_spec &spec, const char *text, const uint16_t *units,
               uint32_t length) {
    // length is at most no_limit, so it fits the signed field arithmetic.
    const int32_t used = static_cast<int32_t>(length);
    bool left = (spec.flags & left_justify) != 0;
    if (!left) out.fill(' ', used, spec.width);
    if (units != nullptr) {
        emit_wide(out, units, length);
    } else {
        for (uint32_t i = 0; i < length; ++i) out.put(text[i]);
    }
    if (left) out.fill(' ', used, spec.width);
}

void format_character(output &out, conversion_spec &spec, va_list *arguments) {
    int value = va_arg(*arguments, int);
    if (spec.flags & wide_source) {
        uint16_t units[2] = {static_cast<uint16_t>(value), 0};
        emit_text(out, spec, nullptr, units, count_wide(units, no_limit));
        return;
    }
    char byte = static_cast<char>(value);
    emit_text(out, spec, &byte, nullptr, 1);
}

void format_string(output &out, conversion_spec &spec, va_list *arguments) {
    const void *pointer = va_arg(*arguments, const void *);
    uint32_t limit = spec.precision < 0 ? no_limit : static_cast<uint32_t>(spec.precision);
    if (pointer == nullptr) {
        emit_text(out, spec, "(null)", nullptr, limit >= 6 ? 6 : 0);
        return;
    }
    if (spec.flags & wide_source) {
        const uint16_t *units = static_cast<const uint16_t *>(pointer);
        emit_text(out, spec, nullptr, units, count_wide(units, limit));
        return;
    }
    const char *text = static_cast<const char *>(pointer);
    emit_text(out, spec, text, nullptr, static_cast<uint32_t>(strnlen(text, limit)));
}

// Decimal digits of a non-zero value, written backwards from end; returns the first digit.
char *put_decimal(char *end, uint64_t value) {
    uint32_t a0 = static_cast<uint32_t>(value) & 0xFFFF;
    uint32_t a1 = static_cast<uint32_t>(value >> 16) & 0xFFFF;
    uint32_t a2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
    uint32_t a3 = static_cast<uint32_t>(value >> 48);
    // Base-10000 digits of 2^16 (6, 5536), 2^32 (42, 9496, 7296) and 2^48 (281, 4749, 7671, 656).
    uint32_t carry = put_digit_group(end, a0 + 5536 * a1 + 7296 * a2 + 656 * a3);
    carry = put_digit_group(end - 4, carry + 6 * a1 + 9496 * a2 + 7671 * a3);
    carry = put_digit_group(end - 8, carry + 42 * a2 + 4749 * a3);
    carry = put_digit_group(end - 12, carry + 281 * a3);
    put_four_digits(end - 16, carry);
    char *first = end - decimal_digits;
    while (first < end && *first == '0') ++first;
    return first;
}

char *put_power_of_two_digits(char *end, uint64_t value, uint32_t shift, bool lowercase) {
    const uint32_t mask = (1u << shift) - 1;
    const char ten = lowercase ? 'a' : 'A';
    char *first = end;
    while (value != 0) {
        const uint32_t digit = static_cast<uint32_t>(value) & mask;
        *--first = static_cast<char>(digit < 10 ? '0' + digit : ten + (digit - 10));
        value >>= shift;
    }
    return first;
}

// The argument of an integer conversion as a magnitude; a signed one sets spec.sign. Values
// narrower than 64 bits are read as the promoted word and cut to their qualifier's width.
uint64_t read_magnitude(conversion_spec &spec, char conversion, va_list *arguments) {
    if (conversion == 'p')
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(*arguments, void *)));
    const bool is_signed = (spec.flags & signed_value) != 0;
    uint64_t value;
    if (spec.qualifier == qualifier_kind::ll) {
        value = is_signed ? static_cast<uint64_t>(va_arg(*arguments, long long))
                          : va_arg(*arguments, unsigned long long);
    } else {
        uint32_t word = is_signed ? static_cast<uint32_t>(va_arg(*arguments, int))
                                  : va_arg(*arguments, unsigned);
        const uint32_t unused_bits = spec.qualifier == qualifier_kind::hh  ? 24
                                     : spec.qualifier == qualifier_kind::h ? 16
                                                                           : 0;
        word <<= unused_bits;
        value = is_signed ? static_cast<uint64_t>(static_cast<int32_t>(word) >> unused_bits)
                          : word >> unused_bits;
    }
    if (!is_signed) return value;
    // The magnitude is taken in unsigned 64 bits, so the most negative value survives.
    if (static_cast<int64_t>(value) < 0) {
        spec.sign = '-';
        return 0 - value;
    }
    if (spec.flags & plus_sign)
        spec.sign = '+';
    else if (spec.flags & space_sign)
        spec.sign = ' ';
    return value;
}

void format_integer(output &out, conversion_spec &spec, char conversion, va_list *arguments) {
    const uint64_t magnitude = read_magnitude(spec, conversion, arguments);

    // At least -3 after the sign and the prefix: spec.width is never negative.
    int32_t width = spec.width;
    if (spec.sign != 0) --width;

    char field[digit_field_size];
    char *end = field + digit_field_size;
    char *first = end;  // the value 0 has no digits; the minimum length supplies its "0"
    if (magnitude != 0) {
        if (spec.base == 10)
            first = put_decimal(end, magnitude);
        else
            first = put_power_of_two_digits(end, magnitude, spec.base == 8 ? 3 : 4,
                                            (spec.flags & lowercase_digits) != 0);
    }
    const int32_t digits = static_cast<int32_t>(end - first);

    int32_t length = spec.precision >= 0 ? spec.precision : (conversion == 'p' ? 8 : 1);
    if (length < digits) length = digits;

    char prefix = 0;  // 'x' or 'X' after a "0"
    if (spec.flags & alternate_form) {
        if (spec.base == 8) {
            if (length == digits) ++length;
        } else if (length > 0) {
            prefix = conversion == 'X' ? 'X' : 'x';
            width -= 2;
        }
    }
    if ((spec.flags & zero_pad) && length < width) length = width;

    bool left = (spec.flags & left_justify) != 0;
    if (!left) out.fill(' ', length, width);
    if (spec.sign != 0) out.put(spec.sign);
    if (prefix != 0) {
        out.put('0');
        out.put(prefix);
    }
    out.fill('0', digits, length);
    for (char *digit = first; digit < end; ++digit) out.put(*digit);
    if (left) out.fill(' ', length, width);
}

}  // namespace

extern "C" int32_t read_field_number(const char **cursor, va_list *arguments) {
    const char *p = *cursor;
    if (*p == '*') {
        *cursor = p + 1;
        return va_arg(*arguments, int);
    }
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    *cursor = p;
    return static_cast<int32_t>(value);
}

extern "C" uint32_t put_digit_group(char *end, uint32_t x) {
    put_four_digits(end, x % 10000);
    return x / 10000;
}

extern "C" void put_four_digits(char *end, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        *--end = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

extern "C" uint32_t format_args_into(char *buffer, uint32_t size, const char *format,
                                     va_list arguments) {
    output out{buffer, size, 0};
    va_list args;
    va_copy(args, arguments);
    const char *cursor = format;
    for (;;) {
        char c = *cursor;
        if (c == 0) break;
        ++cursor;
        if (c != '%') {
            out.put(c);
            continue;
        }
        // Only the exact pair "%%" prints a "%"; "%-%" is an unsupported conversion.
        if (*cursor == '%') {
            out.put('%');
            ++cursor;
            continue;
        }

        conversion_spec spec{};
        spec.precision = -1;
        for (;; ++cursor) {
            uint32_t flag;
            switch (*cursor) {
            case '-': flag = left_justify; break;
            case '0': flag = zero_pad; break;
            case '+': flag = plus_sign; break;
            case ' ': flag = space_sign; break;
            case '#': flag = alternate_form; break;
            default: flag = 0; break;
            }
            if (flag == 0) break;
            spec.flags |= flag;
        }

        spec.width = read_field_number(&cursor, &args);
        if (spec.width < 0) {
            spec.flags |= left_justify;
            spec.width = static_cast<int32_t>(0u - static_cast<uint32_t>(spec.width));
            // INT_MIN has no positive counterpart; as a width it pads nothing, like 0.
            if (spec.width < 0) spec.width = 0;
        }
        if (spec.flags & left_justify) spec.flags &= ~zero_pad;

        if (*cursor == '.') {
            ++cursor;
            spec.precision = read_field_number(&cursor, &args);
            if (spec.precision >= 0)
                spec.flags &= ~zero_pad;
            else
                spec.precision = -1;
        }

        if (*cursor == 'h') {
            ++cursor;
            spec.qualifier = qualifier_kind::h;
            if (*cursor == 'h') {
                ++cursor;
                spec.qualifier = qualifier_kind::hh;
            }
        } else if (*cursor == 'l') {
            ++cursor;
            spec.qualifier = qualifier_kind::l;
            if (*cursor == 'l') {
                ++cursor;
                spec.qualifier = qualifier_kind::ll;
            }
        }

        char conversion = *cursor;
        bool supported = true;
        switch (conversion) {
        case 'c':
        case 's':
            spec.flags &= left_justify;
            if (spec.qualifier == qualifier_kind::l) spec.flags |= wide_source;
            if (conversion == 'c')
                format_character(out, spec, &args);
            else
                format_string(out, spec, &args);
            break;
        case 'd':
        case 'i':
        case 'u':
            if (conversion != 'u') spec.flags |= signed_value;
            spec.flags &= ~alternate_form;
            spec.base = 10;
            format_integer(out, spec, conversion, &args);
            break;
        case 'o':
            spec.base = 8;
            format_integer(out, spec, conversion, &args);
            break;
        case 'x':
        case 'p':
            spec.flags |= lowercase_digits;
            spec.base = 16;
            format_integer(out, spec, conversion, &args);
            break;
        case 'X':
            spec.base = 16;
            format_integer(out, spec, conversion, &args);
            break;
        default: supported = false; break;
        }
        if (!supported) break;
        ++cursor;
    }
    va_end(args);

    if (size != 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
    return out.count;
}

extern "C" uint32_t format_into(char *buffer, uint32_t size, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    uint32_t count = format_args_into(buffer, size, format, arguments);
    va_end(arguments);
    return count;
}

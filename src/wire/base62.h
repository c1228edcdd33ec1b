// Base62 integer texts: "0"-"9", "a"-"z", "A"-"Z" for digit values 0-61.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kv {

inline constexpr char kBase62Digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Digit value of every byte, -1 for bytes that are no digit.
inline constexpr std::array<int8_t, 256> kBase62Values = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(kBase62Digits[i])] = static_cast<int8_t>(i);
    return t;
}();

// Digit value of a byte, or -1.
inline int base62_digit(unsigned char c) { return kBase62Values[c]; }

// Text plus NUL into out; false (nothing written) when it does not fit.
bool b62_encode(int64_t value, char* out, size_t out_cap);
// Wrapping decode of a NUL-terminated text; ok reports success.
int64_t b62_decode(const char* text, bool& ok);
// Appends the Base62 text of an integer (no NUL).
void push_base62(std::string& out, int64_t n);
// The longest Base62 text of a 64-bit integer: a sign and 11 digits.
inline constexpr size_t kBase62MaxChars = 12;
// Writes the Base62 text of n to out, which must have room for
// kBase62MaxChars bytes (all of which may be overwritten); returns its length.
size_t write_base62(char* out, int64_t n);
// The integer that push_base62_scaled writes for value.
int64_t base62_scaled_integer(int64_t scale, bool use_scale, double value);
// Appends the Base62 text of value scaled and rounded (ties within 1e-12 of
// one half go to the even neighbour), or truncated when use_scale is false.
void push_base62_scaled(std::string& out, int64_t scale, bool use_scale, double value);

}  // namespace kv

// A sensor's value as the fact text carries it: multiplied by the
// compressor's scale and written in Base62 as a signed 64-bit number.
#pragma once

#include <cmath>
#include <cstddef>

#include "compress/compressor.h"
#include "wire/base62.h"

namespace kv {

inline constexpr double kScaledEnd = 0x1p63;  // scaled values are written as signed 64-bit numbers

// False for a value whose scaled form is not a 64-bit number (not finite or
// too large for the precision): it would be written as 0 or as the largest
// number, and read back as that.
inline bool value_fits(const FactCompressor& c, double value) {
    return std::fabs(value * static_cast<double>(c.scale)) < kScaledEnd;
}

// Writes the value's text at w (kBase62MaxChars bytes of room) and returns
// its length.
inline size_t write_value(char* w, const FactCompressor& c, double value) {
    return write_base62(w, base62_scaled_integer(c.scale, true, value));
}

}  // namespace kv

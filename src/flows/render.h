// Turns a compact fact text into the flat JSON object a host reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flows/reading_answer.h"
#include "wire/base62.h"

namespace kv {

// The members of a rendered text given to the decompression's answer (not
// cleared first); parts that do not have the expected form are left out.
// The answer keeps views of `text`, which must outlive its writing. False,
// with the answer incomplete, when the text holds more than max_readings
// sensor readings.
bool render_fact(std::string_view text, ReadingAnswer& answer, size_t max_readings);

// The Base62 fixed-point value of a reading (four implied decimals); 0.0 for
// any text that is not a well-formed, non-overflowing number. fact_fixed
// gives the integer before the scaling (0 in the same cases).
double fact_value(std::string_view text);
int64_t fact_fixed(std::string_view text);
// fact_fixed's integer in m, read in the same pass that checks the bytes:
// false when the text holds a byte that is neither a Base62 digit nor "-"
// (a text of digits and signs that is no number reads as 0 and passes).
// Inline for the usual value, a sign and up to ten digits read two at a
// time; anything else is read again by the general form.
bool fact_fixed_checked_general(std::string_view text, int64_t& m);
inline bool fact_fixed_checked(std::string_view text, int64_t& m) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    const bool neg = p != end && *p == '-';
    p += neg;
    // 62^10 - 1 is below 2^63: ten digits or fewer cannot overflow.
    if (end - p > 10) return fact_fixed_checked_general(text, m);
    uint64_t acc = 0;
    for (; end - p >= 2; p += 2) {
        const int d0 = base62_digit(p[0]), d1 = base62_digit(p[1]);
        if ((d0 | d1) < 0) return fact_fixed_checked_general(text, m);
        acc = acc * (62 * 62) + uint64_t(d0 * 62 + d1);
    }
    if (p != end) {
        const int d = base62_digit(*p);
        if (d < 0) return fact_fixed_checked_general(text, m);
        acc = acc * 62 + uint64_t(d);
    }
    m = neg ? -int64_t(acc) : int64_t(acc);
    return true;
}

}  // namespace kv

/*
 * Reads base-62 fact texts, with an optional leading '-', as signed integers holding the value
 * times 10^4, and hands the rendering of a fact text to render_into. fact_fixed ignores the
 * checked form's verdict and keeps m, which stays 0 whenever parsing stops early.
 */
#include "flows/render.h"

#include <cstdint>

#include "flows/render_parts.h"
#include "wire/base62.h"

namespace kv {

namespace {

// The value is not a number, and the rest of it holds only digits and signs.
bool only_digits_and_signs(const unsigned char* p, const unsigned char* end) {
    for (; p != end; ++p)
        if (*p != '-' && base62_digit(*p) < 0) return false;
    return true;
}

}  // namespace

bool fact_fixed_checked_general(std::string_view text, int64_t& m) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    // Empty text or a lone "-" reads no digit and gives m = 0 with true.
    m = 0;
    const bool neg = p != end && *p == '-';
    p += neg;
    uint64_t acc = 0;
    // 62^10 - 1 is below 2^63: ten digits or fewer cannot overflow.
    for (const auto* const unchecked = end - p > 10 ? p + 10 : end; p != unchecked; ++p) {
        const int d = base62_digit(*p);
        // On a stop m stays 0: true when the rest holds only '-' and base-62 digits, false for any
        // other byte.
        if (d < 0) return only_digits_and_signs(p, end);
        acc = acc * 62 + uint64_t(d);
    }
    for (; p != end; ++p) {
        const int d = base62_digit(*p);
        // Past ten digits, each step checks that acc * 62 + d stays within INT64_MAX.
        if (d < 0 || __builtin_mul_overflow(acc, uint64_t(62), &acc) || acc > uint64_t(INT64_MAX) - uint64_t(d))
            return only_digits_and_signs(p, end);
        acc += uint64_t(d);
    }
    m = neg ? -int64_t(acc) : int64_t(acc);
    return true;
}

int64_t fact_fixed(std::string_view text) {
    int64_t m;
    fact_fixed_checked_general(text, m);
    return m;
}

// Undoes the 10^4 scale: m = 12345 gives 1.2345.
double fact_value(std::string_view text) { return double(fact_fixed(text)) / 10000.0; }

bool render_fact(std::string_view text, ReadingAnswer& answer, size_t max_readings) {
    return render_into(text, answer, max_readings);
}

}  // namespace kv

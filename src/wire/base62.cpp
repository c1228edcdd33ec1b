#include "wire/base62.h"

#include <array>
#include <cmath>
#include <cstring>

namespace kv {
namespace {

// Digits of the magnitude, least significant first; returns the count.
int magnitude_digits(uint64_t mag, char buf[11]) {
    int n = 0;
    do {
        buf[n++] = kBase62Digits[mag % 62];
        mag /= 62;
    } while (mag);
    return n;
}

// Every two-digit group 00..ZZ, so that a sensor value takes half the
// divisions.
constexpr uint32_t kPairBase = 62 * 62;
constexpr std::array<char, 2 * kPairBase> kBase62Pairs = [] {
    std::array<char, 2 * kPairBase> t{};
    for (uint32_t i = 0; i < kPairBase; ++i) {
        t[2 * i] = kBase62Digits[i / 62];
        t[2 * i + 1] = kBase62Digits[i % 62];
    }
    return t;
}();

uint64_t magnitude(int64_t v) {
    return v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
}

int64_t saturate_to_i64(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(d);
}

}  // namespace

bool b62_encode(int64_t value, char* out, size_t out_cap) {
    if (out == nullptr || out_cap < 2) return false;
    char digits[11];
    const int n = magnitude_digits(magnitude(value), digits);
    const size_t s = value < 0 ? 1 : 0;
    if (n + s >= out_cap) return false;
    size_t o = 0;
    if (s) out[o++] = '-';
    for (int i = n - 1; i >= 0; --i) out[o++] = digits[i];
    out[o] = '\0';
    return true;
}

int64_t b62_decode(const char* text, bool& ok) {
    ok = false;
    if (text == nullptr || text[0] == '\0') return 0;
    const bool neg = text[0] == '-';
    const char* p = text + (neg ? 1 : 0);
    if (*p == '\0') return 0;
    uint64_t acc = 0;
    for (; *p; ++p) {
        int d = base62_digit(static_cast<unsigned char>(*p));
        if (d < 0) return 0;
        acc = acc * 62 + static_cast<uint64_t>(d);
    }
    ok = true;
    return static_cast<int64_t>(neg ? ~acc + 1 : acc);
}

size_t write_base62(char* out, int64_t n) {
    // Digits land right to left in a small buffer, which is copied out in
    // one fixed-size move. Magnitudes that fit 32 bits (nearly all sensor
    // values) divide in 32-bit arithmetic, which is cheaper.
    char text[2 * kBase62MaxChars];
    char* const end = text + kBase62MaxChars;
    char* p = end;
    uint64_t mag = magnitude(n);
    for (; mag > UINT32_MAX; mag /= 62) *--p = kBase62Digits[mag % 62];
    uint32_t small = static_cast<uint32_t>(mag);
    for (; small >= kPairBase; small /= kPairBase) {
        p -= 2;
        std::memcpy(p, &kBase62Pairs[2 * (small % kPairBase)], 2);
    }
    if (small >= 62) {
        p -= 2;
        std::memcpy(p, &kBase62Pairs[2 * small], 2);
    } else {
        *--p = kBase62Digits[small];
    }
    if (n < 0) *--p = '-';
    std::memcpy(out, p, kBase62MaxChars);  // p + 12 stays within text
    return size_t(end - p);
}

void push_base62(std::string& out, int64_t n) {
    char text[kBase62MaxChars];
    out.append(text, write_base62(text, n));
}

int64_t base62_scaled_integer(int64_t scale, bool use_scale, double value) {
    if (!use_scale) return saturate_to_i64(std::trunc(value));
    const double x = value * static_cast<double>(scale);
    if (!std::isfinite(x)) return 0;
    double fl;
    int64_t f;
    if (std::fabs(x) < 0x1p62) {
        // In this range the integer conversion is exact, so floor needs
        // no library call: truncate, and step down for negative fractions.
        f = static_cast<int64_t>(x);
        if (static_cast<double>(f) > x) --f;
        fl = static_cast<double>(f);
    } else {
        fl = std::floor(x);
        f = saturate_to_i64(fl);
    }
    const double r = x - fl;
    const int64_t up = f == INT64_MAX ? f : f + 1;
    if (r < 0.499999999999) return f;
    if (r > 0.500000000001) return up;
    return (f % 2 == 0) ? f : up;
}

void push_base62_scaled(std::string& out, int64_t scale, bool use_scale, double value) {
    push_base62(out, base62_scaled_integer(scale, use_scale, value));
}

}  // namespace kv

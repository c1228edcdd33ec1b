/*
 * Rewrites a unit string into the compact form the fact text carries. An empty or "unknown" unit
 * becomes "Z"; otherwise each "/"-separated piece is trimmed and written in turn. Within a piece,
 * trailing digits are kept as an exponent. A leading number is written in Base62, possibly folded
 * into a metric prefix, and the unit text left over goes through the compressor's unit code table.
 */
#include "compress/unit_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "util/ascii.h"
#include "util/utf8.h"
#include "wire/base62.h"

namespace kv {
namespace {

constexpr double kWholeTolerance = 1e-12;
constexpr size_t kStemLimit = 68;  // bytes of unit text kept after a number

struct UnitPrefix {
    std::string_view text;
    double factor;
};
// Tried largest first, so the first whole quotient wins: 5000 takes "k" with 5, and 20 takes "da"
// with 2.
constexpr UnitPrefix kPrefixes[] = {{"G", 1e9}, {"M", 1e6}, {"k", 1e3}, {"da", 10}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// How many leading bytes of s match `word` case-insensitively.
size_t match_word(std::string_view s, std::string_view word) {
    size_t j = 0;
    while (j < s.size() && j < word.size() && ascii_lower(s[j]) == word[j]) ++j;
    return j;
}

// s cut to at most `limit` bytes without splitting a character, so the unit
// text stays valid UTF-8 whatever the configured stem.
std::string_view cut_at_char(std::string_view s, size_t limit) {
    if (s.size() <= limit) return s;
    // s[limit] exists because s is longer than limit; stepping back over continuation bytes leaves
    // the cut before a lead byte.
    size_t n = limit;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// Out-of-range texts from from_chars leave no value; the decimal magnitude
// tells overflow (infinity) from underflow (zero).
double out_of_range_value(std::string_view digits, bool neg) {
    size_t i = 0;
    long long mag = 0;
    bool seen = false;
    // mag counts integer digits from the first nonzero one: 1e400 reaches 1 + 400 = 401
    // (infinity), and 0.001e-400 reaches -2 - 400 = -402 (zero).
    for (; i < digits.size() && is_digit(digits[i]); ++i) {
        if (digits[i] != '0') seen = true;
        if (seen) ++mag;
    }
    if (i < digits.size() && digits[i] == '.') {
        for (++i; i < digits.size() && is_digit(digits[i]); ++i) {
            if (seen) continue;
            if (digits[i] != '0') seen = true;
            else --mag;
        }
    }
    if (i < digits.size() && (digits[i] == 'e' || digits[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) eneg = digits[i++] == '-';
        long long e = 0;
        for (; i < digits.size() && is_digit(digits[i]); ++i)
            if (e < 1000000000) e = e * 10 + (digits[i] - '0');
        mag += eneg ? -e : e;
    }
    const double v = mag > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return neg ? -v : v;
}

void push_number_text(std::string& out, int64_t scale, double v) {
    if (!std::isfinite(v)) {
        out.push_back('0');
        return;
    }
    // use_scale is set when v has a fractional part or lies below 1 in size.
    const bool use_scale = std::fabs(v - std::trunc(v)) > kWholeTolerance || std::fabs(v) < 1;
    push_base62_scaled(out, scale, use_scale, v);
}

void push_unit_piece(std::string& out, const FactCompressor& c, std::string_view piece) {
    const std::string_view t = trim_unicode_space(piece);
    if (t.empty()) return;

    // "m2" gives stem "m" and exponent "2". A piece of only digits leaves an empty stem, takes the
    // k == 0 path, and its digits follow the code of the empty stem.
    size_t stem_len = t.size();
    while (stem_len > 0 && is_digit(t[stem_len - 1])) --stem_len;
    const std::string_view stem = t.substr(0, stem_len);
    const std::string_view exponent = t.substr(stem_len);

    const size_t k = number_prefix_length(stem);
    if (k == 0) {
        out.append(code_of(c.unit_map, stem));
        out.append(exponent);
        return;
    }
    double v = number_value(stem.substr(0, k));
    // Trailing digits were split off, so a number covering the whole stem ends in "." or is an inf
    // or nan word; those write "0".
    if (k == stem.size()) {
        push_number_text(out, c.scale, v);
        out.append(exponent);
        return;
    }

    char buf[kStemLimit];
    std::string_view rest = cut_at_char(stem.substr(k), kStemLimit);
    for (const UnitPrefix& p : kPrefixes) {
        // Negated so a NaN, for which every comparison is false, skips all prefixes.
        if (!(v >= p.factor)) continue;
        const double q = v / p.factor;
        if (!(std::fabs(q - std::round(q)) <= kWholeTolerance)) continue;
        const std::string_view tail = cut_at_char(rest, kStemLimit - p.text.size());
        std::memcpy(buf, p.text.data(), p.text.size());
        std::memcpy(buf + p.text.size(), tail.data(), tail.size());
        // For example, "5000W" has v 5000 and rest "W"; "k" gives q 5, so the piece is written as
        // the text of 5, then ",", then the code of "kW".
        rest = std::string_view(buf, p.text.size() + tail.size());
        v = q;
        break;
    }
    push_number_text(out, c.scale, v);
    out.push_back(',');
    out.append(code_of(c.unit_map, rest));
    out.append(exponent);
}

}  // namespace

size_t number_prefix_length(std::string_view s) {
    const size_t n = s.size();
    size_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    // "-inf" gives 4, "Infinity" 8, "infin" 3 and "in" 0.
    if (i < n && (ascii_lower(s[i]) == 'i' || ascii_lower(s[i]) == 'n')) {
        // "inf" is a prefix of "infinity", so one pass finds the longer word.
        if (ascii_lower(s[i]) == 'n') return match_word(s.substr(i), "nan") == 3 ? i + 3 : 0;
        const size_t m = match_word(s.substr(i), "infinity");
        return m == 8 ? i + 8 : m >= 3 ? i + 3 : 0;
    }

    // best is the end of the longest numeric prefix: "5." and ".5" give 2, while "." gives 0.
    size_t best = 0;
    bool digits = false;
    for (; i < n && is_digit(s[i]); ++i) best = i + 1, digits = true;
    if (i < n && s[i] == '.') {
        ++i;
        if (digits) best = i;
        for (; i < n && is_digit(s[i]); ++i) best = i + 1, digits = true;
    }
    if (!digits) return 0;
    // An exponent counts only with digits after it: "3e5" gives 3, while "3e" gives 1.
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
        for (; j < n && is_digit(s[j]); ++j) best = j + 1;
    }
    return best;
}

double number_value(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (!s.empty() && (ascii_lower(s[0]) == 'i' || ascii_lower(s[0]) == 'n')) {
        const double v = ascii_lower(s[0]) == 'i' ? std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::quiet_NaN();
        return neg ? -v : v;
    }
    double v = 0;
    const auto res = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (res.ec == std::errc::result_out_of_range) return out_of_range_value(s, neg);
    return neg ? -v : v;
}

void push_unit_text(std::string& out, const FactCompressor& c, std::string_view unit) {
    if (unit.empty() || unit == "unknown") {
        out.push_back('Z');
        return;
    }
    // Empty pieces write nothing but keep their slashes: "m//s" gives the code of "m", "//", then
    // the code of "s".
    for (;;) {
        const size_t slash = unit.find('/');
        push_unit_piece(out, c, unit.substr(0, slash));
        if (slash == std::string_view::npos) return;
        out.push_back('/');
        unit.remove_prefix(slash + 1);
    }
}

}  // namespace kv

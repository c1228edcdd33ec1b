#include "json/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json_scan.h"

namespace kv::json {

namespace {

// Readings carry values with four implied decimals (m / 10^4), so most
// doubles written are exactly such a quotient. When d is the double nearest
// to m / 10^4 for an integer 0 < m < 10^15, the decimal m / 10^4 has at most
// 15 significant digits; distinct decimals of 15 digits or fewer never share
// a double, so no shorter decimal reaches d and the shortest round-trip
// digits are those of m without its trailing zeros.
constexpr uint64_t kFixed4Limit = 1000000000000000ULL;  // 10^15

void fixed4_digits(uint64_t m, char digits[24], size_t& nd, int& k) {
    const auto r = std::to_chars(digits, digits + 24, m);
    size_t len = size_t(r.ptr - digits);
    k = int(len) - 5;  // m has len digits and four of them are decimals
    while (len > 1 && digits[len - 1] == '0') --len;
    nd = len;
}

// The shortcut for a double: taken only when d is exactly such a quotient
// (the division is repeated), so every other double takes the general path.
bool shortest_fixed4(double d, char digits[24], size_t& nd, int& k) {
    const double scaled = d * 10000.0;
    if (!(scaled >= 1.0 && scaled < double(kFixed4Limit))) return false;
    const auto m = static_cast<uint64_t>(scaled + 0.5);
    if (static_cast<double>(m) / 10000.0 != d) return false;
    fixed4_digits(m, digits, nd, k);
    return true;
}

// "00" to "99": numbers are written two digits per step.
constexpr auto kDigitPairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[size_t(2 * i)] = char('0' + i / 10);
        t[size_t(2 * i + 1)] = char('0' + i % 10);
    }
    return t;
}();

inline void put_pair(char* w, uint32_t v) { std::memcpy(w, &kDigitPairs[2 * v], 2); }

// v < 10^8 as eight digits, leading zeros included.
inline void put_eight(char* w, uint32_t v) {
    const uint32_t hi = v / 10000, lo = v % 10000;
    put_pair(w, hi / 100);
    put_pair(w + 2, hi % 100);
    put_pair(w + 4, lo / 100);
    put_pair(w + 6, lo % 100);
}

constexpr auto kPowersOf10 = [] {
    std::array<uint64_t, 20> t{};
    t[0] = 1;
    for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
    return t;
}();

// Decimal digits of v (1 for 0): the bit length gives the count or one
// more, and one comparison tells which.
inline size_t decimal_digits(uint64_t v) {
    const auto bits = unsigned(64 - __builtin_clzll(v | 1));
    const size_t t = bits * 1233 >> 12;  // 1233 / 4096 is just above log10(2)
    return t + 1 - ((v | 1) < kPowersOf10[t]);
}

// v < 10^4 without leading zeros, a pair at a time.
inline char* put_upto4(char* w, uint32_t v) {
    uint32_t low = v;
    if (v >= 100) {
        const uint32_t high = v / 100;
        low = v - high * 100;
        if (high < 10) {
            *w++ = char('0' + high);
        } else {
            put_pair(w, high);
            w += 2;
        }
        put_pair(w, low);
        return w + 2;
    }
    if (low < 10) {
        *w = char('0' + low);
        return w + 1;
    }
    put_pair(w, low);
    return w + 2;
}

// v < 10^8 without leading zeros. Past four digits they are laid out
// right-aligned in a small buffer and moved in one 8-byte copy.
inline char* put_short(char* w, uint32_t v) {
    if (v < 10000) return put_upto4(w, v);
    char buf[16] = {};
    put_eight(buf, v);
    const size_t nd = decimal_digits(v);
    std::memcpy(w, buf + 8 - nd, 8);
    return w + nd;
}

// Of a pair of decimals that ends the fractional part, the digits that stay
// once its trailing zero goes: 1 for 0, 10, ..., 90, else 2.
constexpr auto kPairKept = [] {
    std::array<uint8_t, 100> t{};
    for (int i = 0; i < 100; ++i) t[size_t(i)] = i % 10 ? 2 : 1;
    return t;
}();

// Lays out nonzero shortest digits whose first digit has decimal exponent k.
char* place_digits(char* w, const char* digits, size_t nd, int k) {
    auto put = [&w](const char* p, size_t n) {
        std::memcpy(w, p, n);
        w += n;
    };
    if (k >= 0 && k <= 15) {
        const size_t int_len = size_t(k) + 1;
        if (nd > int_len) {
            put(digits, int_len);
            *w++ = '.';
            put(digits + int_len, nd - int_len);
        } else {
            put(digits, nd);
            for (size_t z = nd; z < int_len; ++z) *w++ = '0';
            put(".0", 2);
        }
    } else if (k >= -5 && k <= -1) {
        put("0.", 2);
        for (int z = 0; z < -k - 1; ++z) *w++ = '0';
        put(digits, nd);
    } else {
        *w++ = digits[0];
        if (nd > 1) {
            *w++ = '.';
            put(digits + 1, nd - 1);
        }
        *w++ = 'e';
        *w++ = k < 0 ? '-' : '+';
        w = std::to_chars(w, w + 8, k < 0 ? -k : k).ptr;
    }
    return w;
}

// The bytes a JSON string cannot hold as they are.
constexpr auto kNeedsEscape = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    t['"'] = t['\\'] = true;
    return t;
}();

}  // namespace

char* write_escaped(char* w, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    *w++ = '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const end = p + s.size();
    // Texts of up to 16 bytes (keys, statuses, units) are checked and copied
    // with two overlapping loads and stores each (byte by byte below four),
    // when nothing needs an escape.
    if (const size_t n = s.size(); n < 4) {
        if (n == 0 || (!kNeedsEscape[p[0]] && !kNeedsEscape[p[n / 2]] && !kNeedsEscape[p[n - 1]])) {
            for (size_t i = 0; i < n; ++i) *w++ = char(p[i]);
            *w++ = '"';
            return w;
        }
    } else if (n <= 16) {
        if (n >= 8) {
            uint64_t a, b;
            std::memcpy(&a, p, 8);
            std::memcpy(&b, end - 8, 8);
            if (!needs_escape8(a) && !needs_escape8(b)) {
                std::memcpy(w, &a, 8);
                std::memcpy(w + n - 8, &b, 8);
                w += n;
                *w++ = '"';
                return w;
            }
        } else {
            uint32_t a, b;
            std::memcpy(&a, p, 4);
            std::memcpy(&b, end - 4, 4);
            if (!needs_escape8(a | uint64_t(b) << 32)) {
                std::memcpy(w, &a, 4);
                std::memcpy(w + n - 4, &b, 4);
                w += n;
                *w++ = '"';
                return w;
            }
        }
    }
    for (;;) {
        // Eight bytes at a time while none of them needs an escape (usually
        // the whole text), then byte by byte up to the next escape.
        while (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            if (needs_escape8(word)) break;
            std::memcpy(w, p, 8);
            p += 8;
            w += 8;
        }
        while (p != end && !kNeedsEscape[*p]) *w++ = char(*p++);
        if (p == end) break;
        const unsigned char c = *p++;
        *w++ = '\\';
        switch (c) {
            case '"': *w++ = '"'; break;
            case '\\': *w++ = '\\'; break;
            case 0x08: *w++ = 'b'; break;
            case 0x09: *w++ = 't'; break;
            case 0x0A: *w++ = 'n'; break;
            case 0x0C: *w++ = 'f'; break;
            case 0x0D: *w++ = 'r'; break;
            default:
                *w++ = 'u';
                *w++ = '0';
                *w++ = '0';
                *w++ = kHex[c >> 4];
                *w++ = kHex[c & 15];
        }
    }
    *w++ = '"';
    return w;
}

void append_escaped(std::string& out, std::string_view s) {
    const size_t at = out.size();
    out.resize(at + escaped_bound(s.size()));
    char* const end = write_escaped(out.data() + at, s);
    out.resize(size_t(end - out.data()));
}

char* write_uint(char* w, uint64_t v) {
    constexpr uint64_t k8 = 100000000;  // 10^8: up to two blocks of eight digits follow the first
    if (v < k8) return put_short(w, uint32_t(v));
    const uint64_t top = v / k8;
    if (top < k8) {
        w = put_short(w, uint32_t(top));
    } else {
        const uint64_t first = top / k8;
        w = put_short(w, uint32_t(first));
        put_eight(w, uint32_t(top - first * k8));
        w += 8;
    }
    put_eight(w, uint32_t(v - top * k8));
    return w + 8;
}

void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    out.append(buf, write_uint(buf, v));
}

void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

char* write_double(char* w, double d) {
    if (!std::isfinite(d)) {
        std::memcpy(w, "null", 4);
        return w + 4;
    }
    if (std::signbit(d)) *w++ = '-';
    d = std::fabs(d);
    if (d == 0.0) {
        std::memcpy(w, "0.0", 3);
        return w + 3;
    }
    // The shortest round-trip digits and the decimal exponent k of the
    // first digit (d = 0.digits x 10^(k+1)), laid out by our own rules.
    char digits[24];
    size_t nd = 0;
    int k = 0;
    if (!shortest_fixed4(d, digits, nd, k)) {
        // Scientific form from the library, e.g. "2.15e+01".
        char buf[40];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        const std::string_view sci(buf, size_t(r.ptr - buf));
        const size_t e_at = sci.find('e');
        for (size_t i = 0; i < e_at; ++i)
            if (sci[i] != '.') digits[nd++] = sci[i];
        std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), k);
    }
    return place_digits(w, digits, nd, k);
}

char* write_fixed4(char* w, int64_t m) {
    const uint64_t mag = m < 0 ? ~uint64_t(m) + 1 : uint64_t(m);
    if (mag == 0 || mag >= kFixed4Limit) return write_double(w, double(m) / 10000.0);
    // The shortest digits are those of m (see fixed4_digits), laid out as
    // write_double lays them out: the whole part, ".", then the four
    // decimals without trailing zeros, or "0" when all four are zero.
    *w = '-';
    w += m < 0;
    const uint64_t whole = mag / 10000;
    w = whole < 10000 ? put_upto4(w, uint32_t(whole)) : write_uint(w, whole);
    *w++ = '.';
    // All four decimals are written (the caller's room holds them), then
    // the length drops the trailing zeros of the last nonzero pair.
    const auto frac = uint32_t(mag - whole * 10000);
    const uint32_t hi = frac / 100, lo = frac % 100;
    put_pair(w, hi);
    put_pair(w + 2, lo);
    return w + (lo ? 2 + kPairKept[lo] : kPairKept[hi]);
}

void append_double(std::string& out, double d) {
    char buf[kDoubleRoom];
    out.append(buf, size_t(write_double(buf, d) - buf));
}

void Writer::newline(size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
}

void Writer::item_start() {
    if (after_key_) {  // the value of a member goes on its key's line
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++) out_.push_back(',');
    if (style_ == Style::kIndented) newline(counts_.size());
}

void Writer::open(char c) {
    item_start();
    out_.push_back(c);
    counts_.push_back(0);
}

void Writer::close(char c) {
    const bool empty = counts_.back() == 0;
    counts_.resize(counts_.size() - 1);
    if (!empty && style_ == Style::kIndented) newline(counts_.size());
    out_.push_back(c);
}

void Writer::key(std::string_view k) {
    item_start();
    append_escaped(out_, k);
    if (style_ == Style::kIndented)
        out_.append(": ");
    else
        out_.push_back(':');
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    item_start();
    append_escaped(out_, s);
}

void Writer::uint(uint64_t v) {
    item_start();
    append_uint(out_, v);
}

void Writer::integer(int64_t v) {
    item_start();
    append_int(out_, v);
}

void Writer::number(double d) {
    item_start();
    append_double(out_, d);
}

void Writer::fixed4(int64_t m) {
    item_start();
    char buf[kDoubleRoom];
    out_.append(buf, size_t(write_fixed4(buf, m) - buf));
}

void Writer::boolean(bool b) {
    item_start();
    out_.append(b ? "true" : "false");
}

void Writer::null() {
    item_start();
    out_.append("null");
}

void Writer::raw(std::string_view json) {
    item_start();
    out_.append(json);
}

}  // namespace kv::json

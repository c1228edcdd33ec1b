// The decompression writes its answer straight to text in a fixed key
// order instead of through a value tree, and the values of readings
// through a shortcut; both must give exactly the bytes of the general path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flows/reading_answer.h"
#include "flows/render.h"
#include "json/json_writer.h"
#include "support/json_tree.h"

namespace {

std::string via_tree(std::string_view text) {
    kv::json::Value obj = kv::render_tree(text);
    kv::json::Value meta = kv::json::Value::object();
    meta.set("tid", kv::json::Value::uint(7));
    obj.set("__packet_meta__", meta);
    std::string out;
    EXPECT_TRUE(kv::json::write_compact(obj, out));
    return out;
}

std::string via_answer(std::string_view text) {
    kv::ReadingAnswer answer;
    kv::render_fact("x.y.AYvP5Wh7|a>b:1|#YS9i|&g@aGk", answer, SIZE_MAX);
    answer.clear();  // a reused answer starts empty
    EXPECT_TRUE(kv::render_fact(text, answer, SIZE_MAX));
    std::string buf(3000, 'x');  // a reused buffer: longer than the text, and not cleared
    return buf.substr(0, answer.write("{\"tid\":7}", buf));
}

std::string sensors(int n) {
    std::string t = "n.s.AYvP5Wh7";
    for (int i = 0; i < n; ++i) t += "|x" + std::to_string(i) + ">ok.C:" + std::to_string(i * 7);
    return t;
}

TEST(FlatAnswer, SameTextAsTheValueTree) {
    const std::string cases[] = {
        "",
        "node",
        "a.b.AYvP5Wh7",
        "7.ok.AYvP5Wh7|t>ok.C:TVK|h>warn:-1|&u4pruyd|#YS9i@aGk",
        "h|a>b:1|junk|c>d:2|a>noColon",
        "h|#YS9i|#a+b=|&a|&b",  // keys set twice: the last value stays
        "h.x@aGk@ignored",
        "q\"\\.\x01\x1f|t\">\"\\.\t:zz|&\"",  // texts that need escapes
        "node\"x.st\\atus.AYvP5Wh7|temp\"12>ok\x02xx.C\"lsius:zz|&geo\"hash\n",
        "h.x|y>\xC3\xA9:1",
        "h.x|a>b.c:-0|d>e:-|f>g:zzzzzzzzzzzz|i>j:1000000000|k>l:-1000000000",  // zero, overflow, beyond 10^15
        sensors(9),
        sensors(10),   // s10_* sorts before s1_*
        sensors(12),
        sensors(123),  // three digits: s100_* .. s109_*, s10_*, s110_* ...
    };
    for (const std::string& t : cases) EXPECT_EQ(via_answer(t), via_tree(t)) << t;
}

// Escaping, by the plain per-byte rule, for texts of every length around the
// word sizes the writer takes shortcuts at.
TEST(FlatAnswer, EscapesLikeThePlainRule) {
    auto plain = [](std::string_view s) {
        std::string o = "\"";
        for (unsigned char c : s) {
            if (c == '"') o += "\\\"";
            else if (c == '\\') o += "\\\\";
            else if (c == '\b') o += "\\b";
            else if (c == '\t') o += "\\t";
            else if (c == '\n') o += "\\n";
            else if (c == '\f') o += "\\f";
            else if (c == '\r') o += "\\r";
            else if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                o += b;
            } else {
                o += char(c);
            }
        }
        return o + "\"";
    };
    const char alphabet[] = {'a', 'Z', '0', '"', '\\', '\x01', '\n', '\x1f', ' ', '\x7f', '\xc3', '\xa9'};
    uint64_t x = 99;
    for (size_t len = 0; len <= 40; ++len) {
        for (int round = 0; round < 200; ++round) {
            std::string t;
            for (size_t i = 0; i < len; ++i) {
                x = x * 6364136223846793005ULL + 1442695040888963407ULL;
                // Mostly plain letters, so long clean runs occur as well.
                const size_t pick = (x >> 33) % 40;
                t.push_back(pick < sizeof alphabet ? alphabet[pick] : char('a' + pick % 26));
            }
            std::string out = "x";
            kv::json::append_escaped(out, t);
            ASSERT_EQ(out, "x" + plain(t));
        }
    }
}

// The mantissa digits of the shortest round-trip form, as the library gives them.
std::string shortest_digits(double d) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    s = s.substr(0, s.find('e'));
    s.erase(std::remove(s.begin(), s.end(), '.'), s.end());
    return s;
}

// The significant digits of a plain decimal text.
std::string digits_of(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '.'), s.end());
    if (!s.empty() && s[0] == '-') s.erase(0, 1);
    s.erase(0, s.find_first_not_of('0'));
    while (s.size() > 1 && s.back() == '0') s.pop_back();
    return s.empty() ? "0" : s;
}

TEST(FlatAnswer, ReadingValuesKeepShortestDigits) {
    std::vector<double> values = {0.0001, 0.0009, 0.001, 0.5, 1.0, 3.0, 21.5, 101.3, 999.9999, 1234.5678,
                                  99999999999.9999, 1e10, 0.1, 1.0 / 3, 1e-5, 2.5e-7, 1e16, 123456789.123};
    uint64_t x = 12345;
    for (int i = 0; i < 20000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const int64_t m = int64_t(x >> 11) % 1000000000000000LL;  // below 10^15
        values.push_back(double(m) / 10000.0);
        values.push_back(double(m % 100000000) / 10000.0);
    }
    for (double v : values) {
        for (double d : {v, -v}) {
            std::string out;
            kv::json::append_double(out, d);
            ASSERT_EQ(std::strtod(out.c_str(), nullptr), d) << out;
            if (const auto m = int64_t(std::llround(d * 10000)); std::abs(d) < 1e14 && double(m) / 10000.0 == d) {
                // A reading's value written from its integer gives the same text.
                char buf[kv::json::kDoubleRoom];
                ASSERT_EQ(std::string(buf, kv::json::write_fixed4(buf, m)), out) << m;
            }
            if (d != 0 && out.find('e') == std::string::npos) {
                ASSERT_EQ(digits_of(out), shortest_digits(std::abs(d))) << out;
                ASSERT_NE(out.find('.'), std::string::npos) << out;
            }
        }
    }
    std::string out;
    for (double d : {21.5, 3.0, 0.0001, 1e10, -0.5}) {
        kv::json::append_double(out, d);
        out.push_back(' ');
    }
    EXPECT_EQ(out, "21.5 3.0 0.0001 10000000000.0 -0.5 ");
}

}  // namespace

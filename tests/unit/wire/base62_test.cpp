#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "korvantessel_tamrel.h"
#include "wire/base62.h"

namespace {

// The buffer is prefilled with 'x' so that a missing terminator would show. cap counts the
// terminator, so "0" needs 2 bytes and "-1" needs 3.
std::string enc(int64_t v, size_t cap = 32) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    if (kv_b62_encode_i64(v, buf, cap) != 1) return "<fail>";
    return buf;
}

TEST(Base62, EncodeTable) {
    EXPECT_EQ(enc(0, 2), "0");
    EXPECT_EQ(enc(0, 1), "<fail>");
    EXPECT_EQ(enc(61), "Z");
    EXPECT_EQ(enc(62), "10");
    EXPECT_EQ(enc(-1), "-1");
    EXPECT_EQ(enc(-1, 2), "<fail>");
    EXPECT_EQ(enc(62 * 62 - 1), "ZZ");
    EXPECT_EQ(enc(INT64_MAX).size(), 11u);
    // INT64_MIN needs 13 bytes: the sign, eleven digits and the terminator. Its digits are
    // INT64_MAX's with the last one raised by one.
    EXPECT_EQ(enc(INT64_MIN, 13), "-" + enc(INT64_MAX).substr(0, 10) + "8");  // |min| = max + 1
    EXPECT_EQ(enc(INT64_MIN, 12), "<fail>");
    EXPECT_EQ(kv_b62_encode_i64(5, nullptr, 10), 0);
}

TEST(Base62, FailedEncodeLeavesBufferUntouched) {
    char buf[4] = {'a', 'b', 'c', 'd'};
    // -1000000 takes four digits, so with the sign and terminator it needs six bytes; the refusal
    // must come before any byte is written.
    EXPECT_EQ(kv_b62_encode_i64(-1000000, buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(Base62, DecodeTable) {
    struct Case {
        const char* text;
        int64_t value;
        int32_t ok;
    } cases[] = {
        {"zZ", 2231, 1},   {"-zZ", -2231, 1}, {"007", 7, 1},  {"-0", 0, 1},  {"Z", 61, 1},
        {"", 0, 0},        {"-", 0, 0},       {"+1", 0, 0},   {" 1", 0, 0},  {"1 ", 0, 0},
        {"1.5", 0, 0},     {"--1", 0, 0},     {"\xC3\xA9", 0, 0},
    };
    for (const auto& c : cases) {
        // ok starts at 7 so that each case proves the decoder wrote the flag. Every failure also
        // returns 0.
        int32_t ok = 7;
        EXPECT_EQ(kv_b62_decode_i64(c.text, &ok), c.value) << c.text;
        EXPECT_EQ(ok, c.ok) << c.text;
    }
    int32_t ok = 7;
    EXPECT_EQ(kv_b62_decode_i64(nullptr, &ok), 0);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(kv_b62_decode_i64("zZ", nullptr), 2231);
    // Eleven top digits exceed 64 bits and wrap, still reporting success.
    EXPECT_NE(kv_b62_decode_i64("ZZZZZZZZZZZ", &ok), 0);
    EXPECT_EQ(ok, 1);
}

TEST(Base62, RoundTripsOverTheWholeRange) {
    std::mt19937_64 rng(62);
    std::vector<int64_t> values = {0,    1,     -1,    61,        62,        -62,       3843,      3844,
                                   -3844, 238327, 238328, INT64_MAX, INT64_MIN, INT64_MAX - 1, INT64_MIN + 1};
    // Arithmetic right shifts by a random count spread the values over every bit width while
    // keeping their sign.
    for (int i = 0; i < 2000; ++i) values.push_back(static_cast<int64_t>(rng()) >> (rng() % 64));
    for (int64_t v : values) {
        char buf[16];
        ASSERT_EQ(kv_b62_encode_i64(v, buf, sizeof buf), 1);
        int32_t ok = 0;
        EXPECT_EQ(kv_b62_decode_i64(buf, &ok), v) << buf;
        EXPECT_EQ(ok, 1);
        std::string pushed;  // the packet writers' form writes the same digits
        kv::push_base62(pushed, v);
        EXPECT_EQ(pushed, buf);
    }
}

TEST(Base62, ScaledWriterRoundsWithATieBand) {
    struct Case {
        double value;
        int64_t scale;
        bool use_scale;
        const char* text;
    } cases[] = {
        {1.5, 10, true, "f"},        {0.25, 2, true, "0"},      {0.75, 2, true, "2"},
        {-0.25, 2, true, "0"},       {-3.9, 1, false, "-3"},    {21.5, 100, true, "yG"},
        {0.005, 100, true, "0"},     {0.015, 100, true, "2"},   {0.025, 100, true, "2"},
        {-0.5, 100, true, "-O"},     {1e303, 1000000, true, "0"},
        {std::numeric_limits<double>::infinity(), 1, true, "0"},
        {std::nan(""), 1, true, "0"}, {std::nan(""), 1, false, "0"},
        {1e30, 1, false, "aZl8N0y58M7"},   // saturates at 2^63 - 1
        {-1e30, 1, false, "-aZl8N0y58M8"},  // and at -2^63
    };
    // With the scale, products round half to even (0.5 to 0, 1.5 to 2, 2.5 to 2, -0.5 to 0).
    // Products near .5, such as 0.015 × 100, count as ties. Without the scale, -3.9 becomes -3.
    // Non-finite results, including 1e303 × 10^6, write 0, while finite ones beyond int64
    // saturate. Each result is appended after '>'.
    for (const auto& c : cases) {
        std::string out = ">";
        kv::push_base62_scaled(out, c.scale, c.use_scale, c.value);
        EXPECT_EQ(out, std::string(">") + c.text) << c.value << " x " << c.scale;
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "util/base64.h"
#include "util/bytes.h"
#include "util/same_bytes.h"
#include "util/utf8.h"

namespace {

TEST(Utf8, StrictValidation) {
    struct Case {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA9", true},                  // é
        {"\xE2\x82\xAC", true},              // €
        {"\xF0\x9F\x98\x80", true},          // emoji
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"\xED\x9F\xBF", true},              // U+D7FF
        {"\xC0\xAF", false},                 // overlong "/"
        {"\xC1\xBF", false},                 // overlong
        {"\xE0\x80\xAF", false},             // overlong
        {"\xF0\x80\x80\xAF", false},         // overlong
        {"\xED\xA0\x80", false},             // high surrogate
        {"\xED\xBF\xBF", false},             // low surrogate
        {"\xF4\x90\x80\x80", false},         // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                     // lone continuation
        {"\xC3", false},                     // truncated
        {"abcdefgh\xE2\x82", false},         // truncated after the fast path
        {"\xFF", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::utf8_valid(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(kv::trim_unicode_space(" \t Cel \n"), "Cel");
    EXPECT_EQ(kv::trim_unicode_space("\xC2\xA0x\xE3\x80\x80"), "x");          // NBSP, ideographic space
    EXPECT_EQ(kv::trim_unicode_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");     // zero-width space is not White_Space
    EXPECT_EQ(kv::trim_unicode_space("\xC2\x85\x0B\x0C"), "");
    EXPECT_EQ(kv::trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

TEST(Base64, EncodesBothAlphabets) {
    std::string s;
    kv::base64_std_encode(s, "21.5");
    EXPECT_EQ(s, "MjEuNQ==");
    s.clear();
    kv::base64_std_encode(s, "\xfb\xff");
    EXPECT_EQ(s, "+/8=");
    s.clear();
    kv::base64_url_encode(s, "\xfb\xff");
    EXPECT_EQ(s, "-_8");
    s.clear();
    kv::base64_url_encode(s, "hi");
    EXPECT_EQ(s, "aGk");
    // Into a buffer, with the padding.
    for (std::string_view in : {"", "2", "21", "21.", "21.5", "\xfb\xff"}) {
        char buf[8];
        const char* end = kv::base64_std_encode_to(buf, reinterpret_cast<const uint8_t*>(in.data()), in.size());
        s.clear();
        kv::base64_std_encode(s, in);
        EXPECT_EQ(std::string(buf, size_t(end - buf)), s) << in;
    }
}

// A packet timestamp's 48 bits give the same text as their 6 bytes.
TEST(Base64, FortyEightBitsAsTheirSixBytes) {
    for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(1700000000000), uint64_t(0xFFFFFFFFFFFF),
                       uint64_t(0x800000000001), uint64_t(0x0123456789AB), uint64_t(0xFBEFBEFBEFBE)}) {
        uint8_t b[6];
        for (int i = 0; i < 6; ++i) b[i] = uint8_t(v >> (40 - 8 * i));
        char general[8], direct[8];
        kv::base64_url_encode_to(general, b, 6);
        kv::base64_url_encode_48(direct, v);
        EXPECT_EQ(std::string(direct, 8), std::string(general, 8)) << v;
    }
}

TEST(Base64, StrictDecoding) {
    struct Case {
        const char* text;
        bool url;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"MjEuNQ==", false, true, "21.5"}, {"Qw==", false, true, "C"},  {"", false, true, ""},
        {"MjEuNQ", false, false, ""},      {"MjEuNR==", false, false, ""}, {"QQ", false, false, ""},
        {"Q===", false, false, ""},        {"=QQQ", false, false, ""},  {"Qw= =", false, false, ""},
        {"Qw==Qw==", false, false, ""},    {"-_8=", false, false, ""},  {"AA A", false, false, ""},
        {"aGk", true, true, "hi"},         {"aGk=", true, false, ""},   {"aGl", true, false, ""},
        {"a", true, false, ""},            {"+/8", true, false, ""},    {"-_8", true, true, "\xfb\xff"},
        {"AYvP5Wh7", true, true, std::string("\x01\x8b\xcf\xe5\x68\x7b", 6)},
    };
    // One string for every case, as a receiver reuses its buffer: what an
    // earlier, longer decoding left must not show.
    std::string out = "left from before";
    for (const auto& c : cases) {
        bool ok = c.url ? kv::base64_url_decode(c.text, out) : kv::base64_std_decode(c.text, out);
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            EXPECT_EQ(out, c.bytes) << c.text;
        }
    }
    uint8_t buf[6];
    size_t n = 0;
    EXPECT_TRUE(kv::base64_url_decode_into("AYvP5Wh7", buf, 6, &n));
    EXPECT_EQ(n, 6u);
    EXPECT_FALSE(kv::base64_url_decode_into("AYvP5Wh7AA", buf, 6, &n));
    // The standard form asks for room for the longest decoding of the text.
    uint8_t room[8];
    EXPECT_TRUE(kv::base64_std_decode_into("MjEuNQ==", room, 8, &n));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(room), n), "21.5");
    EXPECT_FALSE(kv::base64_std_decode_into("MjEuNQ==", room, 7, &n));
    EXPECT_FALSE(kv::base64_std_decode_into("MjEuNR==", room, 8, &n));
}

// The short-string helpers take different roads by length (one to three
// bytes, four to seven, eight to sixteen, longer): every length up to 40,
// with a difference at every position, and copies that touch nothing
// outside their range.
TEST(ShortBytes, CompareAndCopyAtEveryLength) {
    for (size_t n = 0; n <= 40; ++n) {
        std::string a(n, 'x');
        for (size_t i = 0; i < n; ++i) a[i] = char('a' + (i * 7) % 26);
        EXPECT_TRUE(kv::same_bytes(a, std::string(a))) << n;
        EXPECT_FALSE(kv::same_bytes(a, a + "y")) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string b = a;
            b[i] = char(b[i] ^ 0x20);
            EXPECT_FALSE(kv::same_bytes(a, b)) << n << " at " << i;
        }
        std::string dst(n + 16, '#');
        kv::copy_short(dst.data() + 8, a.data(), n);
        EXPECT_EQ(dst, std::string(8, '#') + a + std::string(8, '#')) << n;
    }
}

// The word-wise comparison of runs, on both sides of each of its paths
// (up to 16, up to 64, longer), with one differing byte at every position.
TEST(ShortBytes, RunsCompareAtEveryLengthAndPosition) {
    for (size_t n = 0; n <= 80; ++n) {
        std::string a(n, 'x');
        for (size_t i = 0; i < n; ++i) a[i] = char('a' + (i * 5) % 26);
        const std::string same = a;
        EXPECT_TRUE(kv::same_run(a.data(), same.data(), n)) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string b = a;
            b[i] = char(b[i] ^ 0x01);
            EXPECT_FALSE(kv::same_run(a.data(), b.data(), n)) << n << " at " << i;
        }
    }
}

// Every length up to 40 with one byte of a multi-byte character at every
// position: the quick paths only let pure ASCII through on their own.
TEST(Utf8, EveryLengthAndPositionOfAWideByte) {
    for (size_t n = 1; n <= 40; ++n) {
        const std::string ascii(n, 'a');
        EXPECT_TRUE(kv::utf8_valid(ascii)) << n;
        for (size_t i = 0; i < n; ++i) {
            std::string lone = ascii;
            lone[i] = '\x80';  // a continuation byte with no lead
            EXPECT_FALSE(kv::utf8_valid(lone)) << n << " at " << i;
            if (i + 1 < n) {
                std::string pair = ascii;
                pair[i] = '\xC3';
                pair[i + 1] = '\xA9';  // U+00E9
                EXPECT_TRUE(kv::utf8_valid(pair)) << n << " at " << i;
            }
        }
    }
}

}  // namespace

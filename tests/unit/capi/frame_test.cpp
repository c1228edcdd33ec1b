/*
 * Tests C entry points that write into caller buffers: the version text, reserved calls with fixed
 * JSON answers, session-key derivation and XOR payload masking. The fixed-text calls negotiate
 * size: a null or too small buffer gets the negative text length and stays unwritten, and a large
 * enough one gets the bytes without a NUL. The masking tests cover the offset and key rules, null
 * and empty arguments, in-place use, and every overlap of input, key and output.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvantessel_tamrel.h"

namespace {

using Reserved = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t) noexcept;

// The 25-character text plus its NUL needs 26 bytes. With room for only 25, the call returns 0 and
// writes nothing, and after a successful call the byte past the NUL stays untouched.
TEST(Version, NeedsRoomForTheTextAndItsNul) {
    char buf[32];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(kv_tamrel_version(buf, 25), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(kv_tamrel_version(nullptr, 100), 0);
    ASSERT_EQ(kv_tamrel_version(buf, 26), 1);
    EXPECT_STREQ(buf, "korvantessel_tamrel/1.2.0");
    EXPECT_EQ(buf[26], 'x');
}

TEST(ReservedEntryPoints, AnswerFixedTextsUnderSizeNegotiation) {
    struct Case {
        Reserved fn;
        std::string text;
    } cases[] = {
        {kv_handshake_negotiate_v1, R"({"ok":false,"error":"kv_handshake_negotiate_v1_not_implemented"})"},
        {kv_node_dispatch_json_v1, R"({"ok":false,"error":"kv_node_dispatch_json_v1_not_implemented"})"},
        {kv_node_ensure_id_json_v1, R"({"ok":false,"error":"kv_node_ensure_id_json_v1_not_implemented"})"},
        {kv_node_transmit_json_v1, R"({"ok":false,"error":"kv_node_transmit_json_v1_not_implemented"})"},
        {kv_transporter_listen_v1, R"({"ok":false,"error":"kv_transporter_listen_v1_not_implemented"})"},
        {kv_transporter_send_v1, R"({"ok":false,"error":"kv_transporter_send_v1_not_implemented"})"},
        {kv_standardize_json_v1, "{}"},
    };
    // These bytes are neither valid UTF-8 nor balanced JSON, so an unchanged answer shows the
    // input is not parsed.
    const uint8_t junk[] = {0xFF, 0x00, '{'};
    for (const auto& c : cases) {
        const int32_t n = static_cast<int32_t>(c.text.size());
        std::vector<uint8_t> buf(n + 4, 0xEE);
        EXPECT_EQ(c.fn(nullptr, 0, nullptr, 0), -n) << c.text;
        EXPECT_EQ(c.fn(junk, sizeof junk, nullptr, 1000), -n);
        EXPECT_EQ(c.fn(nullptr, 12345, buf.data(), n - 1), -n);  // input never inspected
        EXPECT_EQ(buf[0], 0xEE);
        EXPECT_EQ(c.fn(junk, sizeof junk, buf.data(), n), n);
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + n), c.text);
        EXPECT_EQ(buf[n], 0xEE);  // no NUL
    }
    // Pins the lengths that negotiation reports for two of the texts: 64 and 61 bytes.
    EXPECT_EQ(std::string(R"({"ok":false,"error":"kv_handshake_negotiate_v1_not_implemented"})").size(), 64u);
    EXPECT_EQ(std::string(R"({"ok":false,"error":"kv_transporter_send_v1_not_implemented"})").size(), 61u);
}

std::string hex(const uint8_t* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

std::string key_hex(uint64_t a, uint64_t b) {
    uint8_t k[32];
    kv_derive_session_key(a, b, k);
    return hex(k, 32);
}

// The key depends only on a*b modulo 2^64. 3*7 and 7*3 agree, and 2^32*2^32 wraps to 0, giving the
// same key as 0*99.
TEST(SessionKey, HashesTheDecimalProduct) {
    const std::string sha_0 = "5feceb66ffc86f38d952786c6d696c79c2dbc239dd4e91b46729d73a27fb57e9";
    const std::string sha_21 = "6f4b6612125fb3a0daecd2799dfd6c9c299424fd920f9b308110a2c1fbd8f443";
    const std::string sha_max = "2cdb26265b4dc65e3b44d694f121fd6de99b9e4b8ae7f08d84bfa9537635ae43";
    EXPECT_EQ(key_hex(0, 99), sha_0);
    EXPECT_EQ(key_hex(4294967296ULL, 4294967296ULL), sha_0);  // wraps to 0
    EXPECT_EQ(key_hex(3, 7), sha_21);
    EXPECT_EQ(key_hex(7, 3), sha_21);
    EXPECT_EQ(key_hex(1, 18446744073709551615ULL), sha_max);
    kv_derive_session_key(1, 2, nullptr);  // no-op
}

TEST(Masking, OffsetKeyAndInPlaceRules) {
    const uint8_t in[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const uint8_t key[] = {0x10, 0x20, 0x30};
    uint8_t a[10], b[10];
    // Offsets count modulo 32: an offset of 32 masks like 0, and -1 masks like 31. Byte i becomes
    // in[i] ^ offset ^ key[(offset + i) % key length].
    kv_xor_payload(in, 10, key, 3, 0, a);
    kv_xor_payload(in, 10, key, 3, 32, b);
    EXPECT_EQ(0, std::memcmp(a, b, 10));
    kv_xor_payload(in, 10, key, 3, 31, a);
    kv_xor_payload(in, 10, key, 3, -1, b);
    EXPECT_EQ(0, std::memcmp(a, b, 10));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], in[i] ^ 31 ^ key[(31 + i) % 3]);

    const uint8_t one[] = {0x5A};
    // With a one-byte key, every byte gets the same mask: 5 ^ 0x5A = 0x5F.
    kv_xor_payload(in, 10, one, 1, 5, a);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(a[i], in[i] ^ (5 ^ 0x5A));

    const uint8_t zeros[4] = {};
    kv_xor_payload(in, 10, zeros, 4, 0, a);
    EXPECT_EQ(0, std::memcmp(a, in, 10));

    std::memset(a, 0xEE, 10);
    // A null key or a zero key length copies the input unchanged over the 0xEE fill.
    kv_xor_payload(in, 10, nullptr, 3, 7, a);
    EXPECT_EQ(0, std::memcmp(a, in, 10));
    std::memset(a, 0xEE, 10);
    kv_xor_payload(in, 10, key, 0, 7, a);
    EXPECT_EQ(0, std::memcmp(a, in, 10));

    std::memset(a, 0xEE, 10);
    // A zero length or a null input leaves the 0xEE fill in place, and the call after them passes
    // a null output.
    kv_xor_payload(in, 0, key, 3, 7, a);
    kv_xor_payload(nullptr, 10, key, 3, 7, a);
    EXPECT_EQ(a[0], 0xEE);
    kv_xor_payload(in, 10, key, 3, 7, nullptr);

    std::memcpy(b, in, 10);
    // Masking in place twice with the same key and offset restores the original bytes, because XOR
    // undoes itself.
    kv_xor_payload(b, 10, key, 3, 9, b);
    EXPECT_NE(0, std::memcmp(b, in, 10));
    kv_xor_payload(b, 10, key, 3, 9, b);
    EXPECT_EQ(0, std::memcmp(b, in, 10));
}

// Input, key and output in one buffer, at every relative position: the
// bytes are those that separate buffers give.
TEST(Masking, AnyOverlapGivesTheBytesOfSeparateBuffers) {
    // 37 is odd, so i*37+11 gives 96 distinct bytes, and a read from the wrong position shows up.
    uint8_t src[96];
    for (int i = 0; i < 96; ++i) src[i] = uint8_t(i * 37 + 11);
    constexpr size_t kLen = 40, kKeyLen = 7;
    // The input spans bytes 24 to 64 or 28 to 68, while the output slides from 0 up to 56 in steps
    // of 3, landing before, across and after it. key_at 89 puts the 7 key bytes at the very end of
    // the buffer.
    for (size_t in_at : {24, 28}) {
        for (size_t out_at = 0; out_at <= 56; out_at += 3) {
            for (size_t key_at : {size_t(0), size_t(30), size_t(89)}) {
                SCOPED_TRACE(testing::Message() << in_at << " " << out_at << " " << key_at);
                uint8_t want[kLen];
                // The expected bytes are computed from the untouched src into a separate array,
                // before buf is overwritten.
                kv_xor_payload(src + in_at, kLen, src + key_at, kKeyLen, 5, want);
                uint8_t buf[96];
                std::memcpy(buf, src, 96);
                kv_xor_payload(buf + in_at, kLen, buf + key_at, kKeyLen, 5, buf + out_at);
                EXPECT_EQ(0, std::memcmp(buf + out_at, want, kLen));
            }
        }
    }
}

}  // namespace

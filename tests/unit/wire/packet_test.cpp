#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "korvantessel_tamrel.h"
#include "wire/commands.h"
#include "wire/packet_writer.h"

namespace {

// HEART from aid 0x01020304, tid 24, timestamp 1, empty body.
const std::vector<uint8_t> kHeart = {0x7F, 0x01, 0x01, 0x02, 0x03, 0x04, 0x18, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x99, 0x5A};

std::array<uint64_t, 9> parse(const std::vector<uint8_t>& p, int32_t* rc) {
    // w starts zeroed, and the capacity passed is nine, the least the parser accepts.
    std::array<uint64_t, 9> w{};
    *rc = kv_parse_header_min(p.data(), p.size(), w.data(), w.size());
    return w;
}

TEST(Commands, MappingTable) {
    struct Case {
        // The pairs 63/64, 127/128 and 170/171 are data commands: normalising gives the lower
        // value and the secure variant the upper. Anything else maps to itself, including 256 +
        // 63.
        int32_t cmd, is_data, base, secure;
    } cases[] = {{63, 1, 63, 64},   {64, 1, 63, 64},   {127, 1, 127, 128}, {128, 1, 127, 128},
                 {170, 1, 170, 171}, {171, 1, 170, 171}, {0, 0, 0, 0},       {200, 0, 200, 200},
                 {-1, 0, -1, -1},    {62, 0, 62, 62},   {65, 0, 65, 65},    {256 + 63, 0, 319, 319}};
    for (const auto& c : cases) {
        EXPECT_EQ(kv_cmd_is_data(c.cmd), c.is_data) << c.cmd;
        EXPECT_EQ(kv_cmd_normalize_data(c.cmd), c.base) << c.cmd;
        EXPECT_EQ(kv_cmd_secure_variant(c.cmd), c.secure) << c.cmd;
    }
}

TEST(HeaderParse, HeartExample) {
    int32_t rc;
    auto w = parse(kHeart, &rc);
    ASSERT_EQ(rc, 1);
    // These cases show the layout: w[4] is 2 plus four per route entry (2 + 4 × 1 = 6), and w[5]
    // is the last route entry read big-endian. w[6] is the tid and w[8] says whether the stored
    // CRC matches. w[2] flags the secure command.
    EXPECT_EQ(w, (std::array<uint64_t, 9>{127, 127, 0, 1, 6, 16909060, 24, 1, 1}));

    auto secure = kHeart;
    secure[0] = 0x80;
    w = parse(secure, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(w[0], 128u);
    EXPECT_EQ(w[1], 127u);
    EXPECT_EQ(w[2], 1u);
    EXPECT_EQ(w[8], 0u);  // the stored CRC no longer matches
}

TEST(HeaderParse, RouteCountBoundsAndRefusals) {
    int32_t rc;
    // With zero routes, w[4] is 2 and 12 bytes pass while 11 are refused. Three routes put w[4] at
    // 14 and need 24 bytes, so the minimum length is w[4] + 10.
    std::vector<uint8_t> n0(12, 0);
    n0[0] = 200;
    auto w = parse(n0, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(w[1], 200u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[4], 2u);
    EXPECT_EQ(w[5], 0u);
    n0.pop_back();
    parse(n0, &rc);
    EXPECT_EQ(rc, 0);

    std::vector<uint8_t> n3(24, 0);
    n3[1] = 3;
    n3[13] = 0xAB;  // low byte of the third (last) route entry, bytes 10..13
    w = parse(n3, &rc);
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(w[5], 0xABu);
    n3.pop_back();
    parse(n3, &rc);
    EXPECT_EQ(rc, 0);

    // Short capacity, null output, null input and tiny input write nothing.
    std::array<uint64_t, 9> guard;
    guard.fill(0xEE);
    EXPECT_EQ(kv_parse_header_min(kHeart.data(), kHeart.size(), guard.data(), 8), 0);
    EXPECT_EQ(guard[0], 0xEEu);
    EXPECT_EQ(kv_parse_header_min(kHeart.data(), kHeart.size(), nullptr, 9), 0);
    EXPECT_EQ(kv_parse_header_min(nullptr, 16, guard.data(), 9), 0);
    EXPECT_EQ(kv_parse_header_min(kHeart.data(), 4, guard.data(), 9), 0);
    EXPECT_EQ(guard[0], 0xEEu);
}

TEST(PacketWriter, BuildsTheHeartExampleAndRefusesBadInput) {
    std::string out = "prefix";
    ASSERT_TRUE(kv::write_packet(out, kv::kHeart, 0x01020304, 24, "AAAAAAAB", ""));
    EXPECT_EQ(out.substr(0, 6), "prefix");  // appends
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 6, out.end()), kHeart);

    // The timestamp must be exactly eight URL-safe characters with no padding, and a refusal
    // leaves o empty.
    for (const char* ts : {"AAAAAAA", "AAAAAAAB=", "AAAAAAAAAA", "AAAAAAA+", "AAAAAAA=", ""}) {
        std::string o;
        EXPECT_FALSE(kv::write_packet(o, kv::kHeart, 1, 24, ts, "")) << ts;
        EXPECT_TRUE(o.empty());
    }
    std::string o;
    // The tid must fit in one byte: 256 is refused and 255 is accepted.
    EXPECT_FALSE(kv::write_packet(o, kv::kHeart, 1, 256, "AAAAAAAB", ""));
    EXPECT_TRUE(kv::write_packet(o, kv::kHeart, 1, 255, "AAAAAAAB", ""));
}

TEST(PacketWriter, BodyAndChecksumsParseBack) {
    std::string pkt;
    const std::string body = "7;n.AYvP5Wh7|t>ok.C:TVK|";
    ASSERT_TRUE(kv::write_packet(pkt, kv::kFull, 305419896, 200, "AYvP5Wh7", body));
    // With one route the framing takes sixteen bytes. The body starts at 13 and is followed by its
    // CRC-8 (poly 7, start 0) and two more bytes.
    ASSERT_EQ(pkt.size(), body.size() + 16);
    const auto* p = reinterpret_cast<const uint8_t*>(pkt.data());
    EXPECT_EQ(pkt.substr(13, body.size()), body);
    EXPECT_EQ(p[13 + body.size()], kv_crc8(reinterpret_cast<const uint8_t*>(body.data()), body.size(), 7, 0));
    std::array<uint64_t, 9> w{};
    ASSERT_EQ(kv_parse_header_min(p, pkt.size(), w.data(), 9), 1);
    EXPECT_EQ(w[5], 305419896u);
    EXPECT_EQ(w[6], 200u);
    // w[7] is the timestamp text's 48-bit value.
    EXPECT_EQ(w[7], 1700000000123u);
    EXPECT_EQ(w[8], 1u);
}

}  // namespace

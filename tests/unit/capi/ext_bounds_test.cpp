// The bounds and layout helpers of the public extension header hold for
// what the library really answers, on inputs that make the answers large.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compress/records.h"
#include "korvantessel_tamrel.h"
#include "korvantessel_tamrel_ext.h"
#include "util/base64.h"

namespace {

using kvtest::bytes;

// The length of a size-negotiating call's answer (asked with no buffer).
template <class F>
int64_t needed(F call) {
    const int32_t n = call(nullptr, 0);
    return n < 0 ? -int64_t(n) : n;
}

TEST(ExtBounds, FactTextBoundCoversTheCompressedText) {
    // Codes longer than the texts they replace, units of many pieces with
    // long rests, optional texts of every length modulo 3, and one of each
    // looked-up unit kind.
    const std::string config =
        kvtest::config_blob(4, 1, {{"cel", std::string(90, 'C')}, {"w", "Watt"}}, {{"ok", std::string(40, 'S')}});
    const uint64_t comp = kv_compressor_create_v1(bytes(config), config.size());
    ASSERT_NE(comp, 0u);
    kvtest::Fact f;
    f.device = "d";
    f.status = "ok";
    f.ts = 1e12;
    f.sensors = {{"a", "ok", -9.2e14, "cel"},
                 {"b", "x", 1e-18, std::string(200, 'u') + "/" + std::string(200, 'v') + "/s2"},
                 {"c", "ok", 123456.789, "1500W/2/3/4/5/6/7/8/9"},
                 {"d", "ok", 0.0, "unknown"},
                 {"e", "ok", 1.0, ""}};
    for (size_t n : {0, 1, 2, 3, 100}) {
        f.geohash = std::string(n, 'g');
        f.url = std::string(n + 1, 'u');
        f.msg = std::string(n + 2, 'm');
        const std::string rec = kvtest::record(f);
        const uint64_t bound = kvx_fact_text_bound(bytes(rec), rec.size(), 90, 40);
        const int64_t text = needed([&](uint8_t* out, size_t cap) {
            return kv_compress_fact_v1(comp, bytes(rec), rec.size(), out, cap);
        });
        ASSERT_GT(text, 0) << n;
        EXPECT_GE(bound, uint64_t(text)) << n;
        // A record cut short is bounded by its size, which still covers
        // anything its bytes could become.
        const std::string cut = rec.substr(0, rec.size() - 1);
        EXPECT_EQ(kvx_fact_text_bound(bytes(cut), cut.size(), 90, 40), kvx_fact_text_bound_unread(cut.size(), 90, 40));
        EXPECT_GE(kvx_fact_text_bound_unread(rec.size(), 90, 40), bound);
    }
    kv_compressor_free_v1(comp);
}

TEST(ExtBounds, RunAndRenderBoundsCoverTheAnswers) {
    // Sensor ids that JSON must escape and many tiny sensors: the rendering
    // is several times the reading.
    for (int sensors : {1, 64, 2000}) {
        std::string raw = "9;n.AAAAAAAB|";
        for (int i = 0; i < sensors; ++i) raw += std::string("\\\"\\\"q") + std::to_string(i) + ">U:1|";
        const std::string req = "{\"ctx_id\":7300,\"strategy\":\"full\",\"raw_input\":\"" + raw + "\"}";
        std::vector<uint8_t> packet(1 << 20);
        const int32_t n = kv_fusion_run_json_v1(bytes(req), req.size(), packet.data(), packet.size());
        ASSERT_GT(n, 0) << sensors;
        ASSERT_EQ(packet[KVX_PACKET_CMD_AT], KV_CMD_FULL);
        packet.resize(size_t(n));
        // The reading as JSON holds each escaped quote as two bytes.
        EXPECT_LE(uint64_t(n), kvx_run_bound(raw.size() - std::count(raw.begin(), raw.end(), '\\')));

        std::string b64;
        kv::base64_std_encode(b64, kv::as_view(packet.data(), packet.size()));
        const std::string dreq = "{\"ctx_id\":7301,\"packet_b64\":\"" + b64 + "\"}";
        const int64_t answer = needed([&](uint8_t* out, size_t cap) {
            return kv_fusion_decompress_json_v1(bytes(dreq), dreq.size(), out, cap);
        });
        ASSERT_GT(answer, 0);
        EXPECT_GE(kvx_render_bound(packet.data(), packet.size()), uint64_t(answer)) << sensors;
    }
}

TEST(ExtBounds, BatchEntryBoundsCoverTheResult) {
    const std::string config = kvtest::example_config();
    const uint64_t comp = kv_compressor_create_v1(bytes(config), config.size());
    ASSERT_NE(comp, 0u);
    std::string req;
    kv::put_u64(req, comp);
    kv::put_u64(req, 7302);
    kv::put_u32(req, 2);
    kv::put_u32(req, 0);
    uint64_t bound = KVX_BATCH_RESULT_HEAD_BYTES;
    std::vector<std::string> records;
    for (uint32_t aid : {4294967295u, 1u}) {
        kvtest::Fact f = kvtest::example_fact();
        f.sensors.resize(60, {"s", "OK", -123456789.25, "kPa/s/m"});
        const std::string rec = kvtest::record(f);
        kv::put_u32(req, aid);
        kv::put_u8(req, KVX_BATCH_STRATEGY_AUTO);
        kv::put_lp(req, rec);
        bound += kvx_batch_entry_bound(kvx_fact_text_bound(bytes(rec), rec.size(), 1, 1));
    }
    const int64_t result = needed([&](uint8_t* out, size_t cap) {
        return kv_pipeline_batch_v1(bytes(req), req.size(), out, cap);
    });
    ASSERT_GT(result, KVX_BATCH_RESULT_HEAD_BYTES + 2 * KVX_BATCH_ENTRY_HEAD_BYTES);
    EXPECT_GE(bound, uint64_t(result));
    kv_compressor_free_v1(comp);
}

TEST(ExtRecord, BuilderWritesTheRecordItsSizesAnnounce) {
    kvtest::Fact f = kvtest::example_fact();
    for (int absent = 0; absent < 2; ++absent) {
        if (absent) f.url.reset();
        const auto opt = [](const std::optional<std::string>& o) { return o ? o->c_str() : nullptr; };
        const auto opt_len = [](const std::optional<std::string>& o) { return o ? o->size() : 0; };
        size_t len = kvx_record_size_head(f.device.size(), f.status.size());
        for (const auto& s : f.sensors) len += kvx_record_size_sensor(s.id.size(), s.status.size(), s.unit.size());
        for (const auto* o : {&f.geohash, &f.url, &f.msg}) len += kvx_record_size_optional(opt(*o), opt_len(*o));
        std::string out(len, '\0');
        auto* p = reinterpret_cast<uint8_t*>(out.data());
        p = kvx_record_head(p, f.device.data(), f.device.size(), f.status.data(), f.status.size(), f.ts,
                            uint32_t(f.sensors.size()));
        for (const auto& s : f.sensors)
            p = kvx_record_sensor(p, s.id.data(), s.id.size(), s.status.data(), s.status.size(), s.value,
                                  s.unit.data(), s.unit.size());
        for (const auto* o : {&f.geohash, &f.url, &f.msg}) p = kvx_record_optional(p, opt(*o), opt_len(*o));
        EXPECT_EQ(p, reinterpret_cast<uint8_t*>(out.data()) + len);
        EXPECT_EQ(out, kvtest::record(f)) << absent;
    }
}

TEST(ExtBounds, HeartOfKeepsSourceTemplateTimeAndSecureFlag) {
    // The same header as the 16-byte HEART example, as a DIFF with a body
    // and a route of two.
    const std::vector<uint8_t> heart = {0x7F, 0x01, 0x01, 0x02, 0x03, 0x04, 0x18, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x99, 0x5A};
    std::vector<uint8_t> diff = {KV_CMD_DIFF, 2, 9, 9, 9, 9, 1, 2, 3, 4, 0x18, 0, 0, 0, 0, 0, 1, 0x02, 0x04, 0x32};
    diff.insert(diff.end(), {0, 0, 0});  // CRC bytes: not looked at
    uint8_t out[KVX_PACKET_OVERHEAD];
    ASSERT_EQ(kvx_heart_of(diff.data(), diff.size(), out), 1);
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), heart);
    diff[0] = KV_CMD_DIFF_SECURE;
    ASSERT_EQ(kvx_heart_of(diff.data(), diff.size(), out), 1);
    EXPECT_EQ(out[0], KV_CMD_HEART_SECURE);
    uint64_t words[9];
    ASSERT_EQ(kv_parse_header_min(out, sizeof out, words, 9), 1);
    EXPECT_EQ(words[8], 1u);  // its own CRC matches
    // Headers that cannot be read.
    EXPECT_EQ(kvx_heart_of(diff.data(), 4, out), 0);
    EXPECT_EQ(kvx_heart_of(diff.data(), kvx_packet_min_len(2) - 1, out), 0);
}

}  // namespace

// What one peer can cost a receiver: the largest packet and reading it
// accepts, and the number of sources a context keeps in memory.
#include <gtest/gtest.h>

#include <string>

#include "capi/json_calls.h"
#include "context/context_cache.h"
#include "fusion/encoder.h"
#include "fusion/reading_limits.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;

constexpr std::string_view kRefused = R"({"error":"fusion_receive_apply_failed"})";

std::string readings(size_t n) {
    std::string body = "n.ok.AYvP5Wh7";
    for (size_t i = 0; i < n; ++i) body += "|>:";  // the shortest reading
    return body + "|";
}

using CacheCall = int32_t (*)(kv::ContextCache&, std::string_view, uint8_t*, size_t);

// The call's answer through a given cache, "" when it returned 0.
std::string call_on(CacheCall fn, kv::ContextCache& cache, std::string_view req, size_t cap = 1 << 16) {
    std::string out(cap, '\0');
    const int32_t n = fn(cache, req, reinterpret_cast<uint8_t*>(out.data()), out.size());
    if (n <= 0) return "";
    out.resize(size_t(n));
    return out;
}

// Restores the process-wide sensor limit when a test ends.
struct SensorLimit {
    size_t before = kv::reading_sensor_limit();
    explicit SensorLimit(size_t n) { EXPECT_TRUE(kv::set_reading_sensor_limit(n)); }
    ~SensorLimit() { kv::set_reading_sensor_limit(before); }
};

TEST(ReceiverLimits, PacketsAndReadingsPastTheLimitsAreRefusedWithTheirOwnReasonAndLearnNothing) {
    constexpr std::string_view kTooLarge = R"({"error":"packet_too_large"})";
    constexpr std::string_view kTooMany = R"({"error":"too_many_sensors"})";
    const std::string header = "n.ok.AYvP5Wh7|";
    // A 16-byte packet frame around the body (one route entry).
    const size_t room = kv::kMaxPacketBytes - 16;
    struct Case {
        const char* what;
        size_t limit;
        std::string body;
        std::string_view refusal;  // empty: accepted
    } cases[] = {
        {"largest packet", kv::kDefaultReadingSensors, header + "a>b:" + std::string(room - header.size() - 5, 'c') + "|", ""},
        {"one byte more", kv::kDefaultReadingSensors, header + "a>b:" + std::string(room - header.size() - 4, 'c') + "|", kTooLarge},
        {"most sensors by default", kv::kDefaultReadingSensors, readings(kv::kDefaultReadingSensors), ""},
        {"one sensor more", kv::kDefaultReadingSensors, readings(kv::kDefaultReadingSensors + 1), kTooMany},
        {"most sensors a host may allow", kv::kReadingSensorsCeiling, readings(kv::kReadingSensorsCeiling), ""},
        {"one sensor past the ceiling", kv::kReadingSensorsCeiling, readings(kv::kReadingSensorsCeiling + 1), kTooMany},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SensorLimit limit(c.limit);
        const uint64_t ctx = fresh_ctx();
        const std::string full = packet(63, 9, 30, 1, c.body);
        auto receive_big = [&](const std::string& pkt) {
            return call_on(kv::fusion_decompress_json, kv::context_cache(), decompress_req(ctx, pkt), 1 << 25);
        };
        const std::string answer = receive_big(full);
        const std::string heart = receive_big(packet(127, 9, 30, 1, ""));
        if (c.refusal.empty()) {
            EXPECT_EQ(answer.rfind("{\"__packet_meta__\"", 0), 0u);
            EXPECT_EQ(answer.find("error"), std::string::npos);
            EXPECT_EQ(heart.find("error"), std::string::npos);  // the template was learned
        } else {
            EXPECT_EQ(answer, c.refusal);
            EXPECT_EQ(heart, kRefused);  // nothing was learned
        }
    }
    EXPECT_FALSE(kv::set_reading_sensor_limit(0));
    EXPECT_FALSE(kv::set_reading_sensor_limit(kv::kReadingSensorsCeiling + 1));
}

// The senders apply the receiver's limits: a reading past them is refused
// with the limit named and changes no state, so a reading within them still
// goes out FULL afterwards; the largest packet a sender builds is received.
TEST(SenderLimits, TheJsonRunAndTheBatchNeverBuildAPacketTheReceiverRefuses) {
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    const std::string head = "7;n.ok.AYvP5Wh7|";
    const size_t room = kv::kMaxPacketBytes - 16;  // the JSON run sends raw_input whole
    const std::string largest = head + "a>b:" + std::string(room - head.size() - 5, 'c') + "|";
    const std::string too_large = head + "a>b:" + std::string(room - head.size() - 4, 'c') + "|";
    auto send = [&](const std::string& raw) {
        return call_on(kv::fusion_run_json, kv::context_cache(), run_req(tx, raw), 1 << 21);
    };
    EXPECT_EQ(send(too_large), R"({"error":"packet_too_large"})");
    EXPECT_EQ(send("7;" + readings(kv::reading_sensor_limit() + 1)), R"({"error":"too_many_sensors"})");
    EXPECT_EQ(templates_held(tx, 7), 0u);
    const std::string pkt = send(largest);
    ASSERT_EQ(pkt.size(), kv::kMaxPacketBytes);
    EXPECT_EQ(uint8_t(pkt[0]), 63);
    const std::string answer =
        call_on(kv::fusion_decompress_json, kv::context_cache(), decompress_req(rx, pkt), 1 << 22);
    EXPECT_EQ(answer.find("error"), std::string::npos);
}

// Readings past 9, 99 and 999 make the keys arrive far out of byte order
// ("s10_" sorts before "s1_"); the answer must still be the sorted object.
TEST(ReceiverLimits, LargeReadingsAnswerTheSortedObject) {
    for (size_t n : {9, 10, 11, 100, 1234}) {
        SCOPED_TRACE(n);
        std::string body = "n.ok.AYvP5Wh7|#YS9i";
        for (size_t i = 0; i < n; ++i) body += "|s" + std::to_string(i) + ">ok.C:" + std::to_string(i);
        body += "|&u4pruyd";
        const std::string pkt = packet(63, 9, 30, 1, body);
        EXPECT_EQ(receive(fresh_ctx(), pkt), expected_answer(";" + body, pkt));
    }
}

// A source is reached and touched the way the encoder does it, then the
// context is trimmed as every call does at its end.
TEST(ContextMemory, AMillionNewSourcesStayWithinTheBound) {
    kv::FusionContext ctx;
    const std::string_view values[] = {"ok", "1"};
    kv::FusionFrame frame;
    size_t most = 0;
    for (uint32_t aid = 1; aid <= 1000000; ++aid) {
        ASSERT_TRUE(kv::fusion_encode(ctx, aid, false, "n.{TS}|t>\x01:\x01|", values, frame));
        kv::trim_sources(ctx);
        if (ctx.sources.size() > most) most = ctx.sources.size();
    }
    EXPECT_EQ(most, kv::kContextMaxSources);
    // The newest sources are the ones kept.
    EXPECT_NE(kv::source_find(ctx, 1000000), nullptr);
    EXPECT_EQ(kv::source_find(ctx, 1), nullptr);
}

// Past the bound the least recently used source leaves: with a registry it
// comes back from its file, without one its HEART fails until the next FULL.
TEST(ContextMemory, EvictedSourcesComeBackFromTheRegistryOrFailVisibly) {
    constexpr size_t kBound = 32;
    for (const bool with_registry : {true, false}) {
        SCOPED_TRACE(with_registry);
        TempDir dir;
        const std::string extra = with_registry ? dir.root_field() : "";
        kv::ContextCache cache(kv::wall_clock_seconds, kBound);
        auto send = [&](uint8_t cmd, uint32_t aid) {
            const std::string body =
                cmd == 63 ? "n" + std::to_string(aid) + ".ok.AYvP5Wh7|t>ok:" + std::to_string(aid) + "|" : "";
            return call_on(kv::fusion_decompress_json, cache, decompress_req(7, packet(cmd, aid, 30, 1, body), extra));
        };
        // Source 1 is learned first and kept in use; 2 is learned and left.
        for (uint32_t aid = 1; aid <= kBound * 2; ++aid) {
            ASSERT_EQ(send(63, aid).find("error"), std::string::npos);
            ASSERT_EQ(send(127, 1).find("error"), std::string::npos);
        }
        const std::string heart2 = send(127, 2);
        if (with_registry) {
            EXPECT_NE(heart2.find("\"s1_v\":0.0002"), std::string::npos) << heart2;
        } else {
            EXPECT_EQ(heart2, kRefused);
            send(63, 2);
            EXPECT_EQ(send(127, 2).find("error"), std::string::npos);
        }
    }
}

}  // namespace

// What one peer can cost a receiver: the largest packet and reading it
// accepts, and the number of sources a context keeps in memory.
#include <gtest/gtest.h>

#include <string>

#include "capi/json_calls.h"
#include "context/context_cache.h"
#include "fusion/encoder.h"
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

TEST(ReceiverLimits, PacketsAndReadingsPastTheLimitsAreRefusedAndLearnNothing) {
    const std::string header = "n.ok.AYvP5Wh7|";
    // A 16-byte packet frame around the body (one route entry).
    const size_t room = kv::kMaxPacketBytes - 16;
    struct Case {
        const char* what;
        std::string body;
        bool accepted;
    } cases[] = {
        {"largest packet", header + "a>b:" + std::string(room - header.size() - 5, 'c') + "|", true},
        {"one byte more", header + "a>b:" + std::string(room - header.size() - 4, 'c') + "|", false},
        {"most sensors", readings(kv::kMaxReadingSensors), true},
        {"one sensor more", readings(kv::kMaxReadingSensors + 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t ctx = fresh_ctx();
        const std::string full = packet(63, 9, 30, 1, c.body);
        auto receive_big = [&](const std::string& pkt) {
            return call_on(kv::fusion_decompress_json, kv::context_cache(), decompress_req(ctx, pkt), 1 << 25);
        };
        const std::string answer = receive_big(full);
        const std::string heart = receive_big(packet(127, 9, 30, 1, ""));
        if (c.accepted) {
            EXPECT_EQ(answer.rfind("{\"__packet_meta__\"", 0), 0u);
            EXPECT_EQ(answer.find("error"), std::string::npos);
            EXPECT_EQ(heart.find("error"), std::string::npos);  // the template was learned
        } else {
            EXPECT_EQ(answer, kRefused);
            EXPECT_EQ(heart, kRefused);  // nothing was learned
        }
    }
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

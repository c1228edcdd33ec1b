// Property: whatever a sender encodes, a mirror that applies the frames (and
// is seeded with what it learned whenever a FULL goes out) rebuilds exactly
// the reading that was encoded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>

#include "fusion/fusion_test_util.h"

namespace {

using namespace kvtest;

struct Learned {
    std::string tmpl;
    Values vals;
};

class Gen {
public:
    explicit Gen(uint64_t seed) : rng_(seed) {}
    size_t below(size_t n) { return static_cast<size_t>(rng_() % n); }
    bool chance(size_t one_in) { return below(one_in) == 0; }

    // Mostly short values, some long ones, lengths 0..255; any byte, the slot
    // byte and "{TS}" included now and then.
    std::string value() {
        size_t len = chance(10) ? below(256) : chance(2) ? below(9) : below(41);
        if (chance(50)) len = chance(2) ? 0 : 255;
        std::string v;
        for (size_t i = 0; i < len; ++i) v += static_cast<char>(chance(40) ? 1 : below(256));
        if (chance(40)) v += "{TS}";
        if (v.size() > 255) v.resize(255);
        return v;
    }

    std::string ts() {
        static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string t;
        for (int i = 0; i < 8; ++i) t += kB64[below(64)];
        if (chance(30)) t[below(8)] = '\x01';
        return t;
    }

    // A node head, "{TS}", then 1..n slots spread over sensor segments, with
    // the occasional slot byte standing next to another or at the end.
    std::string tmpl(size_t node, size_t n) {
        std::string t = "node" + std::to_string(node) + ".{TS}|";
        for (size_t k = 0; k < n; ++k) {
            if (k % 2 == 0) t += "s" + std::to_string(below(100)) + ">";
            t += '\x01';
            t += k % 2 == 0 ? (chance(5) ? "" : ":") : "|";
        }
        return t;
    }

private:
    std::mt19937_64 rng_;
};

TEST(FusionRoundTrip, MirrorRebuildsEveryEncodedReading) {
    uint64_t seed_value = 20240611;
    if (const char* s = std::getenv("KV_ROUNDTRIP_SEED")) seed_value = std::strtoull(s, nullptr, 10);
    SCOPED_TRACE("seed " + std::to_string(seed_value));
    Gen g(seed_value);

    const size_t kSources = 4, kTemplates = 6, kSteps = 4000;
    uint64_t tx = kv_fusion_state_create_v1();
    uint64_t rx = kv_fusion_state_create_v1();

    struct Shape {
        std::string tmpl;
        Values vals;  // the sender's latest reading of this template
    };
    std::vector<std::vector<Shape>> shapes(kSources);
    for (size_t s = 0; s < kSources; ++s)
        for (size_t j = 0; j < kTemplates; ++j) {
            size_t n = g.chance(8) ? 100 + g.below(29) : 1 + g.below(40);  // up to 128 values
            Shape sh{g.tmpl(j % 3, n), {}};  // node names repeat across sources
            for (size_t k = 0; k < n; ++k) sh.vals.push_back(g.value());
            shapes[s].push_back(sh);
        }
    std::vector<std::map<uint32_t, Learned>> learned(kSources);  // what the mirror was told

    size_t counts[3] = {0, 0, 0};
    for (size_t step = 0; step < kSteps; ++step) {
        size_t s = g.below(kSources);
        uint32_t aid = static_cast<uint32_t>(1000 + s);
        Shape& sh = shapes[s][g.below(kTemplates)];
        size_t changes = g.chance(4) ? 0 : g.chance(10) ? sh.vals.size() : 1 + g.below(3);
        for (size_t c = 0; c < changes; ++c) sh.vals[g.below(sh.vals.size())] = g.value();
        bool full = g.chance(15);
        std::string ts = g.ts();

        auto frame = api_apply(tx, apply_blob(aid, full, sh.tmpl, sh.vals));
        ASSERT_TRUE(frame) << "step " << step;
        uint8_t cmd = static_cast<uint8_t>((*frame)[0]);
        uint32_t tid = kv::load_u32be(u8(*frame) + 1);
        std::string payload = frame->substr(10);
        auto expected = reference_render(sh.tmpl, ts, sh.vals);
        ASSERT_TRUE(expected);

        if (cmd == 63) {
            // The receiver decomposes the FULL body; here it is told the
            // template and values directly and reseeded with all it knows.
            ++counts[0];
            learned[s][tid] = {sh.tmpl, sh.vals};
            std::vector<SeedEntry> entries;
            for (const auto& [id, l] : learned[s]) entries.push_back({id, l.tmpl, l.vals});
            ASSERT_EQ(api_seed(rx, seed_blob(aid, entries)), 1);
            ASSERT_EQ(api_receive(rx, receive_blob(aid, 127, tid, ts, "")), expected) << "step " << step;
        } else {
            ++counts[cmd == 127 ? 1 : 2];
            ASSERT_TRUE(cmd == 127 || cmd == 170) << "step " << step;
            auto got = api_receive(rx, receive_blob(aid, cmd, tid, ts, payload));
            ASSERT_EQ(got, expected) << "step " << step << " cmd " << int(cmd);
        }
        learned[s][tid].vals = sh.vals;
    }
    // The run exercised every kind of frame.
    EXPECT_GT(counts[0], 50u);
    EXPECT_GT(counts[1], 50u);
    EXPECT_GT(counts[2], 1000u);
    kv_fusion_state_free_v1(tx);
    kv_fusion_state_free_v1(rx);
}

}  // namespace

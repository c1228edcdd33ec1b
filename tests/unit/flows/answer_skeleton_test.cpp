// HEART and DIFF answers come from a per-source skeleton of the answer
// instead of a rebuilt reading. Every answer must be the bytes that
// rendering the rebuilt reading gives, whatever the template and the values
// hold, and a skeleton must never outlive what it was built from: a FULL
// that puts another template under the id, a state change, a restart.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "decompose/decompose.h"
#include "fusion/change_mask.h"
#include "fusion/decoder.h"
#include "support/flow_support.h"
#include "util/utf8.h"
#include "wire/commands.h"

namespace {

using namespace svc_test;

// The receiver as the text path sees it: template and values kept by the
// plain decoder, the rebuilt reading rendered through the value tree.
struct Reference {
    kv::FusionState state;

    std::string answer(const std::string& pkt, uint8_t cmd, uint32_t aid, uint32_t tid, const std::string& ts,
                       std::string_view body) {
        std::lock_guard<std::mutex> hold(state.lock);
        std::string text;
        if (cmd == kv::kFull) {
            std::string tmpl;
            kv::Decomposition d;
            text.assign(body);
            if (kv::utf8_valid(text) && kv::decompose(text, tmpl, d)) {
                kv::SourceState& src = kv::source_get_or_create(state, aid);
                kv::template_assign(src, tid, tmpl);
                src.last_vals[tid].assign(d.values.begin(), d.values.end());
            }
        } else if (!kv::fusion_decode(state, aid, cmd, tid, ts, body, text)) {
            return R"({"error":"fusion_receive_apply_failed"})";
        }
        if (!kv::utf8_valid(text)) text.clear();
        return expected_answer(text, pkt);
    }
};

std::string diff_body(size_t n, const std::vector<std::pair<size_t, std::string>>& changes) {
    kv::ChangeMask mask;
    for (const auto& c : changes) mask.set(c.first);
    uint8_t bytes[16];
    mask.to_bytes(bytes);
    const size_t m = kv::mask_bytes_for(n);
    std::string body(reinterpret_cast<const char*>(bytes) + 16 - m, m);
    for (size_t i = 0; i < n; ++i)
        for (const auto& c : changes)
            if (c.first == i) {
                body.push_back(char(c.second.size()));
                body += c.second;
            }
    return body;
}

// Readings whose texts hold the bytes the rendering splits on, in names,
// headers, plain segments and values, so that some templates have fixed
// answer pieces and some do not, and some values would move the pieces.
struct Gen {
    std::mt19937_64 rng{20261217};
    template <size_t N>
    const char* pick(const char* const (&pool)[N]) { return pool[rng() % N]; }

    static constexpr const char* kHeads[] = {"node.ok", "node", "a.b.c", "n\"q.st\\at", "x@y.ok", "h.\xc3\xa9", ".ok"};
    static constexpr const char* kNames[] = {"t", "h", "", "#u", "&g", "n:m", "na\"me", "\xc3\xa9t\xc3\xa9", "s;x"};
    static constexpr const char* kStates[] = {"ok.C", "ok", "", "a.b.c", "q\"\\.u\n", "\xc3\xa9.\xc2\xb5",
                                              "x|y", "a@b", "s;t", "\x01", "\xff", "ok:x", ">.>", "{TS}"};
    static constexpr const char* kValues[] = {"TVK", "-1", "", "0", "1-2", "zzzzzzzzzzzz", "a:b", "1|2", "@",
                                              "\x01", "\xc3", "-", "Z", "3E8", "-TVK", "ZZZZZZZZZZ", "aZl8N0y58M7",
                                              "zzzzzzzzzzzz-", "zzzzzzzzzzzz:", "1-|", "1000", "4C92",
                                              "ZZZZZZZZ", "-ZZZZZZZ"};
    static constexpr const char* kTails[] = {"", "|&u4pruyd", "|#YS9i", "|@aGk", "|plain", "|a:b>c", "|&g>x:1",
                                             "|#a>b:c", "|@aGk|t>ok:1"};

    std::string state() { return rng() % 3 ? "ok.C" : pick(kStates); }
    std::string value() { return rng() % 3 ? std::to_string(rng() % 5000) : pick(kValues); }

    std::string reading(const std::string& ts, size_t sensors) {
        std::string t = (rng() % 3 ? "node.ok" : pick(kHeads)) + std::string(".") + ts;
        for (size_t i = 0; i < sensors; ++i)
            t += "|" + (rng() % 2 ? "s" + std::to_string(i) : std::string(pick(kNames))) + ">" + state() + ":" +
                 value();
        return t + (rng() % 2 ? "" : pick(kTails));
    }
};

TEST(AnswerSkeleton, AnswersAsTheRebuiltReading) {
    Gen gen;
    Reference ref;
    const uint64_t ctx = fresh_ctx();
    size_t compared = 0;
    for (uint32_t aid = 1; aid <= 60; ++aid) {
        for (int round = 0; round < 3; ++round) {
            // A FULL, sometimes under an id the source already used for
            // another template, then HEARTs and DIFFs of it.
            const uint32_t tid = 24 + uint32_t(gen.rng() % 2);
            const size_t sensors = gen.rng() % 4 == 0 ? 9 + gen.rng() % 4 : 1 + gen.rng() % 4;
            uint64_t ts = 1700000000000ull + aid * 1000 + uint64_t(round) * 100;
            const std::string text = gen.reading(ts_text(ts), sensors);
            std::vector<std::pair<std::string, uint64_t>> pkts{{packet(kv::kFull, aid, tid, ts, text), ts}};
            std::string tmpl;
            kv::Decomposition d;
            const size_t n = kv::decompose(text, tmpl, d) ? d.values.size() : 0;
            for (int k = 0; k < 12; ++k) {
                ++ts;
                if (gen.rng() % 3 == 0 || n == 0) {
                    pkts.emplace_back(packet(kv::kHeart, aid, tid, ts, ""), ts);
                    continue;
                }
                std::vector<std::pair<size_t, std::string>> changes;
                for (size_t i = 0; i < n; ++i)
                    if (gen.rng() % 3 == 0) changes.emplace_back(i, i % 2 ? gen.value() : gen.state());
                pkts.emplace_back(packet(kv::kDiff, aid, tid, ts, diff_body(n, changes)), ts);
            }
            for (const auto& [pkt, at] : pkts) {
                const std::string_view body(pkt.data() + 13, pkt.size() - 16);
                const std::string want = ref.answer(pkt, uint8_t(pkt[0]), aid, tid, ts_text(at), body);
                ASSERT_EQ(receive(ctx, pkt), want) << "aid " << aid << " text " << text;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 2000u);
}

// A skeleton is per source and checks itself against the template and the
// values it was built from: a FULL that puts another template under the
// same id, a DIFF that changes a state, and a restart from the registry
// files all answer with what the receiver now holds.
TEST(AnswerSkeleton, FollowsTheTemplateAndStateItWasBuiltFrom) {
    TempDir reg;
    const std::string root = reg.root_field();
    uint64_t ctx = fresh_ctx();
    const uint32_t aid = 77, tid = 30;
    auto want = [&](const std::string& text, const std::string& pkt) { return expected_answer(text, pkt); };
    auto at = [](int i) { return 1700000000000ull + uint64_t(i); };

    const std::string first = "node.ok." + ts_text(at(0)) + "|t>ok.C:TVK|h>ok:-1|";
    std::string pkt = packet(kv::kFull, aid, tid, at(0), first);
    ASSERT_EQ(receive(ctx, pkt, root), want(first, pkt));
    pkt = packet(kv::kHeart, aid, tid, at(1), "");
    ASSERT_EQ(receive(ctx, pkt, root), want("node.ok." + ts_text(at(1)) + "|t>ok.C:TVK|h>ok:-1|", pkt));

    // Another template under the same id, with as many values.
    const std::string second = "other.warn." + ts_text(at(2)) + "|p>hi.bar:Z|q>ok:1|&u4pr|";
    pkt = packet(kv::kFull, aid, tid, at(2), second);
    ASSERT_EQ(receive(ctx, pkt, root), want(second, pkt));
    pkt = packet(kv::kHeart, aid, tid, at(3), "");
    ASSERT_EQ(receive(ctx, pkt, root), want("other.warn." + ts_text(at(3)) + "|p>hi.bar:Z|q>ok:1|&u4pr|", pkt));

    // A DIFF that changes the state and unit, then one that changes them to
    // something that would split the segment, then back.
    pkt = packet(kv::kDiff, aid, tid, at(4), diff_body(4, {{0, "lo.kPa"}, {1, "-2"}}));
    ASSERT_EQ(receive(ctx, pkt, root), want("other.warn." + ts_text(at(4)) + "|p>lo.kPa:-2|q>ok:1|&u4pr|", pkt));
    pkt = packet(kv::kDiff, aid, tid, at(5), diff_body(4, {{0, "a|b"}}));
    ASSERT_EQ(receive(ctx, pkt, root), want("other.warn." + ts_text(at(5)) + "|p>a|b:-2|q>ok:1|&u4pr|", pkt));
    pkt = packet(kv::kDiff, aid, tid, at(6), diff_body(4, {{0, "lo.kPa"}}));
    ASSERT_EQ(receive(ctx, pkt, root), want("other.warn." + ts_text(at(6)) + "|p>lo.kPa:-2|q>ok:1|&u4pr|", pkt));

    // A restart: only the registry files remain.
    ctx = fresh_ctx();
    pkt = packet(kv::kHeart, aid, tid, at(7), "");
    ASSERT_EQ(receive(ctx, pkt, root), want("other.warn." + ts_text(at(7)) + "|p>lo.kPa:-2|q>ok:1|&u4pr|", pkt));
}

}  // namespace

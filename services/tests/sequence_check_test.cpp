// The worker's sequence check: it survives a restart (rebuilt from the
// output's lines, it drops what was applied before and keeps exact sources
// exact, stale ones stale and held ones held, as if the worker had never
// stopped), and it holds a source at a gap until the source resends.
#include "../worker/sequence_check.h"

#include <korvantessel_tamrel_ext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

// An envelope around a bare packet header of source 7 (the rules read only
// the header).
std::vector<uint8_t> message(uint32_t seq, uint8_t cmd) {
    std::vector<uint8_t> packet(16, 0);
    packet[0] = cmd, packet[1] = 1, packet[5] = 7, packet[6] = 24;
    std::vector<uint8_t> env(packet.size() + KVX_LINK_ENVELOPE_OVERHEAD);
    EXPECT_GT(kvx_link_envelope_wrap_v1(seq, packet.data(), packet.size(), env.data(), env.size()), 0);
    return env;
}

// What the worker writes for an applied packet (the reading abbreviated).
std::string line_for(const kvs::SourcePacket &p, bool refused) {
    std::string line = "{\"seq\":1";
    kvs::append_source_fields(line, p);
    line += refused ? ",\"refused\":true,\"dead\":\"fusion_receive_apply_failed\"}" : ",\"reading\":{\"src\":99}}";
    return line;
}

kvs::Admit admit(kvs::SequenceCheck &c, uint32_t seq, uint8_t cmd, kvs::SourcePacket &p) {
    const auto m = message(seq, cmd);
    std::string why;
    return c.check(m.data(), m.size(), p, why);
}

TEST(SequenceCheck, RebuiltFromTheOutputItContinuesWhereItStopped) {
    constexpr uint8_t kFull = 63, kDiff = 170;
    kvs::SequenceCheck before;
    std::vector<std::string> out;
    kvs::SourcePacket p;
    for (uint32_t seq = 500; seq < 503; ++seq) {
        ASSERT_EQ(admit(before, seq, seq == 500 ? kFull : kDiff, p), kvs::Admit::kApply);
        EXPECT_EQ(before.record(p, true), kvs::Outcome::kExact);
        out.push_back(line_for(p, false));
    }
    out.push_back("{\"seq\":9,\"src\":7,\"lseq\":501,\"tid\":24,\"cmd\":170,\"dropped\":\"duplicate\"}");

    kvs::SequenceCheck after;
    for (const auto &l : out) after.replay(l);
    EXPECT_EQ(admit(after, 502, kDiff, p), kvs::Admit::kDuplicate);
    EXPECT_EQ(admit(after, 501, kDiff, p), kvs::Admit::kDuplicate);
    ASSERT_EQ(admit(after, 503, kDiff, p), kvs::Admit::kApply);
    EXPECT_EQ(after.record(p, true), kvs::Outcome::kExact);  // not stale: nothing was missed

    // A refusal in the output leaves the source stale after the restart too.
    out.push_back(line_for({7, 504, 24, kDiff, 0, false, nullptr, 0}, true));
    kvs::SequenceCheck again;
    for (const auto &l : out) again.replay(l);
    ASSERT_EQ(admit(again, 505, kDiff, p), kvs::Admit::kApply);
    EXPECT_EQ(again.record(p, true), kvs::Outcome::kStale);
}

TEST(SequenceCheck, UnreadableMessagesAreNamedForTheDeadLetterStream) {
    kvs::SequenceCheck c;
    kvs::SourcePacket p;
    std::string why;
    const uint8_t bare[3] = {63, 1, 0};          // not an envelope
    const uint8_t short_packet[7] = {1, 0, 0, 0, 1, 63, 1};
    EXPECT_EQ(c.check(bare, sizeof bare, p, why), kvs::Admit::kMalformed);
    EXPECT_EQ(why, "not a version-1 envelope");
    EXPECT_EQ(c.check(short_packet, sizeof short_packet, p, why), kvs::Admit::kMalformed);
    EXPECT_EQ(why, "packet too short");
}

// A source that keeps its last `ring` envelopes talks to a worker's check
// over a stream that loses some of its first sends. One packet is made per
// step (a second of the check's clock); after each step everything in the
// stream is delivered and the requests due are answered by the source.
struct ResendCase {
    const char *name;
    std::vector<uint32_t> lost;  // packet numbers (0 = the first) whose first send is lost
    size_t ring;                 // envelopes the source keeps
    bool answers_resend;         // false: it ignores resend requests (FULL requests it answers)
    bool twice;                  // every resend arrives twice
    double resend_seconds;       // 0: gaps are not held
    size_t want_lost, want_stale;
};

struct ResendRun {
    size_t lost = 0, stale = 0, held = 0, resend_requests = 0, wrong = 0;
};

ResendRun run_resend_case(const ResendCase &c) {
    constexpr uint8_t kFull = 63, kDiff = 170;
    constexpr uint32_t kFirst = 0xFFFFFFF0u;  // the numbering wraps during the run
    constexpr size_t kMade = 40;
    double now = 0;
    kvs::SequenceCheck check(1.0, {c.resend_seconds, 3});
    check.set_clock([&now] { return now; });
    check.set_reply(7, "dev");
    std::vector<uint8_t> cmd(kMade, 0);  // what each packet was made as
    std::vector<int> applied(kMade, 0);  // 0 not, 1 exact, 2 stale
    std::vector<uint32_t> stream;        // packet numbers in stream order
    bool full_next = true;
    ResendRun r;
    auto resend_from = [&](uint32_t seq, size_t made) {
        const size_t k = seq - kFirst;
        if (k >= made || made - k > c.ring) {
            full_next = true;  // no longer kept: a FULL instead
            return;
        }
        for (int copy = 0; copy < (c.twice ? 2 : 1); ++copy)
            for (size_t i = k; i < made; ++i) stream.push_back(static_cast<uint32_t>(i));
    };
    for (size_t step = 0; step < 60; ++step, now += 1) {
        const size_t made = std::min(step + 1, kMade);
        if (step < kMade) {
            cmd[step] = full_next ? kFull : kDiff;
            full_next = false;
            if (std::find(c.lost.begin(), c.lost.end(), step) == c.lost.end())
                stream.push_back(static_cast<uint32_t>(step));
        }
        for (uint32_t k : stream) {
            kvs::SourcePacket p;
            std::string why;
            const auto m = message(kFirst + k, cmd[k]);
            const kvs::Admit a = check.check(m.data(), m.size(), p, why);
            if (a == kvs::Admit::kHold) {
                check.hold(p);
                ++r.held;
            } else if (a == kvs::Admit::kApply) {
                // Exact is right only when everything from the last FULL
                // made before it up to it was applied before it.
                size_t full_at = k;
                while (cmd[full_at] != kFull) --full_at;
                bool truly_exact = true;
                for (size_t i = full_at; i < k; ++i) truly_exact = truly_exact && applied[i] != 0;
                const kvs::Outcome o = check.record(p, true);
                applied[k] = o == kvs::Outcome::kExact ? 1 : 2;
                if (o == kvs::Outcome::kExact && !truly_exact) ++r.wrong;
            }
        }
        stream.clear();
        for (const kvs::SourceRequest &q : check.take_requests()) {
            EXPECT_EQ(q.subject, "dev");
            uint32_t count = 0, ids[4], froms[4];
            if (q.resend) {
                ++r.resend_requests;
                const bool one = kvx_link_resend_read_v1(q.bytes.data(), q.bytes.size(), ids, froms, 4, &count) == 1 &&
                                 count == 1 && ids[0] == 7;
                EXPECT_TRUE(one);
                if (one && c.answers_resend) resend_from(froms[0], made);
            } else {
                EXPECT_EQ(kvx_link_resync_read_v1(q.bytes.data(), q.bytes.size(), ids, 4, &count), 1);
                full_next = true;
            }
        }
    }
    for (int a : applied) {
        r.lost += a == 0 ? 1 : 0;
        r.stale += a == 2 ? 1 : 0;
    }
    return r;
}

TEST(SequenceCheck, GapsAreHeldAndResentOrFallBackToAFull) {
    const ResendCase cases[] = {
        // Asked at once, the source publishes from the gap on: nothing lost.
        {"resend arrives", {3, 4}, 64, true, false, 1.0, 0, 0},
        // The resend (or a second request's) copies are dropped by sequence.
        {"duplicate resend", {3, 4, 20}, 64, true, true, 1.0, 0, 0},
        // Asked 3 times (after 1, 2 and 4 s) in vain, the check gives up and
        // asks a FULL: the gap and what was held meanwhile are lost, and
        // nothing after it is taken for exact.
        {"resend never arrives", {3}, 64, false, false, 1.0, 9, 0},
        // The gap is older than the source keeps: it sends a FULL, which
        // ends the hold; only what was held before it is lost.
        {"gap beyond the ring", {3, 4}, 1, true, false, 1.0, 3, 0},
        // Without holding: the gap is applied at once, stale until the FULL
        // it asks for.
        {"holding off", {3}, 64, true, false, 0, 1, 1},
    };
    for (const ResendCase &c : cases) {
        SCOPED_TRACE(c.name);
        const ResendRun r = run_resend_case(c);
        EXPECT_EQ(r.wrong, 0u);
        EXPECT_EQ(r.lost, c.want_lost);
        EXPECT_EQ(r.stale, c.want_stale);
        EXPECT_EQ(r.resend_requests > 0, c.resend_seconds > 0);
        EXPECT_EQ(r.held > 0, c.resend_seconds > 0);
    }
}

// A worker killed while it holds a source asks again after its restart:
// the held packets' lines rebuild the hold from the first missing sequence.
TEST(SequenceCheck, AHoldSurvivesARestartThroughTheOutput) {
    constexpr uint8_t kFull = 63, kDiff = 170;
    double now = 0;
    std::vector<std::string> out;
    kvs::SourcePacket p;
    {
        kvs::SequenceCheck before(1.0, {1.0, 3});
        before.set_clock([&now] { return now; });
        ASSERT_EQ(admit(before, 10, kFull, p), kvs::Admit::kApply);
        before.record(p, true);
        out.push_back(line_for(p, false));
        ASSERT_EQ(admit(before, 12, kDiff, p), kvs::Admit::kHold);
        before.hold(p);
        std::string held = "{\"seq\":2";
        kvs::append_source_fields(held, p);
        out.push_back(held + ",\"dropped\":\"held\"}");
    }
    kvs::SequenceCheck after(1.0, {1.0, 3});
    after.set_clock([&now] { return now; });
    after.set_reply(7, "dev");
    for (const auto &l : out) after.replay(l);
    const auto requests = after.take_requests();
    ASSERT_EQ(requests.size(), 1u);
    uint32_t count = 0, id = 0, from = 0;
    ASSERT_TRUE(requests[0].resend);
    ASSERT_EQ(kvx_link_resend_read_v1(requests[0].bytes.data(), requests[0].bytes.size(), &id, &from, 1, &count), 1);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(from, 11u);
    EXPECT_EQ(admit(after, 13, kDiff, p), kvs::Admit::kHold);  // still waiting for 11
    ASSERT_EQ(admit(after, 11, kDiff, p), kvs::Admit::kApply);
    EXPECT_EQ(after.record(p, true), kvs::Outcome::kExact);
    ASSERT_EQ(admit(after, 12, kDiff, p), kvs::Admit::kApply);  // the resend of the held one
    EXPECT_EQ(after.record(p, true), kvs::Outcome::kExact);
}

}  // namespace

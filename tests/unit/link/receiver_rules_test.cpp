// The receiver's per-source decisions, driven through the C interface the
// package and the services use; the packets are bare headers, since the rules
// read nothing else.
#include <gtest/gtest.h>

#include <vector>

#include "korvantessel_tamrel.h"
#include "korvantessel_tamrel_ext.h"

namespace {

std::vector<uint8_t> envelope(uint32_t seq, const std::vector<uint8_t>& packet) {
    std::vector<uint8_t> out(packet.size() + KVX_LINK_ENVELOPE_OVERHEAD);
    EXPECT_EQ(kvx_link_envelope_wrap_v1(seq, packet.data(), packet.size(), out.data(), out.size()),
              static_cast<int32_t>(out.size()));
    return out;
}

class LinkReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        rx_ = kvx_link_receiver_create_v1(1.0);
        ASSERT_NE(rx_, 0u);
    }
    void TearDown() override { EXPECT_EQ(kvx_link_receiver_free_v1(rx_), 1); }

    // Check, then record as decoded (or failed); returns the check verdict
    // and, for applied packets, the outcome in *outcome.
    int32_t receive(uint32_t seq, uint32_t tid, uint32_t cmd, bool decoded = true, int32_t* outcome = nullptr,
                    double now = 0) {
        std::vector<uint8_t> packet(16, 0);
        packet[0] = static_cast<uint8_t>(cmd);
        packet[1] = 1;                       // one route entry: the source
        packet[2] = 0, packet[3] = 0, packet[4] = 0, packet[5] = 7;
        packet[6] = static_cast<uint8_t>(tid);
        const auto env = envelope(seq, packet);
        uint32_t info[KVX_LINK_INFO_WORDS];
        const int32_t v = kvx_link_receiver_check_v1(rx_, env.data(), env.size(), 1, 0, info);
        EXPECT_EQ(info[KVX_LINK_INFO_SOURCE], 7u);
        EXPECT_EQ(info[KVX_LINK_INFO_OFFSET], 5u);
        if (v == KVX_LINK_APPLY) {
            const int32_t o = kvx_link_receiver_record_v1(rx_, 7, seq, tid, cmd, decoded ? 1 : 0, now);
            if (outcome != nullptr) *outcome = o;
        }
        last_gap_ = info[KVX_LINK_INFO_GAP];
        last_new_run_ = info[KVX_LINK_INFO_NEW_RUN];
        return v;
    }

    std::vector<uint32_t> take(double now) {
        const int32_t need = kvx_link_receiver_take_resync_v1(rx_, now, nullptr, 0);
        EXPECT_LT(need, 0);
        std::vector<uint8_t> buf(static_cast<size_t>(-need));
        EXPECT_EQ(kvx_link_receiver_take_resync_v1(rx_, now, buf.data(), buf.size()), -need);
        uint32_t count = 0;
        std::vector<uint32_t> ids(16);
        EXPECT_EQ(kvx_link_resync_read_v1(buf.data(), buf.size(), ids.data(), ids.size(), &count), 1);
        ids.resize(count);
        return ids;
    }

    uint64_t rx_ = 0;
    uint32_t last_gap_ = 0, last_new_run_ = 0;
};

constexpr uint32_t kFull = 63, kDiff = 170;

TEST_F(LinkReceiverTest, StaleFromStartUntilAFullThenExactAndGapMakesStaleAgain) {
    int32_t o = 0;
    EXPECT_EQ(receive(100, 24, kDiff, true, &o), KVX_LINK_APPLY);
    EXPECT_EQ(last_new_run_, 1u);
    EXPECT_EQ(o, KVX_LINK_STALE);
    EXPECT_EQ(take(0), std::vector<uint32_t>{7});
    EXPECT_EQ(receive(101, 24, kFull, true, &o), KVX_LINK_APPLY);
    EXPECT_EQ(o, KVX_LINK_EXACT);
    EXPECT_EQ(receive(102, 24, kDiff, true, &o), KVX_LINK_APPLY);
    EXPECT_EQ(o, KVX_LINK_EXACT);
    EXPECT_EQ(kvx_link_receiver_is_stale_v1(rx_, 7, 24), 2);
    EXPECT_EQ(kvx_link_receiver_is_stale_v1(rx_, 7, 25), 1);
    // 103 and 104 lost: a gap of 2, stale until the next FULL.
    EXPECT_EQ(receive(105, 24, kDiff, true, &o), KVX_LINK_APPLY);
    EXPECT_EQ(last_gap_, 2u);
    EXPECT_EQ(o, KVX_LINK_STALE);
    EXPECT_EQ(take(1), std::vector<uint32_t>{7});
    EXPECT_TRUE(take(1).empty());
}

TEST_F(LinkReceiverTest, DuplicateLateAndNewRunAcrossTheWindowAndWrap) {
    // Starts just below 2^32 so the run wraps to 0.
    const uint32_t start = 0xFFFFFFFEu;
    ASSERT_EQ(receive(start, 24, kFull), KVX_LINK_APPLY);
    ASSERT_EQ(receive(start + 2, 24, kDiff), KVX_LINK_APPLY);  // wraps to 0
    EXPECT_EQ(last_gap_, 1u);
    struct Case {
        uint32_t seq;
        int32_t verdict;
        uint32_t new_run;
    } cases[] = {
        {start + 2, KVX_LINK_DUPLICATE, 0},          // the newest again
        {start, KVX_LINK_DUPLICATE, 0},              // seen, inside the bitmap
        {start + 1, KVX_LINK_LATE, 0},               // never seen, behind the newest
        {0u - 1000u, KVX_LINK_LATE, 0},              // far back but inside the window
        {0u - KVX_LINK_REORDER_WINDOW, KVX_LINK_LATE, 0},
        {0u - KVX_LINK_REORDER_WINDOW - 1, KVX_LINK_APPLY, 1},  // beyond: a restarted sender
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seq);
        uint32_t info[KVX_LINK_INFO_WORDS];
        std::vector<uint8_t> packet(16, 0);
        packet[0] = kDiff, packet[1] = 1, packet[5] = 7, packet[6] = 24;
        const auto env = envelope(c.seq, packet);
        EXPECT_EQ(kvx_link_receiver_check_v1(rx_, env.data(), env.size(), 1, 0, info), c.verdict);
        EXPECT_EQ(info[KVX_LINK_INFO_NEW_RUN], c.new_run);
        // A dropped packet cannot be recorded.
        if (c.verdict != KVX_LINK_APPLY) {
            EXPECT_EQ(kvx_link_receiver_record_v1(rx_, 7, c.seq, 24, kDiff, 1, 0), 0);
        }
    }
    // The new run forgets the old template: stale until a FULL.
    int32_t o = 0;
    EXPECT_EQ(receive(0u - KVX_LINK_REORDER_WINDOW - 1, 24, kDiff, true, &o), KVX_LINK_APPLY);
    EXPECT_EQ(o, KVX_LINK_STALE);
}

TEST_F(LinkReceiverTest, RefusedPacketClearsTheTemplateAndRetriesAfterTheInterval) {
    int32_t o = 0;
    receive(1, 24, kFull, true, &o);
    ASSERT_EQ(o, KVX_LINK_EXACT);
    receive(2, 24, kDiff, false, &o, 10.0);
    EXPECT_EQ(o, KVX_LINK_REFUSED);
    EXPECT_EQ(kvx_link_receiver_is_stale_v1(rx_, 7, 24), 1);
    EXPECT_EQ(take(10.0), std::vector<uint32_t>{7});
    receive(3, 24, kDiff, true, &o, 10.5);  // still stale, asked 0.5 s ago: not again yet
    EXPECT_EQ(o, KVX_LINK_STALE);
    EXPECT_TRUE(take(10.5).empty());
    receive(4, 24, kDiff, true, &o, 11.0);  // the interval has passed
    EXPECT_EQ(take(11.0), std::vector<uint32_t>{7});
}

TEST(LinkFormats, MalformedInputIsReportedNotRead) {
    uint32_t seq = 0, count = 0, info[KVX_LINK_INFO_WORDS];
    const uint8_t empty[1] = {0};
    const uint8_t v2[6] = {2, 0, 0, 0, 1, 63};
    const uint8_t header_only[5] = {1, 0, 0, 0, 1};
    EXPECT_EQ(kvx_link_envelope_read_v1(empty, 0, &seq), KVX_LINK_ERR_EMPTY);
    EXPECT_EQ(kvx_link_envelope_read_v1(v2, sizeof v2, &seq), KVX_LINK_ERR_VERSION);
    EXPECT_EQ(kvx_link_envelope_read_v1(header_only, sizeof header_only, &seq), KVX_LINK_ERR_TRUNCATED);
    // A count whose size would wrap 32 bits must not be taken for a match.
    const uint8_t huge[5] = {1, 0x40, 0, 0, 0};
    EXPECT_EQ(kvx_link_resync_read_v1(huge, sizeof huge, nullptr, 0, &count), KVX_LINK_ERR_LENGTH);
    const uint8_t short_req[3] = {1, 0, 0};
    EXPECT_EQ(kvx_link_resync_read_v1(short_req, sizeof short_req, nullptr, 0, &count), KVX_LINK_ERR_TRUNCATED);
    // Ids that do not fit are not copied, but counted.
    const uint32_t ids[3] = {5, 0xFFFFFFFFu, 9};
    uint8_t req[17];
    ASSERT_EQ(kvx_link_resync_write_v1(ids, 3, req, sizeof req), 17);
    uint32_t back[3] = {0, 0, 0};
    EXPECT_EQ(kvx_link_resync_read_v1(req, sizeof req, back, 2, &count), 2);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(back[0], 0u);
    EXPECT_EQ(kvx_link_resync_read_v1(req, sizeof req, back, 3, &count), 1);
    EXPECT_EQ(back[1], 0xFFFFFFFFu);
    // Bare packets too short for their header are named, with nothing recorded.
    const uint64_t rx = kvx_link_receiver_create_v1(1.0);
    const uint8_t tiny[3] = {63, 1, 0};
    EXPECT_EQ(kvx_link_receiver_check_v1(rx, tiny, sizeof tiny, 0, 9, info), KVX_LINK_PACKET_TOO_SHORT);
    const uint8_t cut[8] = {63, 2, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(kvx_link_receiver_check_v1(rx, cut, sizeof cut, 0, 9, info), KVX_LINK_PACKET_INCOMPLETE);
    EXPECT_EQ(info[KVX_LINK_INFO_SEQUENCE], 9u);
    EXPECT_EQ(kvx_link_receiver_create_v1(-1.0), 0u);
    EXPECT_EQ(kvx_link_receiver_free_v1(rx), 1);
    EXPECT_EQ(kvx_link_receiver_check_v1(rx, cut, sizeof cut, 0, 9, info), 0);
}

}  // namespace

namespace {

// Holding at a gap: the verdicts, what is asked, and when the receiver
// gives up.
class LinkResendTest : public LinkReceiverTest {
protected:
    void SetUp() override {
        LinkReceiverTest::SetUp();
        ASSERT_EQ(kvx_link_receiver_set_resend_v1(rx_, 1.0, 2), 1);
    }
    // Check; a HOLD verdict is entered as the host does.
    int32_t arrive(uint32_t seq, uint32_t cmd, double now, int32_t* outcome = nullptr) {
        const int32_t v = receive(seq, 24, cmd, true, outcome, now);
        if (v == KVX_LINK_HOLD) {
            EXPECT_EQ(kvx_link_receiver_hold_v1(rx_, 7, seq, now), KVX_LINK_HELD);
        }
        return v;
    }
    // The resend request due at `now`: (source, from) pairs.
    std::vector<std::pair<uint32_t, uint32_t>> resends(double now) {
        const int32_t need = kvx_link_receiver_take_resend_v1(rx_, now, nullptr, 0);
        EXPECT_LT(need, 0);
        std::vector<uint8_t> buf(static_cast<size_t>(-need));
        EXPECT_EQ(kvx_link_receiver_take_resend_v1(rx_, now, buf.data(), buf.size()), -need);
        uint32_t count = 0, ids[4], froms[4];
        EXPECT_EQ(kvx_link_resend_read_v1(buf.data(), buf.size(), ids, froms, 4, &count), 1);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (uint32_t i = 0; i < count; ++i) out.emplace_back(ids[i], froms[i]);
        return out;
    }
    using Asked = std::vector<std::pair<uint32_t, uint32_t>>;
};

TEST_F(LinkResendTest, AGapIsHeldUntilItsFirstSequenceArrives) {
    int32_t o = 0;
    ASSERT_EQ(arrive(10, kFull, 0), KVX_LINK_APPLY);
    EXPECT_EQ(arrive(13, kDiff, 0), KVX_LINK_HOLD);  // 11 and 12 missing
    EXPECT_EQ(arrive(14, kDiff, 0), KVX_LINK_HOLD);
    EXPECT_EQ(resends(0), (Asked{{7, 11}}));
    EXPECT_TRUE(resends(0.5).empty());  // waits before asking again
    EXPECT_EQ(resends(1.0), (Asked{{7, 11}}));
    // The resend: in order from the gap, exact; the held ones' first copies
    // would be duplicates now.
    for (uint32_t seq = 11; seq <= 14; ++seq) {
        ASSERT_EQ(arrive(seq, kDiff, 1.5, &o), KVX_LINK_APPLY);
        EXPECT_EQ(o, KVX_LINK_EXACT);
    }
    EXPECT_EQ(arrive(13, kDiff, 1.5), KVX_LINK_DUPLICATE);
    EXPECT_TRUE(resends(100).empty());
    EXPECT_TRUE(take(100).empty());
}

TEST_F(LinkResendTest, UnansweredItGivesUpAndAsksForAFull) {
    int32_t o = 0;
    ASSERT_EQ(arrive(10, kFull, 0), KVX_LINK_APPLY);
    ASSERT_EQ(arrive(12, kDiff, 0), KVX_LINK_HOLD);
    EXPECT_EQ(resends(0), (Asked{{7, 11}}));
    EXPECT_EQ(resends(1), (Asked{{7, 11}}));
    EXPECT_TRUE(resends(2.5).empty());  // the second wait is 2 s
    EXPECT_TRUE(resends(3).empty());    // two tries: given up instead
    EXPECT_EQ(take(3), std::vector<uint32_t>{7});
    // The next packet is applied after the gap, stale, until the FULL.
    ASSERT_EQ(arrive(13, kDiff, 3, &o), KVX_LINK_APPLY);
    EXPECT_EQ(o, KVX_LINK_STALE);
    ASSERT_EQ(arrive(14, kFull, 3, &o), KVX_LINK_APPLY);
    EXPECT_EQ(o, KVX_LINK_EXACT);
    // A later gap is held again.
    EXPECT_EQ(arrive(16, kDiff, 4), KVX_LINK_HOLD);
}

TEST_F(LinkResendTest, AFullEndsTheHoldAndTurningItOffReleasesIt) {
    int32_t o = 0;
    ASSERT_EQ(arrive(10, kFull, 0), KVX_LINK_APPLY);
    ASSERT_EQ(arrive(12, kDiff, 0), KVX_LINK_HOLD);
    // A source without the missing envelope answers with a FULL packet.
    ASSERT_EQ(arrive(13, kFull, 0, &o), KVX_LINK_APPLY);
    EXPECT_EQ(o, KVX_LINK_EXACT);
    EXPECT_TRUE(resends(0).empty());
    ASSERT_EQ(arrive(15, kDiff, 0), KVX_LINK_HOLD);
    ASSERT_EQ(kvx_link_receiver_set_resend_v1(rx_, 0, 0), 1);
    ASSERT_EQ(arrive(16, kDiff, 0, &o), KVX_LINK_APPLY);
    EXPECT_EQ(o, KVX_LINK_STALE);
    // Holding needs a known source with a newer sequence, and sane settings.
    EXPECT_EQ(kvx_link_receiver_hold_v1(rx_, 7, 20, 0), 0);  // off
    ASSERT_EQ(kvx_link_receiver_set_resend_v1(rx_, 1.0, 1), 1);
    EXPECT_EQ(kvx_link_receiver_hold_v1(rx_, 8, 20, 0), 0);
    EXPECT_EQ(kvx_link_receiver_hold_v1(rx_, 7, 16, 0), 0);
    EXPECT_EQ(kvx_link_receiver_set_resend_v1(rx_, 1.0, 0), 0);
    EXPECT_EQ(kvx_link_receiver_set_resend_v1(rx_, -1.0, 1), 0);
    EXPECT_EQ(kvx_link_receiver_set_resend_v1(0, 1.0, 1), 0);
}

TEST(LinkFormats, ResendRequestsRoundTripAndAreToldFromResyncRequests) {
    const uint32_t ids[2] = {7, 300}, froms[2] = {0xFFFFFFFFu, 5};
    uint8_t req[21];
    ASSERT_EQ(kvx_link_resend_write_v1(ids, froms, 2, nullptr, 0), -21);
    ASSERT_EQ(kvx_link_resend_write_v1(ids, froms, 2, req, sizeof req), 21);
    uint32_t count = 0, back_ids[2] = {0, 0}, back_froms[2] = {0, 0};
    EXPECT_EQ(kvx_link_resend_read_v1(req, sizeof req, back_ids, back_froms, 1, &count), 2);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(back_ids[0], 0u);
    ASSERT_EQ(kvx_link_resend_read_v1(req, sizeof req, back_ids, back_froms, 2, &count), 1);
    EXPECT_EQ(back_ids[1], 300u);
    EXPECT_EQ(back_froms[0], 0xFFFFFFFFu);
    // Each reader refuses the other's requests by their version byte.
    EXPECT_EQ(kvx_link_resync_read_v1(req, sizeof req, nullptr, 0, &count), KVX_LINK_ERR_VERSION);
    uint8_t full_req[9];
    ASSERT_EQ(kvx_link_resync_write_v1(ids, 1, full_req, sizeof full_req), 9);
    EXPECT_EQ(kvx_link_resend_read_v1(full_req, sizeof full_req, nullptr, nullptr, 0, &count), KVX_LINK_ERR_VERSION);
    EXPECT_EQ(kvx_link_resend_read_v1(req, sizeof req - 4, nullptr, nullptr, 0, &count), KVX_LINK_ERR_LENGTH);
    const uint8_t huge[5] = {2, 0x20, 0, 0, 0};  // 8 * count wraps 32 bits
    EXPECT_EQ(kvx_link_resend_read_v1(huge, sizeof huge, nullptr, nullptr, 0, &count), KVX_LINK_ERR_LENGTH);
    EXPECT_EQ(kvx_link_resend_read_v1(req, 3, nullptr, nullptr, 0, &count), KVX_LINK_ERR_TRUNCATED);
}

}  // namespace

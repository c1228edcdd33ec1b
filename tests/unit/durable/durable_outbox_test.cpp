// The sender outbox, positions and transactions through the entry points.
#include <gtest/gtest.h>

#include <filesystem>

#include "durable_support.h"

namespace {

using namespace durable_test;

constexpr std::string_view kSender = R"({"level":"group","group_ms":1,"role":"sender"})";

// Packets made and not confirmed come back in order after a restart, with
// their outbox sequence numbers; confirmed ones do not; the bound refuses
// new readings (changing nothing) until a confirmation makes room.
TEST(DurableOutbox, PendingConfirmRestartAndBound) {
    TempDir dir;
    std::vector<std::string> made;
    {
        Durable d(dir.str(), R"({"level":"each","role":"sender","outbox_max_bytes":200})");
        ASSERT_NE(d.h, 0u) << last_error();
        std::optional<std::string> p;
        for (uint64_t i = 1; (p = d.run(reading(7, i % 2 ? "TVK" : "TVL", i), std::to_string(i))); ++i)
            made.push_back(*p);
        ASSERT_GE(made.size(), 2u);
        EXPECT_NE(last_error().find("outbox of " + dir.str() + " full"), std::string::npos) << last_error();
        const auto pending = d.pending();
        ASSERT_EQ(pending.size(), made.size());
        for (size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(pending[i].first, i + 1);
            EXPECT_EQ(pending[i].second, made[i]);
        }
        EXPECT_EQ(d.pending(2, 1).size(), 1u);
        EXPECT_EQ(d.pending(2, 1)[0].second, made[1]);
        EXPECT_EQ(kvx_durable_confirm_v1(d.h, made.size() + 1), 0);  // never made
        ASSERT_EQ(kvx_durable_confirm_v1(d.h, 1), 1) << last_error();
        EXPECT_EQ(kvx_durable_confirm_v1(d.h, 1), 1);  // again: nothing to do
        // Room again: the refused reading goes out now, as the next one would have.
        const uint64_t next = made.size() + 1;
        auto again = d.run(reading(7, next % 2 ? "TVK" : "TVL", next));
        ASSERT_TRUE(again) << last_error();
        made.push_back(*again);
        EXPECT_EQ(d.status().outbox_first, 2u);
        EXPECT_EQ(d.status().outbox_next, made.size() + 1);
        // Closed with compaction in between: the outbox stays.
    }
    Durable d(dir.str(), kSender);
    const auto pending = d.pending();
    ASSERT_EQ(pending.size(), made.size() - 1);
    for (size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(pending[i].first, i + 2);
        EXPECT_EQ(pending[i].second, made[i + 1]);
    }
}

// Every packet of a batch enters the outbox (HEARTs too); a receiver given
// the pending packets of a restarted sender rebuilds every reading.
TEST(DurableOutbox, BatchPacketsAreKeptAndDecodeAfterARestart) {
    TempDir dir;
    const uint64_t comp = make_compressor();
    ASSERT_NE(comp, 0u);
    size_t made = 0;
    {
        Durable d(dir.str(), kSender);
        ASSERT_TRUE(d.call(kvx_durable_batch_v1, batch_request(comp, {{1, 20.5}, {2, 21.0}, {1, 20.5}, {2, 22.0}}), "b"))
            << last_error();
        made = d.pending().size();
    }
    EXPECT_EQ(made, 4u);  // FULL, FULL, HEART, DIFF
    Durable d(dir.str(), kSender);
    const uint64_t rx = fresh_ctx();
    const char* values[] = {"20.5", "21.0", "20.5", "22.0"};
    size_t i = 0;
    for (const auto& [seq, packet] : d.pending()) {
        const std::string answer = receive(rx, packet);
        EXPECT_NE(answer.find("\"s1_v\":" + std::string(values[i++])), std::string::npos) << seq << ": " << answer;
    }
    EXPECT_EQ(d.pending().size(), made);
    kv_compressor_free_v1(comp);
}

// A packet list as kvx_durable_forward_v1 takes it.
std::string forward_list(const std::vector<std::string>& packets) {
    std::string out;
    kv::put_u32(out, uint32_t(packets.size()));
    for (const auto& p : packets) kv::put_lp(out, p);
    return out;
}

int32_t forward(const Durable& d, std::string_view list, std::string_view pos = {}) {
    return kvx_durable_forward_v1(d.h, reinterpret_cast<const uint8_t*>(list.data()), list.size(),
                                  reinterpret_cast<const uint8_t*>(pos.data()), pos.size());
}

// Relayed packets share the outbox (and its numbering) with the packets the
// context makes, survive a kill and a compaction, and never touch the state:
// bytes no decoder would accept load back without a complaint. A refused
// list keeps nothing.
TEST(DurableOutbox, ForwardedPacketsJoinTheOutboxWithoutTouchingTheState) {
    TempDir dir;
    const std::vector<std::string> relayed = {"not a packet", std::string("\x02\x00\x07", 3), "x"};
    std::string own;
    {
        Durable d(dir.str(), R"({"level":"each","role":"sender","outbox_max_bytes":200})");
        ASSERT_NE(d.h, 0u) << last_error();
        ASSERT_EQ(forward(d, forward_list({relayed[0], relayed[1]}), "at-2"), 1) << last_error();
        auto made = d.run(reading(7, "TVK"));
        ASSERT_TRUE(made) << last_error();
        own = *made;
        // What a killed gateway leaves: the journal's records as they are, no compaction.
        TempDir killed;
        std::filesystem::copy(dir.str(), killed.str(), std::filesystem::copy_options::recursive |
                                                           std::filesystem::copy_options::overwrite_existing);
        {
            Durable k(killed.str(), kSender);
            ASSERT_NE(k.h, 0u) << last_error();
            const auto pending = k.pending();
            ASSERT_EQ(pending.size(), 3u);
            EXPECT_EQ(pending[0], std::make_pair(uint64_t(1), relayed[0]));
            EXPECT_EQ(pending[1], std::make_pair(uint64_t(2), relayed[1]));
            EXPECT_EQ(pending[2], std::make_pair(uint64_t(3), own));
            EXPECT_EQ(k.status().sources, 1u);
        }
        // Refused, nothing kept: an empty packet, a count past the bytes, trailing bytes.
        for (const std::string& bad : {forward_list({""}), forward_list({"a"}).substr(0, 6), forward_list({"a"}) + "z"})
            EXPECT_EQ(forward(d, bad), 0) << bad.size();
        EXPECT_NE(last_error().find("not a count followed by"), std::string::npos) << last_error();
        EXPECT_EQ(d.status().outbox_next, 4u);
        // Past the bound, relaying is refused as a reading would be.
        while (d.status().outbox_bytes < 200) ASSERT_EQ(forward(d, forward_list({std::string(20, 'p')})), 1);
        EXPECT_EQ(forward(d, forward_list({relayed[2]})), 0);
        EXPECT_NE(last_error().find("full"), std::string::npos) << last_error();
        EXPECT_EQ(kvx_durable_confirm_v1(d.h, d.status().outbox_next - 1), 1) << last_error();
        ASSERT_EQ(forward(d, forward_list({relayed[2]}), "at-3"), 1) << last_error();
        EXPECT_EQ(d.position(), std::optional<std::string>("at-3"));
    }
    Durable d(dir.str(), kSender);
    ASSERT_NE(d.h, 0u) << last_error();
    EXPECT_EQ(d.position(), std::optional<std::string>("at-3"));
    const auto pending = d.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].second, relayed[2]);
    EXPECT_EQ(d.status().sources, 1u);  // source 7 of the reading; nothing of the relayed bytes
}

// Only a sender has an outbox to relay through.
TEST(DurableOutbox, AReceiverRefusesToForward) {
    TempDir dir;
    Durable d(dir.str(), R"({"role":"receiver"})");
    ASSERT_NE(d.h, 0u) << last_error();
    EXPECT_EQ(forward(d, forward_list({"p"})), 0);
    EXPECT_NE(last_error().find("receiver"), std::string::npos) << last_error();
    EXPECT_EQ(kvx_durable_forward_v1(d.h, nullptr, 0, nullptr, 0), 0);
}

// The position of the last record is read back after a restart, and a
// transaction writes one record with its position for many calls; an
// aborted one leaves no trace in memory or on disk.
TEST(DurablePositions, PositionsAndTransactions) {
    TempDir dir;
    const uint64_t ref_send = fresh_ctx();
    std::vector<std::string> packets;
    for (uint64_t i = 1; i <= 6; ++i) packets.push_back(run(ref_send, reading(7, i % 3 ? "TVK" : "TVM", i)));
    const uint64_t ref_recv = fresh_ctx();
    {
        Durable d(dir.str(), R"({"level":"each"})");
        EXPECT_FALSE(d.position());
        ASSERT_TRUE(d.receive(packets[0], std::string("\x00\x01", 2)));
        receive(ref_recv, packets[0]);
        EXPECT_EQ(d.position(), std::string("\x00\x01", 2));
        // A call that changes nothing still records its position.
        ASSERT_TRUE(d.receive(packets[1], "after-heart"));
        receive(ref_recv, packets[1]);
        EXPECT_EQ(d.position(), "after-heart");

        const uint64_t seq = d.status().written_seq;
        ASSERT_EQ(kvx_durable_begin_v1(d.h), 1);
        EXPECT_EQ(kvx_durable_begin_v1(d.h), 0);  // not nested
        for (size_t i = 2; i < 4; ++i) ASSERT_EQ(d.receive(packets[i]), receive(ref_recv, packets[i]));
        EXPECT_EQ(d.status().flags & kv::DurableStatus::kInTransaction, kv::DurableStatus::kInTransaction);
        ASSERT_EQ(kvx_durable_commit_v1(d.h, reinterpret_cast<const uint8_t*>("batch-2"), 7), 1) << last_error();
        EXPECT_EQ(d.status().written_seq, seq + 1);
        EXPECT_EQ(d.position(), "batch-2");

        // Aborted: packet 4 (a DIFF) is forgotten, so it applies again after.
        ASSERT_EQ(kvx_durable_begin_v1(d.h), 1);
        ASSERT_TRUE(d.receive(packets[4]));
        ASSERT_EQ(kvx_durable_abort_v1(d.h), 1);
        EXPECT_EQ(d.status().written_seq, seq + 1);
        EXPECT_EQ(d.position(), "batch-2");
    }
    Durable d(dir.str(), R"({"level":"none"})");
    EXPECT_EQ(d.position(), "batch-2");
    for (size_t i = 4; i < 6; ++i) EXPECT_EQ(d.receive(packets[i]), receive(ref_recv, packets[i])) << i;
}

// At the group level the durable sequence catches up without further calls;
// sync makes it durable at once.
TEST(DurablePositions, GroupCommitAdvancesTheDurableSequence) {
    TempDir dir;
    Durable d(dir.str(), R"({"level":"group","group_ms":1})");
    ASSERT_TRUE(d.run(reading(7, "TVK"), "one"));
    ASSERT_EQ(kvx_durable_sync_v1(d.h), 1);
    EXPECT_EQ(d.status().durable_seq, d.status().written_seq);
    EXPECT_EQ(d.position(), "one");
    ASSERT_TRUE(d.run(reading(7, "TVL", 2), "two"));
    while (d.status().durable_seq != d.status().written_seq) ::usleep(1000);  // the thread's sync
    EXPECT_EQ(d.position(), "two");
}

}  // namespace

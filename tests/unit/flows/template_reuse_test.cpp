#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "context/registry.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;

constexpr uint32_t kAid = 9;

// The source's everyday reading (values drifting) and its one-off readings,
// each with a message never seen before, so each one is a new template.
std::string everyday(int step) {
    return "9;node9.ok." + ts_text(1700000000000ull + uint64_t(step)) + "|t>ok.C:" + std::to_string(step % 7) +
           "|h>ok:" + std::to_string(step % 3) + "|";
}
std::string one_off(int step) {
    return "9;node9.ok." + ts_text(1700000000000ull + uint64_t(step)) + "|t>ok.C:1|@" +
           b64("event " + std::to_string(step));
}

struct Peer {
    TempDir reg;
    bool files = true;
    uint64_t ctx = fresh_ctx();
    void restart() { ctx = fresh_ctx(); }  // a fresh context: only the registry files remain
    std::string root() const { return files ? reg.root_field() : ""; }
    std::string send(const std::string& raw) { return run(ctx, raw, root()); }
    std::string take(const std::string& pkt) { return receive(ctx, pkt, root()); }
};

// 2,000 readings of one source, two in three with a new message, the rest
// the everyday reading: every packet renders as sent on the receiver, ids
// stay in 24..255, and neither end (nor the sender's file) holds more than
// 232 templates. Run without registry files, and with them and the receiver
// restarted from its files half way, the sender later.
TEST(TemplateReuse, ChangingMessagesDecodePacketByPacket) {
    const struct {
        bool files;
        int rx_restart, tx_restart;
    } cases[] = {{false, -1, -1}, {true, 1000, 1500}};
    for (const auto& c : cases) {
        Peer tx, rx;
        tx.files = rx.files = c.files;
        std::set<uint8_t> tids;
        int everyday_fulls = 0;
        for (int step = 0; step < 2000; ++step) {
            if (step == c.rx_restart) rx.restart();
            if (step == c.tx_restart) tx.restart();
            const bool usual = step % 3 == 0;
            const std::string raw = usual ? everyday(step) : one_off(step);
            const std::string pkt = tx.send(raw);
            ASSERT_GE(pkt.size(), 16u) << step;
            const uint8_t tid = uint8_t(pkt[6]);
            ASSERT_GE(tid, 24) << step;
            tids.insert(tid);
            if (usual && uint8_t(pkt[0]) == 63) ++everyday_fulls;
            if (!usual) {
                EXPECT_EQ(uint8_t(pkt[0]), 63) << step;
            }
            ASSERT_EQ(rx.take(pkt), expected_answer(raw, pkt)) << step;
        }
        EXPECT_EQ(tids.size(), 232u);
        EXPECT_EQ(everyday_fulls, 1);  // only its first reading
        EXPECT_LE(templates_held(tx.ctx, kAid), 232u);
        EXPECT_LE(templates_held(rx.ctx, kAid), 232u);
        if (!c.files) continue;
        kv::SourceState on_disk;
        ASSERT_TRUE(kv::registry_source_from_text(read_file(kv::registry_path(tx.reg.str(), kAid)), on_disk));
        EXPECT_EQ(on_disk.sig_by_tid.size(), 232u);
    }
}

// A burst of 300 one-off readings in a row does not push out the template
// the source sends all the time, not even across a restart of the sender in
// the middle of the burst: it comes back as DIFF, not as a second FULL.
TEST(TemplateReuse, EverydayTemplateOutlivesABurstOfOneOffs) {
    for (const int restart_at : {-1, 100}) {
        Peer tx, rx;
        int step = 0;
        for (; step < 5; ++step) {
            const std::string pkt = tx.send(everyday(step));
            ASSERT_EQ(uint8_t(pkt[0]) == 63, step == 0) << step;
            ASSERT_EQ(rx.take(pkt), expected_answer(everyday(step), pkt)) << step;
        }
        for (int i = 0; i < 300; ++i, ++step) {
            if (i == restart_at) tx.restart();
            const std::string pkt = tx.send(one_off(step));
            ASSERT_EQ(uint8_t(pkt[0]), 63) << i;
            ASSERT_NE(uint8_t(pkt[6]), 24) << i;
            ASSERT_EQ(rx.take(pkt), expected_answer(one_off(step), pkt)) << i;
        }
        const std::string raw = everyday(step);
        const std::string back = tx.send(raw);
        EXPECT_NE(uint8_t(back[0]), 63) << restart_at;
        EXPECT_EQ(uint8_t(back[6]), 24) << restart_at;
        EXPECT_EQ(rx.take(back), expected_answer(raw, back)) << restart_at;
    }
}

}  // namespace

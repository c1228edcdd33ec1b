#include <gtest/gtest.h>

#include <map>

#include "support/flow_support.h"

namespace {

using namespace svc_test;

// Readings sent with the JSON run on one context and received with the
// decompression on another render, packet by packet, as sent. Halfway the
// receiver's context is replaced by a fresh one that only has the registry
// files to go on; later the sender's is replaced as well.
TEST(FusionLoop, RandomReadingsRenderAsSentAcrossContextDrops) {
    TempDir tx_reg, rx_reg;
    const std::string tx_root = tx_reg.root_field(), rx_root = rx_reg.root_field();
    ReadingGen gen(20240611);
    const uint32_t aids[] = {1, 77, 305419896, 4294967295u};
    uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    std::map<uint8_t, int> commands;
    for (int step = 0; step < 900; ++step) {
        if (step == 300) rx = fresh_ctx();
        if (step == 600) {
            tx = fresh_ctx();
            rx = fresh_ctx();
        }
        const std::string raw = gen.reading(aids[gen.rng() % 4]);
        const bool full = gen.rng() % 10 == 0;
        const std::string pkt = run(tx, raw, tx_root + (full ? R"(,"strategy":"full")" : ""));
        ASSERT_GE(pkt.size(), 16u) << step << " " << raw;
        ++commands[uint8_t(pkt[0])];
        ASSERT_EQ(receive(rx, pkt, rx_root), expected_answer(raw, pkt)) << step << " " << raw;
    }
    EXPECT_GT(commands[63], 20);
    EXPECT_GT(commands[127], 20);
    EXPECT_GT(commands[170], 20);
}

}  // namespace

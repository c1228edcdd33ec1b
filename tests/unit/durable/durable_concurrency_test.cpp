// Concurrent callers on one durable context: at the level "each" they share
// syncs, at "group" the library's thread syncs beside them; every call
// that returned is in the journal after a restart.
#include <gtest/gtest.h>

#include <thread>

#include "durable_support.h"

namespace {

using namespace durable_test;

TEST(DurableConcurrency, ConcurrentCallersAllLandInTheJournal) {
    constexpr int kThreads = 4, kReadings = 30;
    for (std::string_view opts : {R"({"level":"each","role":"sender"})", R"({"level":"group","group_ms":1,"role":"sender"})"}) {
        SCOPED_TRACE(opts);
        TempDir dir;
        std::vector<std::vector<std::string>> made(kThreads);
        {
            Durable d(dir.str(), opts);
            ASSERT_NE(d.h, 0u) << last_error();
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < kReadings; ++i)
                        if (auto p = d.run(reading(uint32_t(100 + t), i % 3 ? "TVK" : "TVL", uint64_t(i) + 1)))
                            made[size_t(t)].push_back(*p);
                });
            for (auto& th : threads) th.join();
            EXPECT_EQ(d.status().written_seq, uint64_t(kThreads * kReadings));
        }
        Durable d(dir.str(), opts);
        const auto pending = d.pending();
        ASSERT_EQ(pending.size(), size_t(kThreads * kReadings));
        // Each source's packets are in the outbox in the order its thread made them.
        std::vector<size_t> next(kThreads, 0);
        for (const auto& [seq, packet] : pending) {
            const auto aid = kv::load_u32be(reinterpret_cast<const uint8_t*>(packet.data()) + 2);
            const size_t t = aid - 100;
            ASSERT_LT(t, size_t(kThreads));
            ASSERT_LT(next[t], made[t].size());
            EXPECT_EQ(packet, made[t][next[t]++]) << seq;
        }
    }
}

}  // namespace

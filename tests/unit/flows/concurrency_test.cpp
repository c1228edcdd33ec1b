#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "context/registry.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;
namespace fs = std::filesystem;

// Each thread runs its own sender and receiver contexts for its own sources,
// half of them persisting into one shared registry directory: every answer
// must be exact, whatever the other threads do.
TEST(ServiceThreads, SeparateContextsStayExact) {
    TempDir reg;
    const std::string root = reg.root_field();
    constexpr int kThreads = 8, kSteps = 120;
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ReadingGen gen(1000 + t);
            const std::string extra = (t % 2) ? root : "";
            uint64_t tx = fresh_ctx(), rx = fresh_ctx();
            for (int step = 0; step < kSteps; ++step) {
                if (t % 2 && step == kSteps / 2) rx = fresh_ctx();  // continue from the files
                const std::string raw = gen.reading(uint32_t(100 + 10 * t + gen.rng() % 3));
                const std::string pkt = run(tx, raw, extra);
                if (pkt.size() < 16 || receive(rx, pkt, extra) != expected_answer(raw, pkt)) ++failures[t];
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

// All threads share one sender and one receiver context, the same sources
// and the same registry directory. Packets then reach the receiver out of
// order, so answers may be refusals; but every answer is whole, and every
// registry file left behind is a valid one.
TEST(ServiceThreads, SharedContextsStayConsistent) {
    TempDir reg;
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    constexpr int kThreads = 6, kSteps = 120;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ReadingGen gen(77 + t);
            for (int step = 0; step < kSteps; ++step) {
                const std::string extra = (step % 3) ? reg.root_field() : "";
                const std::string raw = gen.reading(uint32_t(1 + gen.rng() % 3));
                const std::string pkt = run(tx, raw, extra);
                const std::string answer = receive(rx, pkt, extra);
                const bool ok = pkt.size() >= 16 && (answer.starts_with("{\"__packet_meta__\":{") ||
                                                     answer == R"({"error":"fusion_receive_apply_failed"})");
                if (!ok || answer.back() != '}') ++bad[t];
                // Some traffic on many other contexts, to keep the cache busy.
                receive(fresh_ctx(), pkt);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << t;

    int files = 0;
    for (const auto& e : fs::recursive_directory_iterator(reg.path)) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_TRUE(e.path().filename().string().ends_with(".json")) << e.path();  // no temporary left
        kv::SourceState s;
        EXPECT_TRUE(kv::registry_source_from_text(read_file(e.path()), s)) << e.path();
    }
    EXPECT_EQ(files, 3);
}

}  // namespace

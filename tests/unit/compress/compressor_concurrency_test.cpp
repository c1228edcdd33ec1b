/*
 * Checks that a compressor handle can be freed while other threads are compressing through it, and
 * that a reference taken before the free keeps the compressor alive until it is released. Each
 * test reaches one compressor in two ways. One is the C entry points, keyed by the numeric handle.
 * The other is compressor_table().get, whose shared pointer is watched through a weak_ptr to tell
 * when the object is actually destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capi/handles.h"
#include "compress/compressor.h"
#include "compress/records.h"
#include "korvantessel_tamrel.h"

namespace {

// Several threads compress on one handle while another frees it. Every call
// that took the handle returns the full, correct text; calls after the free
// return 0; the compressor dies once the last call lets go of it.
TEST(CompressorConcurrency, FreeWhileCompressing) {
    const std::string cfg = kvtest::example_config();
    const uint64_t h = kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
    ASSERT_NE(h, 0u);
    // A weak_ptr does not keep the compressor alive, so expired() later shows when the last owner
    // let go.
    std::weak_ptr<kv::FactCompressor> watch = kv::compressor_table().get(h);

    kvtest::Fact f = kvtest::example_fact();
    for (int i = 0; i < 200; ++i) f.sensors.push_back({"s" + std::to_string(i), "OK", i * 0.25, "kPa"});
    const std::string rec = kvtest::record(f);
    std::string want;
    {
        auto c = watch.lock();
        ASSERT_TRUE(kv::compress_fact(*c, kvtest::bytes(rec), rec.size(), want));
    }

    constexpr int kWorkers = 4;
    std::atomic<int> successes{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t) {
        threads.emplace_back([&] {
            // Sized to the expected text exactly, so each call made while the handle is live
            // returns a positive count rather than a negative size.
            std::vector<uint8_t> out(want.size());
            for (;;) {
                const int32_t n = kv_compress_fact_v1(h, kvtest::bytes(rec), rec.size(), out.data(), out.size());
                // 0 is also returned for a malformed record, but this record is fixed and well
                // formed, so here 0 can only mean the handle is gone.
                if (n == 0) return;  // freed
                if (n != int32_t(want.size()) || std::string(out.begin(), out.end()) != want) ++wrong;
                ++successes;
            }
        });
    }
    // -1 remains if the free never ran; a successful free sets it to 1.
    std::atomic<int32_t> freed{-1};
    // Waits for 80 good calls (4 workers times 20), so the free lands while workers are still
    // looping.
    threads.emplace_back([&] {
        while (successes.load() < kWorkers * 20) std::this_thread::yield();
        freed = kv_compressor_free_v1(h);
    });
    for (auto& th : threads) th.join();

    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(successes.load(), kWorkers * 20);
    EXPECT_TRUE(watch.expired());
    // A freed handle returns 0 even with a null buffer and zero size, where a live handle reports
    // the needed size.
    EXPECT_EQ(kv_compress_fact_v1(h, kvtest::bytes(rec), rec.size(), nullptr, 0), 0);
}

// A compression holding its own reference outlives the free of the handle.
TEST(CompressorConcurrency, HeldReferenceOutlivesFree) {
    const std::string cfg = kvtest::example_config();
    const uint64_t h = kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
    // Takes its own shared reference before the free, so the compressor must survive the handle
    // being dropped.
    std::shared_ptr<kv::FactCompressor> held = kv::compressor_table().get(h);
    ASSERT_TRUE(held);
    std::weak_ptr<kv::FactCompressor> watch = held;
    ASSERT_EQ(kv_compressor_free_v1(h), 1);
    EXPECT_FALSE(kv::compressor_table().get(h));

    const std::string rec = kvtest::record(kvtest::example_fact());
    std::string out;
    ASSERT_TRUE(kv::compress_fact(*held, kvtest::bytes(rec), rec.size(), out));
    EXPECT_EQ(out, kvtest::kExampleText);
    held.reset();
    EXPECT_TRUE(watch.expired());
}

}  // namespace

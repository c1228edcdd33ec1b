/*
 * Tests ContextCache, which hands out one shared FusionContext per 64-bit key through acquire.
 * Time comes from an injected clock, here FakeClock, so tests can age entries. Any acquire purges
 * entries idle too long, and a full cache evicts its least recently used key. A purged context
 * stays alive for whoever still holds it, and concurrent first acquisitions of one key must share
 * a single context.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "context/context_cache.h"

namespace {

using kv::ContextCache;

struct FakeClock {
    // The counter sits behind a shared_ptr, so the function handed to the cache and the test read
    // and move the same time, even across copies of FakeClock.
    std::shared_ptr<std::atomic<uint64_t>> now = std::make_shared<std::atomic<uint64_t>>(1'000'000);
    std::function<uint64_t()> fn() const {
        auto n = now;
        return [n] { return n->load(); };
    }
};

TEST(ContextCache, KeyRule) {
    FakeClock clock;
    ContextCache cache(clock.fn());
    auto c0 = cache.acquire(0);
    auto c1 = cache.acquire(1);
    auto c2 = cache.acquire(2);
    auto cmax = cache.acquire(UINT64_MAX);
    // Keys 0 and 1 share a context, so four distinct keys yield three entries.
    EXPECT_EQ(c0, c1);
    EXPECT_NE(c1, c2);
    EXPECT_NE(c2, cmax);
    EXPECT_EQ(cmax, cache.acquire(UINT64_MAX));
    EXPECT_EQ(cache.size(), 3u);
}

TEST(ContextCache, IdleEntriesArePurgedOnAnyCall) {
    FakeClock clock;
    ContextCache cache(clock.fn());
    const uint64_t t = clock.now->load();
    auto first = cache.acquire(5);
    // operator[] inserts an entry, giving this context a size that a freshly made context would
    // not have.
    first->sources[1u];  // mark it so a replacement is recognisable
    first.reset();

    *clock.now = t + 3600;
    // After exactly 3600 idle ticks the entry survives, and this acquire resets its age.
    auto again = cache.acquire(5);
    EXPECT_EQ(again->sources.size(), 1u);  // still the same context, refreshed
    again.reset();

    *clock.now = t + 3600 + 3601;
    // 3601 ticks since key 5 was last used exceeds the limit, so a call for key 6 removes it.
    cache.acquire(6);  // a call for another key purges 5
    EXPECT_FALSE(cache.contains(5));
    EXPECT_TRUE(cache.acquire(5)->sources.empty());

    // A clock that goes back counts as age 0: nothing is dropped early.
    *clock.now = t;
    cache.acquire(7);
    EXPECT_TRUE(cache.contains(5) && cache.contains(6));
}

TEST(ContextCache, PurgedContextLivesOnForItsHolder) {
    FakeClock clock;
    ContextCache cache(clock.fn());
    auto held = cache.acquire(9);
    held->sources[3u];
    *clock.now += 5000;
    // 5000 ticks puts key 9 past the idle limit, so acquire replaces it instead of returning the
    // held context.
    auto fresh = cache.acquire(9);
    EXPECT_NE(held, fresh);
    EXPECT_TRUE(fresh->sources.empty());
    EXPECT_EQ(held->sources.size(), 1u);  // still usable by its holder
    EXPECT_EQ(held.use_count(), 1);        // the cache let go of it
}

TEST(ContextCache, CapacityEvictsLeastRecentlyUsed) {
    FakeClock clock;
    ContextCache cache(clock.fn());
    // The clock moves after each key, so every entry has a distinct last-use time and the eviction
    // order is fixed.
    for (uint64_t k = 2; k < 2 + ContextCache::kCapacity; ++k) {
        cache.acquire(k);
        ++*clock.now;
    }
    ASSERT_EQ(cache.size(), ContextCache::kCapacity);
    cache.acquire(2);  // refreshes the oldest; key 3 is now the least recent
    ++*clock.now;
    EXPECT_EQ(cache.size(), ContextCache::kCapacity);
    cache.acquire(100000);
    EXPECT_EQ(cache.size(), ContextCache::kCapacity);
    EXPECT_TRUE(cache.contains(2));
    EXPECT_FALSE(cache.contains(3));
    EXPECT_TRUE(cache.contains(4));
    EXPECT_TRUE(cache.contains(100000));
}

TEST(ContextCache, ConcurrentFirstAcquisitionsShareOneContext) {
    ContextCache cache;
    std::vector<std::shared_ptr<kv::FusionContext>> got(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] {
            // Churns through 50 other keys first, so the threads overlap before they all ask for
            // key 42.
            for (int n = 0; n < 200; ++n) cache.acquire(1000 + n % 50);
            got[i] = cache.acquire(42);
        });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    // 50 churn keys (1000 to 1049) plus key 42 give 51 entries.
    EXPECT_EQ(cache.size(), 51u);
}

}  // namespace

/*
 * Tests the handle table that maps numeric handles to shared objects, and the size-negotiation
 * helper. Handles are issued in order from the table's start value and are not reused after
 * release. A second release or a release of handle 0 fails, and get returns null for either.
 * Counted tracks live objects to show that a holder keeps a released object alive, and four
 * threads check the table stays consistent under concurrent insert, get and release.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "capi/handle_table.h"
#include "capi/negotiate.h"

namespace {

struct Counted {
    static inline std::atomic<int> alive{0};
    Counted() { ++alive; }
    ~Counted() { --alive; }
};

TEST(HandleTable, IssuesFromItsStartAndNeverReuses) {
    kv::HandleTable<Counted> t(1000000);
    EXPECT_EQ(t.insert(std::make_shared<Counted>()), 1000000u);
    EXPECT_EQ(t.insert(std::make_shared<Counted>()), 1000001u);
    EXPECT_TRUE(t.release(1000000));
    EXPECT_FALSE(t.release(1000000));
    EXPECT_FALSE(t.release(0));
    EXPECT_EQ(t.get(1000000), nullptr);
    EXPECT_EQ(t.get(0), nullptr);
    EXPECT_EQ(t.insert(std::make_shared<Counted>()), 1000002u);
}

TEST(HandleTable, AHolderKeepsAReleasedObjectAlive) {
    const int before = Counted::alive;
    kv::HandleTable<Counted> t(1);
    uint64_t h = t.insert(std::make_shared<Counted>());
    auto held = t.get(h);
    ASSERT_NE(held, nullptr);
    EXPECT_TRUE(t.release(h));
    EXPECT_EQ(Counted::alive, before + 1);
    held.reset();
    EXPECT_EQ(Counted::alive, before);
}

TEST(HandleTable, ConcurrentCreateUseFree) {
    kv::HandleTable<Counted> t(1);
    std::vector<std::thread> threads;
    std::atomic<int> frees{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                uint64_t h = t.insert(std::make_shared<Counted>());
                auto p = t.get(h);
                if (t.release(h)) ++frees;
                EXPECT_NE(p, nullptr);
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads times 2000 handles: every release succeeds exactly once, and the table ends empty.
    EXPECT_EQ(frees, 8000);
    EXPECT_EQ(t.size(), 0u);
}

TEST(Negotiate, CapacityBoundaries) {
    const char text[] = "abcdef";
    uint8_t buf[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(kv::negotiate(text, 6, nullptr, 100), -6);
    EXPECT_EQ(kv::negotiate(text, 6, buf, 5), -6);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(kv::negotiate(text, 6, buf, 6), 6);
    EXPECT_EQ(buf[5], 'f');
    EXPECT_EQ(buf[6], 0xEE);
    EXPECT_EQ(kv::negotiate(text, 0, buf, 0), 0);
    // A length of 2^31 cannot be reported as an int32, so the answer is 0 even though the call has
    // a buffer. 2^31 - 1 still negotiates.
    EXPECT_EQ(kv::negotiate(text, size_t(1) << 31, buf, 8), 0);
    EXPECT_EQ(kv::negotiate(text, (size_t(1) << 31) - 1, nullptr, 0), -2147483647);
}

}  // namespace

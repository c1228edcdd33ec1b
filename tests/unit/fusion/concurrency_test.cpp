/*
 * Drives the C interface for fusion states from several threads at once. The first test parks a
 * worker on a state's lock and frees its handle meanwhile: the call that already holds the state
 * finishes on it, while later calls by number fail. The second shows that calls on one handle are
 * serialised, so a template is registered once. The third mixes create, encode, decode, seed and
 * free over four shared handle slots, checking only the ranges of the answers and that every slot
 * ends with a live handle.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "capi/handles.h"
#include "fusion/fusion_test_util.h"

namespace {

using namespace kvtest;

const std::string kTwoSlots = tmpl("n.{TS}|t>^:^|");

TEST(FusionConcurrency, CallHoldingAHandleOutlivesItsRelease) {
    uint64_t h = kv_fusion_state_create_v1();
    // The table hands back a shared pointer; this copy keeps the state alive after its handle is
    // freed and lets the test hold its lock.
    auto st = kv::fusion_state_table().get(h);
    std::string blob = apply_blob(7, false, kTwoSlots, {"OK", "21.5"});
    int32_t result = -1;
    std::thread worker;
    {
        // Keep the worker parked on the state lock, after it took its reference.
        std::lock_guard<std::mutex> g(st->lock);
        worker = std::thread([&] {
            uint8_t out[64];
            result = kv_fusion_state_apply_v1(h, u8(blob), blob.size(), out, sizeof out);
        });
        while (st.use_count() < 3) std::this_thread::yield();
        EXPECT_EQ(kv_fusion_state_free_v1(h), 1);
        // Runs while this thread still holds st->lock, so it must fail at the lookup of the freed
        // number rather than wait on that lock.
        EXPECT_EQ(kv_fusion_state_apply_v1(h, u8(blob), blob.size(), nullptr, 0), 0);
    }
    worker.join();
    EXPECT_EQ(result, 10);  // the FULL frame, on the released but living state
    EXPECT_EQ(st->sources.at(7).last_vals.at(24), (Values{"OK", "21.5"}));
}

TEST(FusionConcurrency, EncodersOnOneHandleAreSerialised) {
    uint64_t h = kv_fusion_state_create_v1();
    constexpr int kThreads = 4, kCalls = 300;
    std::atomic<int> registered{0}, diffs{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                // Every call carries a value no other call carries.
                auto f = api_apply(h, apply_blob(7, false, kTwoSlots, {"OK", std::to_string(t * kCalls + i)}));
                ASSERT_TRUE(f);
                // In the expected frames, byte 5 has bit 0 set only on the call that first
                // registered the template, so exactly one of the 1200 calls may count here.
                if ((*f)[5] & 1) ++registered;
                if ((*f)[0] == '\xAA') ++diffs;
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(registered.load(), 1);
    // Every call after the first carries a value no earlier call stored, so each of the other 1199
    // must come out as DIFF (0xAA).
    EXPECT_EQ(diffs.load(), kThreads * kCalls - 1);
    kv_fusion_state_free_v1(h);
}

// Threads create, encode, decode, seed and free states in a shared pool of
// handle slots; any call may meet a handle another thread has just freed.
TEST(FusionConcurrency, StressCreateEncodeDecodeSeedFree) {
    constexpr int kThreads = 6, kOps = 3000, kSlots = 4;
    std::atomic<uint64_t> slots[kSlots];
    for (auto& s : slots) s = kv_fusion_state_create_v1();
    const std::string seed_good = seed_blob(7, {{24, kTwoSlots, {"OK", "21.5"}}, {25, tmpl("m.{TS}|^|"), {"1"}}});
    const std::string seed_bad = seed_good + "x";

    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([&, t] {
            std::mt19937 rng(t);
            uint8_t out[256];
            for (int i = 0; i < kOps; ++i) {
                auto& slot = slots[rng() % kSlots];
                uint64_t h = slot.load();
                switch (rng() % 10) {
                    case 0: {  // replace the slot's state
                        uint64_t fresh = kv_fusion_state_create_v1();
                        // Swapping before freeing means no later load gets the old number; threads
                        // that loaded it earlier meet a freed handle and get 0.
                        uint64_t old = slot.exchange(fresh);
                        kv_fusion_state_free_v1(old);
                        break;
                    }
                    case 1:
                        // The trailing byte makes the blob malformed, so the seed fails, and the
                        // fallthrough then seeds the good blob.
                        EXPECT_EQ(kv_fusion_state_seed_v1(h, u8(seed_bad), seed_bad.size()), 0);
                        [[fallthrough]];
                    case 2:
                        kv_fusion_state_seed_v1(h, u8(seed_good), seed_good.size());
                        break;
                    case 3: case 4: case 5: {
                        std::string b = apply_blob(7, rng() % 8 == 0, kTwoSlots,
                                                   {"OK", std::to_string(rng() % 4)});
                        // A DIFF is 13 bytes: 10 of header, a one-byte mask for the two values,
                        // then a length byte and the single digit.
                        int32_t n = kv_fusion_state_apply_v1(h, u8(b), b.size(), out, sizeof out);
                        EXPECT_TRUE(n == 0 || n == 10 || n == 13) << n;  // freed, FULL/HEART, DIFF
                        break;
                    }
                    default: {
                        std::string body = rng() % 2 ? std::string("\x02\x01") + char('0' + rng() % 4) : "";
                        std::string b = receive_blob(7, body.empty() ? 127 : 170, 24, "X", body);
                        int32_t n = kv_fusion_state_receive_apply_v1(h, u8(b), b.size(), out, sizeof out);
                        // 0 covers a freed handle or a fresh state not yet seeded with aid 7;
                        // otherwise the answer is the length of the rendered text.
                        EXPECT_TRUE(n == 0 || n >= 11) << n;
                        break;
                    }
                }
            }
        });
    for (auto& t : ts) t.join();
    // A slot only ever holds a handle that was created and not yet freed, since case 0 frees just
    // the number it swapped out, so each free here succeeds once.
    for (auto& s : slots) EXPECT_EQ(kv_fusion_state_free_v1(s.load()), 1);
}

}  // namespace

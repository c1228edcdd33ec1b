/*
 * Seeds one source of a fusion state through the C API from a binary blob, then checks the result
 * by reading the state table directly, by encoding frames and by taking snapshots. A seed replaces
 * the seeded source's record and leaves other sources alone. The record's next id is derived from
 * the largest seeded id. The tests reject malformed blobs and bad handles without touching the
 * stored record. One test runs the blob parser alone, with no state.
 */
#include <gtest/gtest.h>

#include "capi/blob_readers.h"
#include "capi/handles.h"
#include "fusion/fusion_test_util.h"

namespace {

using namespace kvtest;

// Uses a throwaway handle so that each call sees a freshly seeded source 3, and returns that
// source's next id.
uint32_t next_tid_after(const std::vector<SeedEntry>& entries) {
    uint64_t h = kv_fusion_state_create_v1();
    EXPECT_EQ(api_seed(h, seed_blob(3, entries)), 1);
    auto st = kv::fusion_state_table().get(h);
    uint32_t next = st->sources.at(3).next_tid;
    kv_fusion_state_free_v1(h);
    return next;
}

// next_tid is the largest seeded id plus one, and at least 1. An id of 4294967295 stays at
// 4294967295 rather than wrapping to 0, and an id of 4294967294 gives 4294967295.
TEST(FusionSeed, NextTidFollowsTheLargestSeededId) {
    EXPECT_EQ(next_tid_after({}), 1u);
    EXPECT_EQ(next_tid_after({{0, "a", {}}}), 1u);
    EXPECT_EQ(next_tid_after({{30, "a", {}}, {7, "b", {}}}), 31u);
    EXPECT_EQ(next_tid_after({{4294967295u, "a", {}}, {7, "b", {}}}), 4294967295u);
    EXPECT_EQ(next_tid_after({{4294967294u, "a", {}}}), 4294967295u);

    // The 8-byte blob with no entries: the first new template gets id 1.
    uint64_t h = kv_fusion_state_create_v1();
    std::string empty = seed_blob(3, {});
    ASSERT_EQ(empty.size(), 8u);
    ASSERT_EQ(api_seed(h, empty), 1);
    EXPECT_EQ(hex(*api_apply(h, apply_blob(3, false, "n.{TS}|", {}))), "7F 00 00 00 01 01 00 00 00 00");
    kv_fusion_state_free_v1(h);
}

// Entries are applied in order with no one-to-one cleanup. B overwrites id 24, but A still maps to
// 24, and C ends up under both 30 and 31 while its reverse entry points to 31. Next id is 31 + 1 =
// 32.
TEST(FusionSeed, LaterEntriesWin) {
    uint64_t h = kv_fusion_state_create_v1();
    ASSERT_EQ(api_seed(h, seed_blob(3, {{24, "A", {"1"}}, {24, "B", {"2"}}, {30, "C", {"3"}}, {31, "C", {"4"}}})), 1);
    auto st = kv::fusion_state_table().get(h);
    const auto& s = st->sources.at(3);
    EXPECT_EQ(s.sig_by_tid.at(24), "B");
    EXPECT_EQ(s.last_vals.at(24), Values{"2"});
    EXPECT_EQ(s.tid_by_sig.at("A"), 24u);
    EXPECT_EQ(s.tid_by_sig.at("B"), 24u);
    EXPECT_EQ(s.tid_by_sig.at("C"), 31u);
    EXPECT_EQ(s.sig_by_tid.at(30), "C");
    EXPECT_EQ(s.sig_by_tid.at(31), "C");
    EXPECT_EQ(s.next_tid, 32u);
    kv_fusion_state_free_v1(h);
}

TEST(FusionSeed, ReplacesOnlyTheSeededSource) {
    uint64_t h = kv_fusion_state_create_v1();
    const std::string t = tmpl("n.{TS}|t>^:^|");
    ASSERT_TRUE(api_apply(h, apply_blob(7, false, t, {"a", "b"})));
    ASSERT_TRUE(api_apply(h, apply_blob(7, false, "other{TS}^", {"c"})));  // tid 25
    ASSERT_TRUE(api_apply(h, apply_blob(8, false, t, {"a", "b"})));
    std::string aid8 = snapshot(h);
    aid8 = aid8.substr(aid8.find("aid 8"));

    ASSERT_EQ(api_seed(h, seed_blob(7, {{24, t, {"OK", "21.5"}}})), 1);
    // Seeded values encode as HEART; the template learned since is forgotten
    // and a new one continues from the seeded ids.
    EXPECT_EQ(hex(*api_apply(h, apply_blob(7, false, t, {"OK", "21.5"}))), "7F 00 00 00 18 00 00 00 00 00");
    // After the seed, source 7's next id is 25, so the forgotten template comes back as a new FULL
    // under 0x19.
    EXPECT_EQ(hex(*api_apply(h, apply_blob(7, false, "other{TS}^", {"c"}))), "3F 00 00 00 19 07 00 00 00 00");
    EXPECT_EQ(api_receive(h, receive_blob(7, 127, 24, "X", "")), "n.X|t>OK:21.5|");
    std::string after = snapshot(h);
    EXPECT_EQ(after.substr(after.find("aid 8")), aid8);
    kv_fusion_state_free_v1(h);
}

TEST(FusionSeed, MalformedBlobsLeaveThePreviousRecord) {
    uint64_t h = kv_fusion_state_create_v1();
    std::string good = seed_blob(7, {{24, "n.{TS}|^|", {"OK", "21.5"}}});
    ASSERT_EQ(api_seed(h, good), 1);
    const std::string before = snapshot(h);

    // Keeps the first 8 bytes but swaps the entry count for 0xFFFFFFFF, then appends only 12 bytes
    // of the entry, so the count promises far more than is there.
    std::string huge_k = good.substr(0, 4) + std::string("\xFF\xFF\xFF\xFF", 4) + good.substr(8, 12);
    std::string huge_n = seed_blob(7, {{24, "t", {}}});
    huge_n.replace(huge_n.size() - 4, 4, "\xFF\xFF\xFF\xFF");
    huge_n += std::string(8, '\0');
    std::string value_past_end = good;
    value_past_end[value_past_end.size() - 5] += 1;  // last value length one too long
    std::string tmpl_past_end = good;
    // Byte 15 lies in the first entry's template length; raising it by one makes the template
    // reach past the end.
    tmpl_past_end[15] += 1;

    struct Case {
        const char* what;
        std::string blob;
    } cases[] = {
        {"trailing byte", good + "x"},
        {"short header", good.substr(0, 7)},
        {"cut inside an entry", good.substr(0, good.size() - 1)},
        {"value length past the end", value_past_end},
        {"template length past the end", tmpl_past_end},
        {"entry count beyond the bytes", huge_k},
        {"value count beyond the bytes", huge_n},
        {"one entry too few announced", seed_blob(7, {{1, "a", {}}, {2, "b", {}}}).replace(4, 4, "\0\0\0\1", 4)},
    };
    // Every rejection must return 0 and leave the snapshot byte-identical to the one taken after
    // the good seed.
    for (const auto& c : cases) {
        EXPECT_EQ(api_seed(h, c.blob), 0) << c.what;
        EXPECT_EQ(snapshot(h), before) << c.what;
    }
    EXPECT_EQ(kv_fusion_state_seed_v1(h, nullptr, 8), 0);
    EXPECT_EQ(kv_fusion_state_seed_v1(h, u8(good), 0), 0);
    EXPECT_EQ(kv_fusion_state_seed_v1(0, u8(good), good.size()), 0);
    kv_fusion_state_free_v1(h);
    // A freed handle is no longer found, so seeding it fails.
    EXPECT_EQ(api_seed(h, good), 0);
}

TEST(FusionSeed, ParserNeedsNoState) {
    uint32_t aid = 0;
    kv::SourceState src;
    std::string b = seed_blob(42, {{9, "t{TS}^", {"v"}}});
    ASSERT_TRUE(kv::parse_seed_blob(u8(b), b.size(), aid, src));
    EXPECT_EQ(aid, 42u);
    EXPECT_EQ(src.next_tid, 10u);
    EXPECT_EQ(src.last_vals.at(9), Values{"v"});
}

}  // namespace

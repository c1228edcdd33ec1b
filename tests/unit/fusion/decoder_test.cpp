/*
 * Checks how a receiver turns HEART and DIFF packets back into text through
 * kv_fusion_state_receive_apply_v1, against a state seeded with known templates and values. The
 * fixture seeds aid 7, tid 24, and the rx helper builds each receive blob with timestamp 'X'. The
 * tests cover parsing of DIFF bodies, refusals that must leave the stored values as a snapshot
 * shows them, the slot-filling rule compared with reference_render, the value limit on DIFF,
 * negative answers that still apply, and a long chain of slots rendered directly under the state's
 * lock.
 */
#include <gtest/gtest.h>

#include "capi/handles.h"
#include "fusion/decoder.h"
#include "fusion/fusion_test_util.h"

namespace {

using namespace kvtest;

// The command bytes a receiver applies; 63 (FULL) and the secure 128 and 171 are refused below.
constexpr uint8_t kHeart = 127, kDiff = 170;

// A receiver that knows aid 7, tid 24: 'n.{TS}|t>^:^|' with 'OK', '21.5'.
class FusionDecode : public ::testing::Test {
protected:
    void SetUp() override {
        h = kv_fusion_state_create_v1();
        ASSERT_EQ(api_seed(h, seed_blob(7, {{24, tmpl("n.{TS}|t>^:^|"), {"OK", "21.5"}}})), 1);
    }
    void TearDown() override { kv_fusion_state_free_v1(h); }

    std::optional<std::string> rx(uint8_t cmd, std::string_view body, uint32_t aid = 7,
                                  uint32_t tid = 24) {
        return api_receive(h, receive_blob(aid, cmd, tid, "X", body));
    }
    uint64_t h = 0;
};

TEST_F(FusionDecode, HeartAndDiffRebuildTheReading) {
    // A DIFF body is a mask byte (two values need one) whose bit n marks position n, then a length
    // byte and the bytes for each marked position in order: '\x02\x04' '21.6' sets position 1 to
    // '21.6'.
    struct Case {
        const char* what;
        std::string body;
        const char* text;
    } cases[] = {
        {"diff one value", "\x02\x04" "21.6", "n.X|t>OK:21.6|"},
        {"both values", std::string("\x03\x02" "AB\x01" "C"), "n.X|t>AB:C|"},
        {"empty mask", std::string(1, '\0'), "n.X|t>OK:21.5|"},
        {"surplus bytes ignored", "\x02\x04" "21.6\xFF\xFF", "n.X|t>OK:21.6|"},
        {"mask bits past the values ignored", "\xFE\x04" "21.7", "n.X|t>OK:21.7|"},
        {"zero-length value", std::string("\x01\x00", 2), "n.X|t>:21.5|"},
    };
    for (const auto& c : cases) {
        TearDown();  // a fresh receiver per case
        SetUp();
        auto before = rx(kHeart, "");
        ASSERT_TRUE(before) << c.what;
        EXPECT_EQ(*before, "n.X|t>OK:21.5|") << c.what;
        auto got = rx(kDiff, c.body);
        ASSERT_TRUE(got) << c.what;
        EXPECT_EQ(*got, c.text) << c.what;
        // The update stuck: a HEART renders the same text.
        EXPECT_EQ(rx(kHeart, "").value_or("<fail>"), c.text) << c.what;
    }
}

TEST_F(FusionDecode, RefusedPacketsLeaveStoredValuesAlone) {
    struct Case {
        const char* what;
        uint8_t cmd;
        std::string body;
        uint32_t aid, tid;
    } cases[] = {
        {"entry past the end", kDiff, "\x02\x05" "21", 7, 24},
        {"second entry past the end", kDiff, "\x03\x01" "A\x02" "B", 7, 24},
        {"no room for the mask", kDiff, "", 7, 24},
        {"length byte missing", kDiff, "\x02", 7, 24},
        {"FULL is not applied here", 63, "", 7, 24},
        {"secure HEART", 128, "", 7, 24},
        {"secure DIFF", 171, "\x02\x04" "21.6", 7, 24},
        {"unknown aid", kHeart, "", 8, 24},
        {"unknown tid", kHeart, "", 7, 25},
    };
    // One snapshot is taken before all cases: no refused packet, not even one whose first entry is
    // valid, may leave a trace for the next case.
    std::string before = snapshot(h);
    for (const auto& c : cases) {
        EXPECT_FALSE(rx(c.cmd, c.body, c.aid, c.tid)) << c.what;
        EXPECT_EQ(snapshot(h), before) << c.what;
    }
}

TEST_F(FusionDecode, TemplateQuirksOfTheFillRule) {
    struct Case {
        const char* what;
        std::string tmpl;
        Values vals;
        std::string ts;
        std::optional<std::string> text;
    } cases[] = {
        {"no {TS} fails even for HEART", tmpl("n.|t>^:^|"), {"OK", "1"}, "X", std::nullopt},
        {"a spare slot stays a slot byte", tmpl("n.{TS}|^:^:^|"), {"a", "b"}, "X", tmpl("n.X|a:b:^|")},
        {"too few slots fail", tmpl("n.{TS}|^|"), {"a", "b"}, "X", std::nullopt},
        {"a value with a slot byte takes the next value", tmpl("n.{TS}|^:^|"), {tmpl("p^q"), "r"}, "X",
         tmpl("n.X|prq:^|")},
        {"a slot byte in the timestamp takes the first value", tmpl("n.{TS}|^:^|"), {"a", "b"}, tmpl("T^"),
         tmpl("n.Ta|b:^|")},
        {"only the first {TS} is replaced", tmpl("{TS}.{TS}|^|"), {"v"}, "X", "X.{TS}|v|"},
        {"slots before {TS} are filled first", tmpl("^.{TS}|^:^|"), {"a", "b", "c"}, "X", tmpl("a.X|b:c|")},
        {"a slot byte in the last value stays", tmpl("n.{TS}|^:^|"), {"a", tmpl("b^")}, "X", tmpl("n.X|a:b^|")},
    };
    // Each case reseeds aid 9, tid 30, replacing template and values; the receiver must match
    // reference_render quirk for quirk, because values go one by one into the first slot byte
    // found from the start, so a slot byte inside the timestamp or a value is filled by the next
    // value.
    for (const auto& c : cases) {
        ASSERT_EQ(api_seed(h, seed_blob(9, {{30, c.tmpl, c.vals}})), 1);
        EXPECT_EQ(api_receive(h, receive_blob(9, kHeart, 30, c.ts, "")), c.text) << c.what;
        EXPECT_EQ(reference_render(c.tmpl, c.ts, c.vals), c.text) << c.what;
    }
}

TEST_F(FusionDecode, DiffThatCannotBeRenderedChangesNothing) {
    // Two stored values but only one slot: a well-formed DIFF still fails,
    // and the value it carried is not kept.
    ASSERT_EQ(api_seed(h, seed_blob(9, {{30, tmpl("n.{TS}|^|"), {"a", "b"}}, {31, "n.|^:^|", {"a", "b"}}})), 1);
    std::string before = snapshot(h);
    // Mask 01 with entry '\x01z' would set position 0 to 'z'; tid 30 has one slot for two values
    // and tid 31 has no {TS}, so neither renders.
    EXPECT_FALSE(api_receive(h, receive_blob(9, kDiff, 30, "X", "\x01\x01z")));
    EXPECT_FALSE(api_receive(h, receive_blob(9, kDiff, 31, "X", "\x01\x01z")));
    // 'z' was not kept: a stored value changes only when the rendering succeeds.
    EXPECT_EQ(snapshot(h), before);
}

TEST_F(FusionDecode, MoreThan128ValuesRefuseDiffButNotHeart) {
    // 129 slot bytes and 129 values: a HEART renders, but a DIFF is refused for more than 128
    // values, even with a 16-byte mask that marks nothing.
    std::string t = "n.{TS}|" + std::string(129, '\x01');
    ASSERT_EQ(api_seed(h, seed_blob(9, {{30, t, Values(129, "v")}})), 1);
    EXPECT_TRUE(api_receive(h, receive_blob(9, kHeart, 30, "X", "")));
    EXPECT_FALSE(api_receive(h, receive_blob(9, kDiff, 30, "X", std::string(16, '\0'))));
}

TEST_F(FusionDecode, NegativeAnswerHasAlreadyApplied) {
    std::string blob = receive_blob(7, kDiff, 24, "X", "\x02\x04" "21.6");
    // A null buffer still applies the DIFF; -14 is minus the length of 'n.X|t>OK:21.6|'.
    EXPECT_EQ(kv_fusion_state_receive_apply_v1(h, u8(blob), blob.size(), nullptr, 0), -14);
    uint8_t small[13];
    // 13 bytes is one short, so the answer is again -14, and the value is stored either way.
    EXPECT_EQ(kv_fusion_state_receive_apply_v1(h, u8(blob), blob.size(), small, sizeof small), -14);
    EXPECT_EQ(rx(kHeart, "").value_or(""), "n.X|t>OK:21.6|");
}

TEST_F(FusionDecode, ManySlotsRenderInLinearPasses) {
    // Every value carries a slot byte, so each one is filled by the next:
    // the whole chain must still come out as the plain rule says.
    const size_t n = 5000;
    // Values at positions divisible by three are '[\x01]', so each brings a slot byte that the
    // following value fills.
    std::string t = "n.{TS}|" + std::string(n, '\x01');
    Values vals;
    for (size_t i = 0; i < n; ++i) vals.push_back(i % 3 ? "x" : "[\x01]");
    ASSERT_EQ(api_seed(h, seed_blob(9, {{30, t, vals}})), 1);
    std::string out;
    // fusion_decode works on the state itself, so the test takes the state's lock, as the C
    // interface does around its calls.
    auto st = kv::fusion_state_table().get(h);
    std::lock_guard<std::mutex> g(st->lock);
    ASSERT_TRUE(kv::fusion_decode(*st, 9, kHeart, 30, "X", "", out));
    // Only the text is checked, against reference_render, which searches from the start again for
    // every value.
    EXPECT_EQ(out, reference_render(t, "X", vals));
}

}  // namespace

/*
 * Pins down the frames the encoder builds for a source's readings, byte for byte where it matters.
 * A frame here is the command byte (0x3F FULL, 0x7F HEART, 0xAA DIFF), the template id in four
 * big-endian bytes, one flag byte, the payload length in four bytes, then the payload. Tests run
 * fusion_encode through the encode helper on a FusionState they own, or go through the C
 * interface, and look at the mask layout, value length limits, the 128-position limit, per-source
 * template ids, id saturation, and whether a small DIFF payload stays off the heap.
 */
#include <gtest/gtest.h>

#include "fusion/encoder.h"
#include "fusion/fusion_test_util.h"

namespace {

using namespace kvtest;
using kv::FusionState;

// Two slots; the first template registered in any source gets id 24 (0x18).
const std::string kTwoSlots = tmpl("n.{TS}|t>^:^|");

TEST(FusionEncode, WorkedSequenceByteForByte) {
    uint64_t h = kv_fusion_state_create_v1();
    // In these frames byte 5 is 07 on the first call, 00 on HEART, 02 on DIFF, 06 when the count
    // grows from two to three values and a FULL goes out unasked, and 04 on a requested FULL with
    // nothing changed; only the DIFF carries a payload: mask 02 for position 1, then length 04 and
    // '21.6'.
    struct Step {
        bool full;
        Values vals;
        const char* frame;
    } steps[] = {
        {false, {"OK", "21.5"}, "3F 00 00 00 18 07 00 00 00 00"},
        {false, {"OK", "21.5"}, "7F 00 00 00 18 00 00 00 00 00"},
        {false, {"OK", "21.6"}, "AA 00 00 00 18 02 00 00 00 06 02 04 32 31 2E 36"},
        {false, {"OK", "21.6", "x"}, "3F 00 00 00 18 06 00 00 00 00"},
        {true, {"OK", "21.6", "x"}, "3F 00 00 00 18 04 00 00 00 00"},
    };
    int call = 0;
    for (const auto& s : steps) {
        ++call;
        auto f = api_apply(h, apply_blob(7, s.full, kTwoSlots, s.vals));
        ASSERT_TRUE(f) << "call " << call;
        EXPECT_EQ(hex(*f), s.frame) << "call " << call;
    }
    EXPECT_EQ(kv_fusion_state_free_v1(h), 1);
}

// A template of n values encoded once, then again with the given positions
// changed: the DIFF body starts with the expected mask.
TEST(FusionEncode, MaskCoversChangedPositionsAndIsCutAtSixteenBytes) {
    // The mask has min(16, ceil(n/8)) bytes, with the last byte holding positions 0 to 7: position
    // p is bit p%8 of byte m-1-p/8, so for n = 70, position 65 lands in byte 9-1-8 = 0, bit 1, and
    // the mask starts with 02.
    struct Case {
        size_t n;
        std::vector<size_t> changed;
        const char* mask;
    } cases[] = {
        {2, {1}, "02"},
        {3, {0, 2}, "05"},
        {8, {7}, "80"},
        {9, {8}, "01 00"},
        {70, {65}, "02 00 00 00 00 00 00 00 00"},
        {128, {0, 127}, "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01"},
        // More than 128 values: allowed while only positions below 128 change.
        {200, {64, 127}, "80 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        FusionState st;
        std::string t = "n.{TS}|" + std::string(c.n, '\x01');
        Values vals(c.n, "v");
        ASSERT_TRUE(encode(st, 1, false, t, vals));
        std::string entries;
        for (size_t p : c.changed) {
            // Each new value is a few bytes long, so each expected entry is one length byte and
            // the text, in ascending order of position.
            vals[p] = "w" + std::to_string(p);
            entries += char(vals[p].size()) + vals[p];
        }
        auto f = encode(st, 1, false, t, vals);
        ASSERT_TRUE(f) << c.n;
        size_t m = std::min<size_t>(16, (c.n + 7) / 8);
        // DIFF, tid 24, flag 02; bytes 6 to 9 hold the payload length and are checked through the
        // total size instead.
        EXPECT_EQ(f->substr(0, 6), std::string("\xAA\0\0\0\x18\x02", 6)) << c.n;
        EXPECT_EQ(hex(f->substr(10, m)), c.mask) << c.n;
        EXPECT_EQ(f->substr(10 + m), entries) << c.n;
        EXPECT_EQ(f->size(), 10 + m + entries.size());
    }
}

TEST(FusionEncode, ValueLengthLimits) {
    FusionState st;
    ASSERT_TRUE(encode(st, 1, false, kTwoSlots, {"a", "b"}));

    // Length 0 travels as the single length byte 00; 255 is the longest.
    auto f = encode(st, 1, false, kTwoSlots, {"", std::string(255, 'z')});
    ASSERT_TRUE(f);
    // Mask 03 for both positions, then 00 for the empty value and FF before the 255 bytes.
    EXPECT_EQ(f->substr(10), "\x03" + std::string(1, '\0') + "\xFF" + std::string(255, 'z'));

    // 256 bytes cannot travel as DIFF: the call fails and nothing is stored,
    // not even the change at the earlier position.
    std::string before = snapshot(st);
    EXPECT_FALSE(encode(st, 1, false, kTwoSlots, {"new", std::string(256, 'y')}));
    EXPECT_EQ(snapshot(st), before);

    // The full strategy carries the same reading.
    f = encode(st, 1, true, kTwoSlots, {"new", std::string(256, 'y')});
    ASSERT_TRUE(f);
    EXPECT_EQ(hex(*f), "3F 00 00 00 18 06 00 00 00 00");
    // The FULL frame carries no payload, yet the whole 256-byte value is stored as the new last
    // value.
    EXPECT_EQ(st.sources[1].last_vals[24][1], std::string(256, 'y'));
}

TEST(FusionEncode, ChangePastPosition127FailsWithoutStoringAnything) {
    FusionState st;
    std::string t = "n.{TS}|" + std::string(130, '\x01');
    Values vals(130, "v");
    ASSERT_TRUE(encode(st, 1, false, t, vals));
    vals[3] = "early";
    vals[128] = "late";
    std::string before = snapshot(st);
    // Position 128 lies past the 16-byte mask, so the DIFF fails, and the change at position 3 is
    // dropped with it.
    EXPECT_FALSE(encode(st, 1, false, t, vals));
    EXPECT_EQ(snapshot(st), before);

    auto f = encode(st, 1, true, t, vals);
    ASSERT_TRUE(f);
    // A FULL has no mask, so the same change goes through; its flag byte 06 matches the other
    // FULLs with changed values.
    EXPECT_EQ((*f)[5], '\x06');
}

TEST(FusionEncode, TemplateIdsArePerSourceAndByExactBytes) {
    FusionState st;
    auto tid_of = [&](uint32_t aid, const std::string& t) {
        auto f = encode(st, aid, false, t, {"1", "2"});
        // Bytes 1 to 4 of the frame hold the template id, big-endian; 0 stands for a failed
        // encode.
        return f ? uint32_t(kv::load_u32be(reinterpret_cast<const uint8_t*>(f->data() + 1))) : 0u;
    };
    EXPECT_EQ(tid_of(7, kTwoSlots), 24u);
    EXPECT_EQ(tid_of(7, tmpl("n.{TS}|t>^:^|x")), 25u);
    EXPECT_EQ(tid_of(7, tmpl("n.{TS}|t>^:^|y")), 26u);  // one byte apart: new id
    EXPECT_EQ(tid_of(8, kTwoSlots), 24u);               // ids are per source
    EXPECT_EQ(tid_of(7, kTwoSlots), 24u);
    // Different sources keep independent values: aid 8 sees a change, 7 not.
    EXPECT_EQ((*encode(st, 7, false, kTwoSlots, {"1", "2"}))[0], '\x7F');
    EXPECT_EQ((*encode(st, 8, false, kTwoSlots, {"1", "3"}))[0], '\xAA');
    EXPECT_EQ((*encode(st, 7, false, kTwoSlots, {"1", "2"}))[0], '\x7F');
}

TEST(FusionEncode, TemplateIdsSaturateAtTheLastId) {
    FusionState st;
    kv::SourceState src;
    // Starts two below the maximum, so the third new template meets a counter that cannot grow.
    src.next_tid = 4294967294u;
    kv::source_replace(st, 5, std::move(src));
    auto tid_of = [&](const std::string& t) {
        auto f = encode(st, 5, false, t, {});
        return kv::load_u32be(reinterpret_cast<const uint8_t*>(f->data() + 1));
    };
    EXPECT_EQ(tid_of("a{TS}"), 4294967294u);
    EXPECT_EQ(tid_of("b{TS}"), 4294967295u);
    // The counter saturates instead of wrapping, so two templates end up sharing the last id.
    EXPECT_EQ(tid_of("c{TS}"), 4294967295u);
    const auto& s = st.sources[5];
    EXPECT_EQ(s.next_tid, 4294967295u);
    EXPECT_EQ(s.sig_by_tid.at(4294967295u), "c{TS}");  // newest owns the id
    EXPECT_EQ(s.tid_by_sig.at("b{TS}"), 4294967295u);
    // The older signature still maps to that id, while the id maps back only to the newest
    // signature.
    EXPECT_EQ(s.tid_by_sig.at("c{TS}"), 4294967295u);
}

TEST(FusionEncode, TemplateWithoutSlotsIsHeartFromTheStart) {
    FusionState st;
    // With no slot to carry, the very first call already sends HEART; flag 01 marks the
    // registration.
    EXPECT_EQ(hex(*encode(st, 1, false, "n.{TS}|", {})), "7F 00 00 00 18 01 00 00 00 00");
    EXPECT_EQ(hex(*encode(st, 1, false, "n.{TS}|", {})), "7F 00 00 00 18 00 00 00 00 00");
    // A requested FULL still goes out, with flag 04.
    EXPECT_EQ(hex(*encode(st, 1, true, "n.{TS}|", {})), "3F 00 00 00 18 04 00 00 00 00");
}

TEST(FusionEncode, SmallDiffPayloadStaysInline) {
    FusionState st;
    std::string t = "n.{TS}|" + std::string(40, '\x01');
    Values vals(40, "0");
    ASSERT_TRUE(encode(st, 1, false, t, vals));
    // The views point into the strings of vals; each string replaced later has to be viewed again.
    std::vector<std::string_view> vs(vals.begin(), vals.end());
    vals[3] = std::string(80, 'a');
    vs[3] = vals[3];
    kv::FusionFrame f;
    ASSERT_TRUE(kv::fusion_encode(st, 1, false, t, vs, f));
    // 5 mask bytes for 40 values plus one entry of 1 + 80 bytes: these 86 bytes stay in the
    // frame's own storage.
    EXPECT_EQ(f.payload.size(), 5u + 81u);
    EXPECT_FALSE(f.payload.on_heap());

    vals[4] = std::string(80, 'b');
    vs[4] = vals[4];
    ASSERT_TRUE(kv::fusion_encode(st, 1, false, t, vs, f));
    EXPECT_EQ(f.payload.size(), 5u + 81u);  // only position 4 changed this time
    vals[5] = std::string(200, 'c');
    vals[6] = std::string(200, 'd');
    vs[5] = vals[5];
    vs[6] = vals[6];
    kv::FusionFrame big;
    ASSERT_TRUE(kv::fusion_encode(st, 1, false, t, vs, big));
    // Two entries of 1 + 200 bytes plus the mask make 407 bytes, which the payload keeps on the
    // heap.
    EXPECT_EQ(big.payload.size(), 5u + 2 * 201u);
    EXPECT_TRUE(big.payload.on_heap());
}

}  // namespace

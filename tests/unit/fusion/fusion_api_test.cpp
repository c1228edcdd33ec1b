/*
 * Checks the C interface's contract on handles and return values. Handles are numbered from at
 * least one million, one apart, and never reused, and free succeeds once per handle. A negative
 * answer from apply or receive is minus the size needed, yet the state has already moved on.
 * Malformed blobs, a zero handle, null data or a zero size all return 0 and leave the state's
 * snapshot as it was.
 */
#include <gtest/gtest.h>

#include "fusion/fusion_test_util.h"

namespace {

using namespace kvtest;

const std::string kTwoSlots = tmpl("n.{TS}|t>^:^|");

TEST(FusionApi, HandlesAreFreshAndFreedOnce) {
    uint64_t a = kv_fusion_state_create_v1();
    uint64_t b = kv_fusion_state_create_v1();
    EXPECT_GE(a, 1000000u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(kv_fusion_state_free_v1(a), 1);
    // A second free of the same number, 0, and a number never handed out all answer 0.
    EXPECT_EQ(kv_fusion_state_free_v1(a), 0);
    EXPECT_EQ(kv_fusion_state_free_v1(0), 0);
    EXPECT_EQ(kv_fusion_state_free_v1(b + 1000), 0);
    std::string blob = apply_blob(1, false, kTwoSlots, {"a", "b"});
    EXPECT_EQ(kv_fusion_state_apply_v1(a, u8(blob), blob.size(), nullptr, 0), 0);
    EXPECT_EQ(kv_fusion_state_create_v1(), b + 1);  // numbers are never reused
    EXPECT_EQ(kv_fusion_state_free_v1(b), 1);
}

TEST(FusionApi, NegativeAnswerHasAlreadyAdvancedTheState) {
    uint64_t h = kv_fusion_state_create_v1();
    std::string blob = apply_blob(7, false, kTwoSlots, {"OK", "21.5"});
    // The 10-byte FULL was not written, but the template and values are stored, so the retry below
    // answers HEART.
    EXPECT_EQ(kv_fusion_state_apply_v1(h, u8(blob), blob.size(), nullptr, 0), -10);
    uint8_t out[10];
    EXPECT_EQ(kv_fusion_state_apply_v1(h, u8(blob), blob.size(), out, sizeof out), 10);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<char*>(out), 10)), "7F 00 00 00 18 00 00 00 00 00");

    std::string diff = apply_blob(7, false, kTwoSlots, {"OK", "21.6"});
    // The 16-byte DIFF does not fit in 10 bytes; the new value is stored anyway, so repeating the
    // call gives HEART.
    EXPECT_EQ(kv_fusion_state_apply_v1(h, u8(diff), diff.size(), out, sizeof out), -16);
    EXPECT_EQ(hex(*api_apply(h, diff)), "7F 00 00 00 18 00 00 00 00 00");
    kv_fusion_state_free_v1(h);
}

TEST(FusionApi, MalformedApplyBlobsLeaveTheStateUntouched) {
    uint64_t h = kv_fusion_state_create_v1();
    ASSERT_TRUE(api_apply(h, apply_blob(7, false, kTwoSlots, {"OK", "21.5"})));
    const std::string before = snapshot(h);
    const std::string next = apply_blob(7, false, kTwoSlots, {"OK", "21.6"});  // would be a DIFF

    std::string long_l = next;
    // The blob is aid (4), full flag (1), the template's four-byte length and its bytes, the value
    // count, then each value with its length; byte 8 is the last byte of the template length.
    long_l[8] += 1;  // L one larger than the template
    std::string huge_n = apply_blob(7, false, kTwoSlots, {});
    // The count 0 becomes FFFFFFFF, with only four bytes left to follow.
    huge_n.replace(huge_n.size() - 4, 4, "\xFF\xFF\xFF\xFF");
    huge_n += std::string(4, '\0');
    std::string value_past_end = next;
    // Raises the last byte of the last value's length field, so that length runs past the end of
    // the blob.
    value_past_end[value_past_end.size() - 5] += 1;

    struct Case {
        const char* what;
        std::string blob;
    } cases[] = {
        {"trailing byte", next + "x"},
        {"L one larger", long_l},
        {"shorter than the fixed head", next.substr(0, 8)},
        {"no value count", next.substr(0, 9 + kTwoSlots.size() + 2)},
        {"value count beyond the bytes", huge_n},
        {"value length past the end", value_past_end},
        {"cut inside a value", next.substr(0, next.size() - 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv_fusion_state_apply_v1(h, u8(c.blob), c.blob.size(), nullptr, 0), 0) << c.what;
        EXPECT_EQ(snapshot(h), before) << c.what;
    }
    uint8_t out[64];
    EXPECT_EQ(kv_fusion_state_apply_v1(0, u8(next), next.size(), out, sizeof out), 0);
    EXPECT_EQ(kv_fusion_state_apply_v1(h, nullptr, next.size(), out, sizeof out), 0);
    EXPECT_EQ(kv_fusion_state_apply_v1(h, u8(next), 0, out, sizeof out), 0);
    EXPECT_EQ(snapshot(h), before);

    // Receive blobs: short, trailing byte, lengths past the end.
    std::string rb = receive_blob(7, 127, 24, "X", "");
    for (const std::string& bad : {rb.substr(0, 8), rb + "x", rb.substr(0, rb.size() - 1),
                                   receive_blob(7, 127, 24, "X", "").replace(9, 4, "\0\0\0\7", 4)}) {
        EXPECT_EQ(kv_fusion_state_receive_apply_v1(h, u8(bad), bad.size(), out, sizeof out), 0);
    }
    // 14 is the length of 'n.X|t>OK:21.5|'; receiving a HEART leaves the snapshot unchanged.
    EXPECT_EQ(kv_fusion_state_receive_apply_v1(h, u8(rb), rb.size(), out, sizeof out), 14);
    EXPECT_EQ(kv_fusion_state_receive_apply_v1(0, u8(rb), rb.size(), out, sizeof out), 0);
    EXPECT_EQ(snapshot(h), before);
    kv_fusion_state_free_v1(h);
}

}  // namespace

// The worker's sequence check survives a restart: rebuilt from the output's
// lines, it drops what was applied before and keeps exact sources exact and
// stale ones stale, as if the worker had never stopped.
#include "../worker/sequence_check.h"

#include <korvantessel_tamrel_ext.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// An envelope around a bare packet header of source 7 (the rules read only
// the header).
std::vector<uint8_t> message(uint32_t seq, uint8_t cmd) {
    std::vector<uint8_t> packet(16, 0);
    packet[0] = cmd, packet[1] = 1, packet[5] = 7, packet[6] = 24;
    std::vector<uint8_t> env(packet.size() + KVX_LINK_ENVELOPE_OVERHEAD);
    EXPECT_GT(kvx_link_envelope_wrap_v1(seq, packet.data(), packet.size(), env.data(), env.size()), 0);
    return env;
}

// What the worker writes for an applied packet (the reading abbreviated).
std::string line_for(const kvs::SourcePacket &p, bool refused) {
    std::string line = "{\"seq\":1";
    kvs::append_source_fields(line, p);
    line += refused ? ",\"refused\":true,\"dead\":\"fusion_receive_apply_failed\"}" : ",\"reading\":{\"src\":99}}";
    return line;
}

kvs::Admit admit(kvs::SequenceCheck &c, uint32_t seq, uint8_t cmd, kvs::SourcePacket &p) {
    const auto m = message(seq, cmd);
    std::string why;
    return c.check(m.data(), m.size(), p, why);
}

TEST(SequenceCheck, RebuiltFromTheOutputItContinuesWhereItStopped) {
    constexpr uint8_t kFull = 63, kDiff = 170;
    kvs::SequenceCheck before;
    std::vector<std::string> out;
    kvs::SourcePacket p;
    for (uint32_t seq = 500; seq < 503; ++seq) {
        ASSERT_EQ(admit(before, seq, seq == 500 ? kFull : kDiff, p), kvs::Admit::kApply);
        EXPECT_EQ(before.record(p, true), kvs::Outcome::kExact);
        out.push_back(line_for(p, false));
    }
    out.push_back("{\"seq\":9,\"src\":7,\"lseq\":501,\"tid\":24,\"cmd\":170,\"dropped\":\"duplicate\"}");

    kvs::SequenceCheck after;
    for (const auto &l : out) after.replay(l);
    EXPECT_EQ(admit(after, 502, kDiff, p), kvs::Admit::kDuplicate);
    EXPECT_EQ(admit(after, 501, kDiff, p), kvs::Admit::kDuplicate);
    ASSERT_EQ(admit(after, 503, kDiff, p), kvs::Admit::kApply);
    EXPECT_EQ(after.record(p, true), kvs::Outcome::kExact);  // not stale: nothing was missed

    // A refusal in the output leaves the source stale after the restart too.
    out.push_back(line_for({7, 504, 24, kDiff, 0, false, nullptr, 0}, true));
    kvs::SequenceCheck again;
    for (const auto &l : out) again.replay(l);
    ASSERT_EQ(admit(again, 505, kDiff, p), kvs::Admit::kApply);
    EXPECT_EQ(again.record(p, true), kvs::Outcome::kStale);
}

TEST(SequenceCheck, UnreadableMessagesAreNamedForTheDeadLetterStream) {
    kvs::SequenceCheck c;
    kvs::SourcePacket p;
    std::string why;
    const uint8_t bare[3] = {63, 1, 0};          // not an envelope
    const uint8_t short_packet[7] = {1, 0, 0, 0, 1, 63, 1};
    EXPECT_EQ(c.check(bare, sizeof bare, p, why), kvs::Admit::kMalformed);
    EXPECT_EQ(why, "not a version-1 envelope");
    EXPECT_EQ(c.check(short_packet, sizeof short_packet, p, why), kvs::Admit::kMalformed);
    EXPECT_EQ(why, "packet too short");
}

}  // namespace

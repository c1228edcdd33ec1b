#include <gtest/gtest.h>

#include <string>

#include "fusion/encoder.h"
#include "fusion/fusion_test_util.h"

namespace {

using namespace kvtest;
using kv::FusionState;
using kv::TemplateIds;

// The packet paths' frame for one reading of source 1.
std::string send(FusionState& st, const std::string& t, const Values& vals) {
    return hex(*encode(st, 1, false, t, vals, TemplateIds::kOneByte));
}

std::string one_off(int i) { return tmpl("n.{TS}|m" + std::to_string(i) + ">^|"); }

size_t held(const kv::SourceState& s) {
    return std::max({s.sig_by_tid.size(), s.tid_by_sig.size(), s.last_vals.size()});
}

// Once 24..255 are taken, new templates take the ids of the oldest one-off
// templates in turn; the template used more than once keeps its id and its
// values through a burst far longer than there are ids.
TEST(PacketTemplateIds, OldestOneOffGivesWayAndTheEverydayTemplateStays) {
    FusionState st;
    const std::string everyday = tmpl("n.{TS}|t>^|");
    EXPECT_EQ(send(st, everyday, {"1"}), "3F 00 00 00 18 07 00 00 00 00");
    EXPECT_EQ(send(st, everyday, {"2"}), "AA 00 00 00 18 02 00 00 00 03 01 01 32");
    for (int i = 0; i < 231; ++i)
        ASSERT_EQ(send(st, one_off(i), {"x"}).substr(0, 17), "3F 00 00 00 " + hex(std::string(1, char(25 + i))) + " 07")
            << i;
    for (int i = 231; i < 231 + 500; ++i) {
        const int tid = 25 + (i - 231) % 231;
        ASSERT_EQ(send(st, one_off(i), {"x"}), "3F 00 00 00 " + hex(std::string(1, char(tid))) + " 07 00 00 00 00") << i;
    }
    EXPECT_EQ(send(st, everyday, {"2"}), "7F 00 00 00 18 00 00 00 00 00");
    EXPECT_EQ(held(st.sources.at(1)), 232u);

    // A template without values that takes over an id still travels whole
    // (flags 5: new, FULL), or the receiver would render the old template.
    const std::string bare = tmpl("n.{TS}|");
    EXPECT_EQ(send(st, bare, {}).substr(0, 17), "3F 00 00 00 " + hex(std::string(1, char(25 + 500 % 231))) + " 05");
    EXPECT_EQ(send(st, bare, {}).substr(0, 2), "7F");
    // A one-off that was pushed out is new again.
    EXPECT_EQ(send(st, one_off(0), {"x"}).substr(12, 5), hex(std::string(1, char(25 + 501 % 231))) + " 07");
    EXPECT_EQ(held(st.sources.at(1)), 232u);
}

// The handle interface keeps its 32-bit ids: no reuse there.
TEST(PacketTemplateIds, WideIdsGoOnPastTheByte) {
    FusionState st;
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(encode(st, 1, false, one_off(i), {"x"}));
    EXPECT_EQ(st.sources.at(1).next_tid, 324u);
    EXPECT_EQ(held(st.sources.at(1)), 300u);
}

// A state loaded from a file written before ids were reused can hold ids past
// the byte. Those templates can never travel: the first one met goes out FULL
// under a one-byte id and all of them leave; templates under one-byte ids
// stay known.
TEST(PacketTemplateIds, IdsPastTheByteLeaveWhenTheSourceNeedsAnId) {
    FusionState st;
    kv::SourceState src;
    for (uint32_t id = 24; id < 400; ++id) {
        const std::string t = one_off(int(id));
        src.tid_by_sig[t] = id;
        src.sig_by_tid[id] = t;
        src.last_vals[id] = {"x"};
        src.next_tid = id + 1;
    }
    kv::source_replace(st, 1, std::move(src));
    EXPECT_EQ(send(st, one_off(30), {"x"}), "7F 00 00 00 1E 00 00 00 00 00");
    const std::string frame = send(st, one_off(300), {"x"});
    EXPECT_EQ(frame.substr(0, 2), "3F");
    const kv::SourceState& s = st.sources.at(1);
    EXPECT_EQ(held(s), 232u);
    for (const auto& [id, sig] : s.sig_by_tid) EXPECT_LE(id, 255u);
    EXPECT_EQ(s.tid_by_sig.at(one_off(300)), uint32_t(std::stoul(frame.substr(12, 2), nullptr, 16)));
}

// Installing a template under an id: the id's old template and values go,
// and an id that held the same template gives it up, so one template has one
// id and one id one template.
TEST(PacketTemplateIds, AssignKeepsOneTemplatePerIdAndOneIdPerTemplate) {
    auto start = [](FusionState& st) {
        kv::SourceState& s = kv::source_get_or_create(st, 1);
        kv::template_assign(s, 24, "a");
        kv::template_assign(s, 25, "b");
        s.last_vals[24] = {"1"};
        s.last_vals[25] = {"2"};
    };
    const struct {
        uint32_t tid;
        const char* tmpl;
        const char* after;
    } cases[] = {
        // a new template under a taken id
        {24, "c", "aid 1 next 24\n sig 62 -> 25\n sig 63 -> 24\n tid 24 -> 63\n tid 25 -> 62\n vals 25: [32]\n"},
        // a known template under another id
        {26, "b", "aid 1 next 24\n sig 61 -> 24\n sig 62 -> 26\n tid 24 -> 61\n tid 26 -> 62\n vals 24: [31]\n"},
        // both at once: b leaves 25, a leaves 24
        {24, "b", "aid 1 next 24\n sig 62 -> 24\n tid 24 -> 62\n"},
        // the same again: nothing changes, values included
        {25, "b", "aid 1 next 24\n sig 61 -> 24\n sig 62 -> 25\n tid 24 -> 61\n tid 25 -> 62\n vals 24: [31]\n vals 25: [32]\n"},
    };
    for (const auto& c : cases) {
        FusionState st;
        start(st);
        kv::template_assign(st.sources.at(1), c.tid, c.tmpl);
        EXPECT_EQ(snapshot(st), c.after) << c.tid << " " << c.tmpl;
    }
}

// A source that repeats its last template skips the lookup by its bytes.
// Whatever happens to the source's maps in between (an id taken over, the
// template moved to another id, the record replaced by a copy or by a loaded
// one, wide ids dropped), the next frame is the one a state without that
// shortcut sends.
TEST(PacketTemplateIds, RepeatedTemplateEncodesAsAFullLookupWould) {
    const std::string t = tmpl("n.{TS}|t>^|");
    const struct {
        const char* what;
        void (*change)(FusionState&);
    } cases[] = {
        {"nothing", [](FusionState&) {}},
        {"id taken over", [](FusionState& st) { kv::template_assign(st.sources.at(1), 24, tmpl("n.{TS}|u>^|")); }},
        {"moved to another id", [](FusionState& st) { kv::template_assign(st.sources.at(1), 40, tmpl("n.{TS}|t>^|")); }},
        {"replaced by a copy",
         [](FusionState& st) {
             kv::SourceState copy = st.sources.at(1);
             kv::source_replace(st, 1, std::move(copy));  // the old record is freed with `copy`
         }},
        {"replaced by a loaded record",
         [](FusionState& st) {
             kv::SourceState loaded;
             loaded.tid_by_sig[tmpl("n.{TS}|t>^|")] = 30;
             loaded.sig_by_tid[30] = tmpl("n.{TS}|t>^|");
             loaded.last_vals[30] = {"7"};
             loaded.next_tid = 31;
             kv::source_replace(st, 1, std::move(loaded));
         }},
        {"wide ids dropped",
         [](FusionState& st) {
             kv::SourceState& s = st.sources.at(1);
             s.next_tid = 300;  // as a file from before reuse may leave it
             send(st, one_off(1), {"x"});
         }},
    };
    for (const auto& c : cases) {
        FusionState with, without;
        for (FusionState* st : {&with, &without}) {
            send(*st, t, {"1"});
            send(*st, t, {"2"});
            c.change(*st);
        }
        without.sources.at(1).last_template.clear();
        EXPECT_EQ(send(with, t, {"3"}), send(without, t, {"3"})) << c.what;
        EXPECT_EQ(send(with, t, {"3"}), send(without, t, {"3"})) << c.what;
    }
}

}  // namespace

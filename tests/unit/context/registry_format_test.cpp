/*
 * Tests how a source's registry state is turned into the JSON file text and read back.
 * registry_text writes templates with their values in Base64, and registry_source_from_text
 * rebuilds both lookup maps, the value lists, next_tid and the reuse ranks from that text. The
 * loader skips members it cannot use but refuses the whole file when its shape is wrong.
 * registry_path places each source's file under two directory levels taken from its id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context/registry.h"

namespace {

using kv::SourceState;

const std::string kSig("N1.{TS}|temp>\x01:\x01|");

// Fills both maps so they agree, as a loaded source's maps do.
SourceState example_source() {
    SourceState s;
    s.tid_by_sig[kSig] = 24;
    s.sig_by_tid[24u] = kSig;
    s.last_vals[24u] = {"21.5", "C"};
    s.next_tid = 25;
    return s;
}

TEST(RegistryFormat, ExampleFileTextAndReload) {
    // Each value is written in Base64, so "21.5" becomes "MjEuNQ==" and "C" becomes "Qw==".
    const std::string text = kv::registry_text(1234, example_source());
    EXPECT_EQ(text,
              "{\n"
              "  \"aid\": \"1234\",\n"
              "  \"templates\": {\n"
              "    \"24\": {\n"
              "      \"sig\": \"N1.{TS}|temp>\\u0001:\\u0001|\",\n"
              "      \"last_vals_bin\": [\n"
              "        \"MjEuNQ==\",\n"
              "        \"Qw==\"\n"
              "      ]\n"
              "    }\n"
              "  }\n"
              "}");
    SourceState back;
    ASSERT_TRUE(kv::registry_source_from_text(text, back));
    EXPECT_EQ(back.sig_by_tid.at(24u), kSig);
    EXPECT_EQ(back.tid_by_sig.at(kSig), 24u);
    EXPECT_EQ(back.last_vals.at(24u), (std::vector<std::string>{"21.5", "C"}));
    // next_tid is not stored in the file; the loader derives it as the highest id plus one, here
    // 24 + 1.
    EXPECT_EQ(back.next_tid, 25u);
}

TEST(RegistryFormat, EmptyListsAndSources) {
    SourceState s;
    s.sig_by_tid[30u] = "a.{TS}|b|";
    s.sig_by_tid[7u] = std::string("\xFF", 1);  // not UTF-8: written as ""
    s.last_vals[99u] = {"orphan"};               // no template: not written
    // A template with no value list is still written, with an empty array.
    EXPECT_EQ(kv::registry_text(7, s),
              "{\n  \"aid\": \"7\",\n  \"templates\": {\n"
              "    \"7\": {\n      \"sig\": \"\",\n      \"last_vals_bin\": []\n    },\n"
              "    \"30\": {\n      \"sig\": \"a.{TS}|b|\",\n      \"last_vals_bin\": []\n    }\n"
              "  }\n}");
    const std::string empty = kv::registry_text(0, SourceState{});
    EXPECT_EQ(empty, "{\n  \"aid\": \"0\",\n  \"templates\": {}\n}");
    SourceState none;
    // A file with no templates is refused, so an empty source's text does not load back.
    EXPECT_FALSE(kv::registry_source_from_text(empty, none));
}

// Templates are written least worth keeping first, and a loader rebuilds the
// reuse ranks from that order (ids outside 24..255 have none and come first).
TEST(RegistryFormat, TemplatesFollowTheirReuseRank) {
    SourceState s;
    for (uint32_t id : {7u, 24u, 25u, 26u}) {
        s.sig_by_tid[id] = "t" + std::to_string(id);
        s.tid_by_sig["t" + std::to_string(id)] = id;
    }
    // Rank 10 is the lowest, so the expected written order is 7 (no rank), 25, 26, 24.
    kv::set_template_rank(s, 24, 30);
    kv::set_template_rank(s, 25, 10);
    kv::set_template_rank(s, 26, 20);
    const std::string text = kv::registry_text(1, s);
    std::vector<size_t> at;
    for (const char* key : {"\"7\": {", "\"25\": {", "\"26\": {", "\"24\": {"}) at.push_back(text.find(key));
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    // npos is the largest size_t, so once the order holds, a found last key shows every key was
    // found.
    EXPECT_NE(at.back(), std::string::npos);
    SourceState back;
    ASSERT_TRUE(kv::registry_source_from_text(text, back));
    // Id 7 lies outside 24..255, so it reloads with rank 0.
    EXPECT_EQ(kv::template_rank(back, 7), 0u);
    EXPECT_LT(kv::template_rank(back, 25), kv::template_rank(back, 26));
    EXPECT_LT(kv::template_rank(back, 26), kv::template_rank(back, 24));
}

TEST(RegistryFormat, LoadingRules) {
    SourceState s;
    ASSERT_TRUE(kv::registry_source_from_text(
        R"({"templates":{"+30":{"sig":"a"},"007":{"sig":"b\u0001\u0001","last_vals_bin":["QQ==","Qg=="]},)"
        R"("-1":{"sig":"c"},"1.5":{"sig":"d"}," 7":{"sig":"e"},"4294967296":{"sig":"f"},"":{"sig":"g"}},)"
        R"("extra":[{"x":1}]})",
        s));
    // Only "+30" and "007" are read as ids; the keys "-1", "1.5", " 7", "4294967296" and "" are
    // skipped without refusing the file, and the unknown top-level "extra" is ignored.
    EXPECT_EQ(s.sig_by_tid.size(), 2u);
    EXPECT_EQ(s.sig_by_tid.at(30u), "a");
    EXPECT_EQ(s.sig_by_tid.at(7u), "b\x01\x01");
    EXPECT_EQ(s.tid_by_sig.size(), 2u);
    EXPECT_EQ(s.last_vals.at(7u), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(s.last_vals.at(30u).empty());  // no values: kept as an empty list
    // The highest kept id is 30, so next_tid is 31.
    EXPECT_EQ(s.next_tid, 31u);

    SourceState t;
    ASSERT_TRUE(kv::registry_source_from_text(
        R"({"aid":"x","templates":{"24":{"sig":"a\u0001","last_vals_bin":["QQ=="]},)"
        R"("25":{"sig":"b\u0001\u0001","last_vals_bin":["MjEuNR==","Q Q=="]}}})",
        t));
    // A template whose values do not all decode is not taken at all.
    EXPECT_EQ(t.last_vals.size(), 1u);
    EXPECT_EQ(t.sig_by_tid.count(25u), 0u);
    // With 25 dropped, only 24 is left, so next_tid is 25.
    EXPECT_EQ(t.next_tid, 25u);

    // The same key twice: the later member replaces the earlier entirely.
    SourceState u;
    ASSERT_TRUE(kv::registry_source_from_text(R"({"templates":{"9":{"sig":"a"},"9":{"sig":"b"}}})", u));
    EXPECT_EQ(u.tid_by_sig.size(), 1u);
    EXPECT_EQ(u.sig_by_tid.at(9u), "b");

    // Ids saturate; small ids still give next id 24.
    SourceState v;
    // A top-level array of aid and templates is accepted, and so is a template given as a [sig,
    // values] pair.
    ASSERT_TRUE(kv::registry_source_from_text(R"(["",{"4294967295":{"sig":"a"},"1":["b\u0001",["QQ=="]]}])", v));
    // One past 4294967295 does not fit, so next_tid stays at that value.
    EXPECT_EQ(v.next_tid, 4294967295u);
    EXPECT_EQ(v.last_vals.at(1u), std::vector<std::string>{"A"});
    SourceState w;
    ASSERT_TRUE(kv::registry_source_from_text(R"({"templates":{"1":{"sig":"a"}}})", w));
    // With only id 1 kept, next_tid is raised to 24.
    EXPECT_EQ(w.next_tid, 24u);
}

TEST(RegistryFormat, UnreadableFiles) {
    // Each text is refused as a whole: a non-string aid or sig, a missing sig, values that are
    // null or not strings, a repeated top-level key, trailing text, templates that are not an
    // object, truncated or empty text, and no usable template.
    for (const char* bad : {
             R"({"aid":1234,"templates":{"24":{"sig":"a"}}})",
             R"({"templates":{"24":{"sig":5}}})",
             R"({"templates":{"24":{}}})",
             R"({"templates":{"24":{"sig":"a","last_vals_bin":null}}})",
             R"({"templates":{"24":{"sig":"a","last_vals_bin":[1]}}})",
             R"({"aid":"1","aid":"1","templates":{"24":{"sig":"a"}}})",
             R"({"templates":{"24":{"sig":"a"}}} x)",
             R"({"templates":[{"sig":"a"}]})",
             R"({"templates":null})",
             R"({"templates":{"24":{"sig":"a"}})",
             "",
             R"({"templates":{}})",
             R"({"templates":{"x":{"sig":"a"}}})",
         }) {
        SourceState s;
        EXPECT_FALSE(kv::registry_source_from_text(bad, s)) << bad;
    }
}

TEST(RegistryFormat, Paths) {
    // The two directory levels are the first two digit pairs of the id padded to ten digits, as
    // 0305419896 gives 03/05, and a trailing slash on the root is not doubled.
    EXPECT_EQ(kv::registry_path("/tmp/reg", 1234), "/tmp/reg/00/00/1234.json");
    EXPECT_EQ(kv::registry_path("/tmp/reg/", 1234), "/tmp/reg/00/00/1234.json");
    EXPECT_EQ(kv::registry_path("r", 0), "r/00/00/0.json");
    EXPECT_EQ(kv::registry_path("r", 7), "r/00/00/7.json");
    EXPECT_EQ(kv::registry_path("r", 305419896), "r/03/05/305419896.json");
    EXPECT_EQ(kv::registry_path("r", 4294967295u), "r/42/94/4294967295.json");
}

}  // namespace

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "flows/render.h"
#include "support/json_tree.h"

namespace {

std::string rendered(std::string_view text) {
    std::string out;
    EXPECT_TRUE(kv::json::write_compact(kv::render_tree(text), out));
    return out;
}

TEST(RenderFact, WorkedExample) {
    EXPECT_EQ(rendered("7.ok.AYvP5Wh7|t>ok.C:TVK|h>warn:-1|&u4pruyd|#YS9i@aGk"),
              R"({"geohash":"u4pruyd","id":"7","msg":"hi","s":"ok","s1_id":"t","s1_s":"ok","s1_u":"C",)"
              R"("s1_v":21.5,"s2_id":"h","s2_s":"warn","s2_u":"","s2_v":-0.0001,"t_raw":1700000000123,)"
              R"("url":"https://a/b"})");
}

TEST(RenderFact, FormCases) {
    const struct {
        const char* text;
        const char* json;
    } cases[] = {
        {"", "{}"},
        {"|||", "{}"},
        {"@aGk", "{}"},
        {"node", "{}"},
        {"node.", R"({"id":"node","s":""})"},
        {"a.b.c.d", R"({"id":"a","s":"b"})"},
        {"a.b.AYvP5Wh7", R"({"id":"a","s":"b","t_raw":1700000000123})"},
        {"a.b.AYvP5Wh7.zz", R"({"id":"a","s":"b","t_raw":1700000000123})"},
        {"a.b.AYvP5Wh7A", R"({"id":"a","s":"b"})"},
        {"a.b.AYvP5Wh7AAAA", R"({"id":"a","s":"b"})"},
        {"a.b.AYvP", R"({"id":"a","s":"b"})"},
        {"|a.b||x>1:2|", R"({"id":"a","s":"b","s1_id":"x","s1_s":"1","s1_u":"","s1_v":0.0002})"},
        {"h|x>a.b.c:1", R"({"s1_id":"x","s1_s":"a","s1_u":"b.c","s1_v":0.0001})"},
        {"h|x>a:b:c", R"({"s1_id":"x","s1_s":"a:b","s1_u":"","s1_v":0.0012})"},
        {"h|x>a.b:c:1", R"({"s1_id":"x","s1_s":"a","s1_u":"b:c","s1_v":0.0001})"},
        {"h|x>a>b:1", R"({"s1_id":"x","s1_s":"a>b","s1_u":"","s1_v":0.0001})"},
        {"h|>:", R"({"s1_id":"","s1_s":"","s1_u":"","s1_v":0.0})"},
        {"h|a>b:1|junk|c>d:2|a>noColon", R"({"s1_id":"a","s1_s":"b","s1_u":"","s1_v":0.0001,)"
                                         R"("s2_id":"c","s2_s":"d","s2_u":"","s2_v":0.0002})"},
        {"h|#", R"({"url":"https://"})"},
        {"h|#YS9i|#a+b=", R"({"url":"https://a/b"})"},
        {"h|#/w", "{}"},
        {"h|&", R"({"geohash":""})"},
        {"h|&a|&b", R"({"geohash":"b"})"},
        {"h.x@", R"({"id":"h","msg":"","s":"x"})"},
        {"h.x@aGk@ignored", R"({"id":"h","msg":"hi","s":"x"})"},
        {"h.x@!!", R"({"id":"h","s":"x"})"},
        {"h.x@aGk=", R"({"id":"h","s":"x"})"},
        {"h.x@_w", R"({"id":"h","s":"x"})"},  // decodes to 0xFF: not UTF-8
        {"h.x|y>\xC3\xA9:1", "{\"id\":\"h\",\"s\":\"x\",\"s1_id\":\"y\",\"s1_s\":\"\xC3\xA9\",\"s1_u\":\"\",\"s1_v\":0.0001}"},
    };
    for (const auto& c : cases) EXPECT_EQ(rendered(c.text), c.json) << c.text;
}

// A message that ends the text comes back from HEART and DIFF packets with
// the template's "|" after it; it must still render.
TEST(RenderFact, MessageKeepsThroughTemplateBar) {
    EXPECT_EQ(rendered("h.x|a>b:1|@aGk|"),
              R"({"id":"h","msg":"hi","s":"x","s1_id":"a","s1_s":"b","s1_u":"","s1_v":0.0001})");
    EXPECT_EQ(rendered("h.x@aGk||"), R"({"id":"h","msg":"hi","s":"x"})");
    EXPECT_EQ(rendered("h.x@|"), R"({"id":"h","msg":"","s":"x"})");
    EXPECT_EQ(rendered("h.x@a|Gk"), R"({"id":"h","s":"x"})");
}

// A value reads as its Base62 fixed-point number, or 0 when it is no
// well-formed number that fits; the checked read also says whether the text
// holds only digits and signs, wherever the first other byte stands (before
// the number breaks, after a stray sign, after an overflow).
TEST(RenderFact, ValueText) {
    const struct {
        const char* text;
        double v;
        bool digits_and_signs;
    } cases[] = {
        {"0", 0.0, true},      {"-0", 0.0, true},       {"Z", 0.0061, true},  {"1", 0.0001, true},
        {"-", 0.0, true},      {"", 0.0, true},         {"+1", 0.0, false},   {"--1", 0.0, true},
        {"1.5", 0.0, false},   {" 1", 0.0, false},      {"TVK", 21.5, true},  {"-TVK", -21.5, true},
        {"1-2", 0.0, true},    {"1-:", 0.0, false},     {"TVK|", 0.0, false}, {"ZZZZZZZZZZZ", 0.0, true},
        {"aZl8N0y58M7", 9223372036854775807.0 / 10000.0, true},  // 2^63 - 1
        {"-aZl8N0y58M7", -9223372036854775807.0 / 10000.0, true},
        {"aZl8N0y58M8", 0.0, true},                   // 2^63
        {"aZl8N0y58M8>", 0.0, false},
        {"ZZZZZZZZZZZZZZ-", 0.0, true},
        {"ZZZZZZZZZZZZZZ@", 0.0, false},
        {"ZZZZZZZZZZ", 839299365868340223.0 / 10000.0, true},  // 62^10 - 1: the most ten digits hold
        {"-ZZZZZZZZZZ", -839299365868340223.0 / 10000.0, true},
        {"1\xFF", 0.0, false},  {"\xC3\xA9", 0.0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kv::fact_value(c.text), c.v) << c.text;
        int64_t m = 1;
        EXPECT_EQ(kv::fact_fixed_checked(c.text, m), c.digits_and_signs) << c.text;
        EXPECT_EQ(m, kv::fact_fixed(c.text)) << c.text;
    }
}

// The inline reading of a value (short texts, two digits at a time) and the
// general one agree on every kind of short text: digits, signs and other
// bytes anywhere, lengths on both sides of ten digits.
TEST(RenderFact, InlineValueReadingAsTheGeneral) {
    const std::string_view bytes("0aZz9-:.|\xC3", 10);
    std::mt19937 rng(7);
    for (int i = 0; i < 100000; ++i) {
        std::string text(rng() % 14, '0');
        for (char& c : text) c = bytes[rng() % (i % 3 ? 5 : bytes.size())];
        if (i % 4 == 0) text.insert(0, "-");
        int64_t fast = 1, general = 2;
        ASSERT_EQ(kv::fact_fixed_checked(text, fast), kv::fact_fixed_checked_general(text, general)) << text;
        ASSERT_EQ(fast, general) << text;
    }
}

TEST(RenderFact, ReadingNumbersSortAsBytes) {
    std::string text = "h.x";
    for (int i = 1; i <= 12; ++i) text += "|r" + std::to_string(i) + ">s:1";
    const auto obj = kv::render_tree(text);
    ASSERT_EQ(obj.members.size(), 2u + 48u);
    EXPECT_EQ(obj.members[2].key, "s10_id");
    EXPECT_EQ(obj.members[14].key, "s1_id");
    EXPECT_EQ(obj.find("s12_id")->text, "r12");
}

}  // namespace

/*
 * Tests the strict JSON reader for decompress and run requests, and the JSON writers. Requests
 * arrive either as an object with named keys or as a positional array. Known keys must appear once
 * and hold the right type, while unknown keys are skipped after a syntax check. On the writer
 * side, escaping, number text, fixed-point and integer shortcuts are checked against general
 * formatting. The tests also cover the Value tree's sorted compact output and the streaming Writer
 * in compact and indented styles.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "flows/requests.h"
#include "json/json_writer.h"
#include "support/json_tree.h"

namespace {

using kv::FusionDecompressReq;
using kv::FusionRunReq;
namespace json = kv::json;

struct Accepted {
    std::string in;
    uint64_t ctx_id;
    std::string packet_b64;
    const char* root;  // null: absent
};

TEST(JsonReader, AcceptedDecompressRequests) {
    const Accepted cases[] = {
        {R"({"packet_b64":"AA=="})", 0, "AA==", nullptr},
        {R"({"packet_b64":"AA==","x":[1,{"y":null}]})", 0, "AA==", nullptr},
        {R"({"\u0063tx_id":5,"packet_b64":"AA=="})", 5, "AA==", nullptr},
        {R"({"CTX_ID":5,"packet_b64":"AA=="})", 0, "AA==", nullptr},
        {R"({"ctx_id":18446744073709551615,"packet_b64":"AA=="})", UINT64_MAX, "AA==", nullptr},
        {R"({"ctx_id":0,"packet_b64":"AA==","registry_root":null})", 0, "AA==", nullptr},
        {R"({"packet_b64":"AA==","registry_root":"/tmp/r"})", 0, "AA==", "/tmp/r"},
        {"[7,\"AA==\"]", 7, "AA==", nullptr},
        {"[7,\"AA==\",\"r\"]", 7, "AA==", "r"},
        {"[7,\"AA==\",null]", 7, "AA==", nullptr},
        {" \t\r\n{ \"packet_b64\" : \"AA==\" } \n \r\t", 0, "AA==", nullptr},
        // Every escape, a surrogate pair, and raw UTF-8 around them.
        {R"({"packet_b64":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00é\u0000"})", 0,
         std::string("\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9") + std::string(1, '\0'), nullptr},
        // Unknown keys: may repeat; their strings are checked for escapes and
        // control bytes only; any well-formed value is skipped.
        {R"({"x":1,"x":2,"packet_b64":"A"})", 0, "A", nullptr},
        {"{\"x\":\"\xFF\\ud800\",\"packet_b64\":\"A\"}", 0, "A", nullptr},
        {R"({"x":[-0.5e+3,1E2,true,false,null,{},[],""],"packet_b64":"A"})", 0, "A", nullptr},
    };
    for (const auto& c : cases) {
        FusionDecompressReq req;
        ASSERT_TRUE(kv::read_fusion_decompress_req(c.in, req)) << c.in;
        EXPECT_EQ(req.ctx_id, c.ctx_id) << c.in;
        EXPECT_EQ(req.packet_b64, c.packet_b64) << c.in;
        EXPECT_EQ(req.registry_root.has_value(), c.root != nullptr) << c.in;
        // Dereferences only when both sides hold a root, so a has_value mismatch is reported
        // without touching an empty optional.
        if (c.root && req.registry_root) {
            EXPECT_EQ(*req.registry_root, c.root) << c.in;
        }
    }
}

// Among the rejections: duplicate known keys, even null then string. Also trailing commas or text,
// a BOM, raw tabs, single quotes and comments. ctx_id must be a plain unsigned integer with no
// fraction, exponent, sign, leading zero or value above 2^64-1. Known strings also reject lone
// surrogates, truncated UTF-8 and UTF-8-encoded surrogates. The array form is rejected when it is
// too short, too long or holds a wrongly typed element.
TEST(JsonReader, RejectedDecompressRequests) {
    const std::string cases[] = {
        "",
        "   ",
        "null",
        R"("packet_b64")",
        "{}",
        R"({"ctx_id":1,"ctx_id":2,"packet_b64":"AA=="})",
        R"({"packet_b64":"AA==","packet_b64":"AA=="})",
        R"({"packet_b64":"AA==","registry_root":null,"registry_root":"x"})",
        R"({"packet_b64":"AA==","x":nul})",
        R"({"packet_b64":"AA==",})",
        R"({"packet_b64":"AA=="}x)",
        R"({"packet_b64":"AA=="}})",
        "\xEF\xBB\xBF{\"packet_b64\":\"AA==\"}",
        "{\"packet_b64\":\"A\tA\"}",
        "{'packet_b64':'AA=='}",
        R"({"packet_b64":"AA==" /* c */})",
        R"({"ctx_id":5.0,"packet_b64":"AA=="})",
        R"({"ctx_id":1e3,"packet_b64":"AA=="})",
        R"({"ctx_id":-1,"packet_b64":"AA=="})",
        R"({"ctx_id":-0,"packet_b64":"AA=="})",
        R"({"ctx_id":"5","packet_b64":"AA=="})",
        R"({"ctx_id":null,"packet_b64":"AA=="})",
        R"({"ctx_id":true,"packet_b64":"AA=="})",
        R"({"ctx_id":18446744073709551616,"packet_b64":"AA=="})",
        R"({"ctx_id":01,"packet_b64":"AA=="})",
        R"({"ctx_id":+1,"packet_b64":"AA=="})",
        R"({"packet_b64":null})",
        R"({"packet_b64":5})",
        R"({"packet_b64":"AA==","registry_root":5})",
        "[7,\"AA==\",null,1]",
        "[\"1\",\"AA==\"]",
        "[7]",
        "[]",
        "[7,]",
        "[,]",
        R"({"packet_b64":"\ud800"})",
        R"({"packet_b64":"\ud800\u0041"})",
        R"({"packet_b64":"\udc00"})",
        R"({"packet_b64":"\x41"})",
        R"({"packet_b64":"\u12"})",
        "{\"packet_b64\":\"\xC3\"}",
        "{\"packet_b64\":\"\xED\xA0\x80\"}",
        R"({"packet_b64":"AA==)",
        R"({"packet_b64":"AA==","x":"\q"})",
        R"({"packet_b64":"AA==","x":01})",
        R"({"packet_b64":"AA==","x":1.})",
        R"({"packet_b64":"AA==","x":.5})",
        R"({"packet_b64":"AA==","x":1e})",
        R"({"packet_b64":"AA==","x":[1,]})",
        R"({"packet_b64":"AA==","x":{"a"}})",
        R"({"packet_b64":"AA==","x":{1:2}})",
        R"({"packet_b64":"AA==" "x":1})",
        R"({"packet_b64":"AA==","x":tru})",
    };
    for (const auto& c : cases) {
        FusionDecompressReq req;
        EXPECT_FALSE(kv::read_fusion_decompress_req(c, req)) << c;
    }
}

// Nesting is limited to 128 containers, the request object included; far
// deeper input is rejected instead of exhausting the stack.
TEST(JsonReader, NestingDepthIsBounded) {
    auto nested = [](size_t depth) {
        return R"({"packet_b64":"AA==","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    FusionDecompressReq a, b, c;
    // 127 arrays plus the request object make 128 containers, which is the limit; one more array
    // makes 129 and fails.
    EXPECT_TRUE(kv::read_fusion_decompress_req(nested(127), a));
    EXPECT_FALSE(kv::read_fusion_decompress_req(nested(128), b));
    EXPECT_FALSE(kv::read_fusion_decompress_req(std::string(1000000, '['), c));
    std::string objects = R"({"packet_b64":"AA==","x":)";
    // Each step opens an object through key "k". The closing run has 200001 braces, 200000 inner
    // and one outer, so the text is balanced and fails only on depth.
    for (int i = 0; i < 200000; ++i) objects += R"({"k":)";
    objects += "1" + std::string(200001, '}');
    FusionDecompressReq d;
    EXPECT_FALSE(kv::read_fusion_decompress_req(objects, d));
}

// Array form [ctx_id, raw_input] leaves strategy empty and src_aid and registry_root absent.
// src_aid fits in 32 bits, up to 4294967295.
TEST(JsonReader, RunRequestFields) {
    {
        FusionRunReq r;
        ASSERT_TRUE(kv::read_fusion_run_req("[0,\"7;n.AAAAAAAA|t>OK:1|\"]", r));
        EXPECT_EQ(r.raw_input, "7;n.AAAAAAAA|t>OK:1|");
        EXPECT_EQ(r.strategy, "");
        EXPECT_FALSE(r.src_aid);
        EXPECT_FALSE(r.registry_root);
    }
    {
        FusionRunReq r;
        ASSERT_TRUE(kv::read_fusion_run_req(
            R"({"src_aid":4294967295,"strategy":"full","raw_input":"x","registry_root":"r","ctx_id":3})", r));
        EXPECT_EQ(r.ctx_id, 3u);
        EXPECT_EQ(*r.src_aid, 4294967295u);
        EXPECT_EQ(r.strategy, "full");
        EXPECT_EQ(*r.registry_root, "r");
    }
    {
        FusionRunReq r;
        ASSERT_TRUE(kv::read_fusion_run_req(R"({"raw_input":"x","src_aid":null})", r));
        EXPECT_FALSE(r.src_aid);
    }
    for (const char* bad : {
             R"({})",
             R"({"raw_input":null})",
             R"({"raw_input":"x","src_aid":-1})",
             R"({"raw_input":"x","src_aid":4294967296})",
             R"({"raw_input":"x","src_aid":"9"})",
             R"({"raw_input":"x","strategy":null})",
             R"({"raw_input":"x","raw_input":"x"})",
             R"([0,"x","",null,null,1])",
         }) {
        FusionRunReq r;
        EXPECT_FALSE(kv::read_fusion_run_req(bad, r)) << bad;
    }
}

// Wraps append_escaped so the results can be compared as strings, quotes included.
std::string escaped(std::string_view s) {
    std::string out;
    json::append_escaped(out, s);
    return out;
}

TEST(JsonWriter, StringEscaping) {
    EXPECT_EQ(escaped(std::string_view("\x01\x1f\"\\/\x7f", 6)), R"("\u0001\u001f\"\\/)" "\x7f\"");
    EXPECT_EQ(escaped(std::string_view("\b\t\n\f\r\0", 6)), R"("\b\t\n\f\r\u0000")");
    EXPECT_EQ(escaped("h\xC3\xA9llo"), "\"h\xC3\xA9llo\"");
    EXPECT_EQ(escaped(""), "\"\"");
}

// Whole values keep ".0" up to 1e15, and 1e16 switches to an exponent. 0.00001 stays in fixed
// form, while 0.000001 becomes "1e-6". -0.0 keeps its sign, and NaN and both infinities become
// null.
TEST(JsonWriter, NumberText) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {21.5, "21.5"},
        {3.0, "3.0"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.2345678901234568e+17, "1.2345678901234568e+17"},
        {0.00001, "0.00001"},
        {0.0012, "0.0012"},
        {0.000001, "1e-6"},
        {5e-324, "5e-324"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-21.5, "-21.5"},
        {-0.0001, "-0.0001"},
        {0.1, "0.1"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_double(out, c.v);
        EXPECT_EQ(out, c.text);
    }
    std::string out;
    json::append_uint(out, 1700000000123);
    json::append_int(out, -5);
    // append_uint and append_int append digits only, with no separator, so the two calls run
    // together.
    EXPECT_EQ(out, "1700000000123-5");
}

// The fixed-point and integer writers take shortcuts by size: each must
// give the general text (write_double's for m / 10^4, std::to_chars' digits)
// at every boundary of digit counts and trailing zeros, and write nothing
// past the room it asks for.
TEST(JsonWriter, FixedPointAndIntegersAsTheGeneralText) {
    std::vector<int64_t> fixed;
    std::vector<uint64_t> whole;
    for (int64_t m = -30000; m <= 30000; ++m) fixed.push_back(m);
    // For each power of ten, takes neighbours and multiples so that every digit-count boundary is
    // hit. Negatives are added where the value fits int64. After p = 10^19, p exceeds max/10, so
    // the loop stops before p itself would overflow.
    for (uint64_t p = 1;; p *= 10) {
        for (uint64_t q : {p - 1, p, p + 1, 7 * p, 99 * p + 1, 12345 * p}) {
            whole.push_back(q);
            if (q <= uint64_t(std::numeric_limits<int64_t>::max())) {
                fixed.push_back(int64_t(q));
                fixed.push_back(-int64_t(q));
            }
        }
        if (p > std::numeric_limits<uint64_t>::max() / 10) break;
    }
    std::mt19937_64 rng(2026);
    for (int i = 0; i < 20000; ++i) {
        // Shifting by a random amount spreads the values across all bit lengths. The signed copy
        // drops one bit so that it fits int64.
        const uint64_t r = rng() >> (rng() % 64);
        whole.push_back(r);
        fixed.push_back(int64_t(r >> 1) * (i % 2 ? -1 : 1));
    }
    whole.push_back(std::numeric_limits<uint64_t>::max());
    fixed.push_back(std::numeric_limits<int64_t>::max());
    fixed.push_back(std::numeric_limits<int64_t>::min());

    for (const int64_t m : fixed) {
        char got[json::kDoubleRoom], want[json::kDoubleRoom];
        // Example: 21500 must give the same text as write_double(2.15), that is "2.15".
        const char* end = json::write_fixed4(got, m);
        const char* want_end = json::write_double(want, double(m) / 10000.0);
        ASSERT_EQ(std::string_view(got, size_t(end - got)), std::string_view(want, size_t(want_end - want))) << m;
    }
    for (const uint64_t v : whole) {
        char got[40], want[24];
        std::memset(got, 'x', sizeof got);
        const char* end = json::write_uint(got, v);
        const char* want_end = std::to_chars(want, want + sizeof want, v).ptr;
        ASSERT_EQ(std::string_view(got, size_t(end - got)), std::string_view(want, size_t(want_end - want))) << v;
        EXPECT_EQ(std::string(got + 20, 20), std::string(20, 'x')) << v;
    }
}

// Setting "b" a second time replaces its value rather than adding a key. Keys come out in byte
// order: "B" (0x42), "_" (0x5F), "a", "b", then "\xC3\xA9".
TEST(JsonWriter, CompactObjectsSortByBytesAndReplace) {
    auto obj = json::Value::object();
    obj.set("b", json::Value::uint(1));
    obj.set("a", json::Value::boolean(true));
    obj.set("B", json::Value::null());
    obj.set("b", json::Value::string("x"));
    auto arr = json::Value::array();
    arr.items.push_back(json::Value::number(1.0));
    arr.items.push_back(json::Value::integer(-2));
    arr.items.push_back(json::Value::object());
    arr.items.push_back(json::Value::array());
    obj.set("\xC3\xA9", std::move(arr));
    obj.set("_", json::Value::boolean(false));
    std::string out;
    ASSERT_TRUE(json::write_compact(obj, out));
    EXPECT_EQ(out, "{\"B\":null,\"_\":false,\"a\":true,\"b\":\"x\",\"\xC3\xA9\":[1.0,-2,{},[]]}");
}

// One sequence of calls in both styles: containers nested and empty, and
// every kind of scalar; raw text goes in as it is.
TEST(JsonWriter, CompactAndIndentedLayout) {
    const struct {
        json::Style style;
        const char* text;
    } cases[] = {
        {json::Style::kCompact, "{\"a\":\"x\",\"e\":{},\"l\":[\"1\",7,-2,0.5,2.15,true,null,{\"k\": false}],\"m\":[]}"},
        {json::Style::kIndented,
         "{\n  \"a\": \"x\",\n  \"e\": {},\n  \"l\": [\n    \"1\",\n    7,\n    -2,\n    0.5,\n    2.15,\n"
         "    true,\n    null,\n    {\"k\": false}\n  ],\n  \"m\": []\n}"},
    };
    // Both styles write empty containers as {} and []. Indented output puts each member on its own
    // line, two spaces per level. raw text is copied verbatim, its inner space included even in
    // compact mode. fixed4(21500) prints 2.15.
    for (const auto& c : cases) {
        std::string out;
        json::Writer w(out, c.style);
        w.begin_object();
        w.key("a");
        w.string("x");
        w.key("e");
        w.begin_object();
        w.end_object();
        w.key("l");
        w.begin_array();
        w.string("1");
        w.uint(7);
        w.integer(-2);
        w.number(0.5);
        w.fixed4(21500);
        w.boolean(true);
        w.null();
        w.raw("{\"k\": false}");
        w.end_array();
        w.key("m");
        w.begin_array();
        w.end_array();
        w.end_object();
        EXPECT_EQ(out, c.text);
    }
}

}  // namespace

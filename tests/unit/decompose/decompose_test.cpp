#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decompose/decompose.h"
#include "decompose/scratch_arena.h"
#include "korvantessel_tamrel.h"
#include "util/workspace.h"

namespace {

using Strings = std::vector<std::string>;

struct Split {
    bool ok = false;
    std::string tmpl, ts;
    Strings values;
};

Split split(std::string_view text) {
    Split s;
    std::string tmpl = "left over from an earlier call";
    kv::Decomposition d;
    s.ok = kv::decompose(text, tmpl, d);
    if (!s.ok) return s;
    s.tmpl = tmpl;
    s.ts = std::string(d.ts);
    for (auto v : d.values) s.values.emplace_back(v);
    return s;
}

// '^' in expected templates stands for the value slot byte.
std::string slots(std::string t) {
    for (char& c : t)
        if (c == '^') c = kv::kSlot;
    return t;
}

TEST(Decompose, WorkedExample) {
    const Split s = split("gw7;node.812|temp>OK:21.5|hum>OK:40||status");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.tmpl, slots("node.{TS}|temp>^:^|hum>^:^|status|"));
    EXPECT_EQ(s.ts, "812");
    EXPECT_EQ(s.values, (Strings{"OK", "21.5", "OK", "40"}));
}

TEST(Decompose, GrammarCases) {
    struct Case {
        const char* in;
        bool ok;
        const char* tmpl;
        const char* ts;
        Strings values;
    };
    const Case cases[] = {
        {"x.1", false, "", "", {}},
        {"x|a>b:c", false, "", "", {}},
        {"x|a.b|c", false, "", "", {}},          // the "." after the first "|" does not count
        {"x.1|a>b:c;d", false, "", "", {}},      // a late ";" still ends the prefix
        {"x.5|", true, "x.{TS}|", "5", {}},
        {".|", true, ".{TS}|", "", {}},
        {"a.b.|", true, "a.b.{TS}|", "", {}},
        {"a;b;x.1|y", true, "b;x.{TS}|y|", "1", {}},
        {"x.1|a>b:", true, "x.{TS}|a>^:^|", "1", {"b", ""}},
        {"x.1|>:", true, "x.{TS}|>^:^|", "1", {"", ""}},
        {"x.1|a:b>c", true, "x.{TS}|a:b>c|", "1", {}},
        {"x.1|a>b>c:d:e", true, "x.{TS}|a>^:^|", "1", {"b>c:d", "e"}},
        {"x.1||y||", true, "x.{TS}|y|", "1", {}},
        {"dev1.U.AYvP5WgA|t1>U.C:yG|", true, "dev1.U.{TS}|t1>^:^|", "AYvP5WgA", {"U.C", "yG"}},
        {"x.1|a>\x01:2|b\x01", true, "x.{TS}|a>^:^|b^|", "1", {"\x01", "2"}},  // 0x01 copied verbatim
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const Split s = split(c.in);
        ASSERT_EQ(s.ok, c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(s.tmpl, slots(c.tmpl));
        EXPECT_EQ(s.ts, c.ts);
        EXPECT_EQ(s.values, c.values);
    }
}

TEST(Decompose, ManyValuesPastInlineCapacity) {
    std::string in = "n.7|";
    std::string tmpl = "n.{TS}|";
    Strings want;
    for (char i = '0'; i <= '8'; ++i) {
        const std::string name{'s', i}, first{'a', i}, second{i, i, i};
        in += name + ">" + first + ":" + second + "|";
        tmpl += name + slots(">^:^|");
        want.push_back(first);
        want.push_back(second);
    }
    const Split s = split(in);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.tmpl, tmpl);
    EXPECT_EQ(s.values, want);
}

// Templates longer than one arena chunk, and many plain segments whose
// template outgrows the input, still come out whole; a small input after a
// large one reuses the grown arena.
TEST(Decompose, LargeInputsGrowTheArena) {
    std::string in = "node.1|", tmpl = "node.{TS}|";
    for (int i = 0; i < 5000; ++i) {
        in += ">:|";
        tmpl += slots(">^:^|");
    }
    for (int i = 0; i < 3000; ++i) {
        in += "p|";
        tmpl += "p|";
    }
    Split s = split(in);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.tmpl, tmpl);
    EXPECT_EQ(s.values.size(), 10000u);

    s = split("gw7;node.812|temp>OK:21.5");
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.tmpl, slots("node.{TS}|temp>^:^|"));
}

// Each thread has its own arena: parallel decompositions do not disturb
// each other.
TEST(Decompose, ThreadsDoNotShareScratch) {
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &bad] {
            const std::string name(size_t(10 + t * 300), char('a' + t));
            const std::string in = name + ".9|" + name + ">" + name + ":x|";
            const std::string want = name + ".{TS}|" + name + slots(">^:^|");
            for (int i = 0; i < 300; ++i) {
                const Split s = split(in);
                if (!s.ok || s.tmpl != want || s.values != Strings{name, "x"}) ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

std::vector<uint8_t> blob_of(std::string_view raw) {
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
    const int32_t need = kv_auto_decompose_input(p, raw.size(), nullptr, 0);
    if (need >= 0) return {};
    std::vector<uint8_t> out(size_t(-need), 0xEE);
    EXPECT_EQ(kv_auto_decompose_input(p, raw.size(), out.data(), out.size()), -need);
    return out;
}

TEST(DecomposeBlob, Layout) {
    const std::vector<uint8_t> small = {0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, '5',
                                        'x', '.', '{', 'T', 'S', '}', '|'};
    EXPECT_EQ(blob_of("x.5|"), small);

    // T, L, N, timestamp, template, then length-prefixed values (one empty).
    std::vector<uint8_t> want = {0, 0, 0, 2, 0, 0, 0, 13, 0, 0, 0, 2, '4', '2'};
    for (char c : slots("n.{TS}|a>^:^|")) want.push_back(uint8_t(c));
    want.insert(want.end(), {0, 0, 0, 3, 'O', 'K', '!', 0, 0, 0, 0});
    EXPECT_EQ(blob_of("n.42|a>OK!:"), want);
}

TEST(DecomposeBlob, SizeNegotiationAndFailures) {
    const std::string raw = "gw7;node.812|temp>OK:21.5|hum>OK:40||status";
    const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
    const int32_t need = kv_auto_decompose_input(p, raw.size(), nullptr, 0);
    ASSERT_LT(need, 0);
    std::vector<uint8_t> out(size_t(-need), 0xEE);
    EXPECT_EQ(kv_auto_decompose_input(p, raw.size(), out.data(), out.size() - 1), need);
    EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0xEE));  // a short buffer stays untouched
    EXPECT_EQ(kv_auto_decompose_input(p, raw.size(), out.data(), out.size()), -need);
    EXPECT_EQ(out[3], 3u);  // T = 3 ("812")

    uint8_t buf[64];
    const std::string bad_inputs[] = {"x.1", "x|a", "x.1|a>\xC0\xAF:b", "x.1|\xED\xA0\x80", "x.1|\xF4\x90\x80\x80",
                                      std::string("x.1|a>b:\xE2\x82", 10)};
    for (const std::string& b : bad_inputs) {
        SCOPED_TRACE(b);
        EXPECT_EQ(kv_auto_decompose_input(reinterpret_cast<const uint8_t*>(b.data()), b.size(), buf, sizeof buf), 0);
    }
    EXPECT_EQ(kv_auto_decompose_input(nullptr, 4, buf, sizeof buf), 0);
    EXPECT_EQ(kv_auto_decompose_input(p, 0, buf, sizeof buf), 0);
}

// The blob may go to a buffer that overlaps the reading, in whole or in part.
TEST(DecomposeBlob, OutputOverlappingTheInput) {
    const std::string raw = "gw7;node.812|temp>OK:21.5|hum>OK:40||status";
    const std::vector<uint8_t> want = blob_of(raw);
    ASSERT_FALSE(want.empty());
    for (size_t shift : {0, 1, 9, 40}) {
        for (const bool out_first : {true, false}) {
            SCOPED_TRACE(testing::Message() << shift << " " << out_first);
            std::vector<uint8_t> buf(want.size() + raw.size() + shift);
            uint8_t* const in = buf.data() + (out_first ? shift : 0);
            uint8_t* const out = buf.data() + (out_first ? 0 : shift);
            std::memcpy(in, raw.data(), raw.size());
            ASSERT_EQ(kv_auto_decompose_input(in, raw.size(), out, want.size()), int32_t(want.size()));
            EXPECT_EQ(std::vector<uint8_t>(out, out + want.size()), want);
        }
    }
}

// The thread's arena grows for a huge reading and lets go of it once the
// reading is decomposed; ordinary readings keep their chunk for reuse.
// The arena that one huge reading grew is let go when the call ends; an
// ordinary call leaves its chunk for the next one.
TEST(DecomposeScratch, AHugeReadingLeavesNoHugeBufferBehind) {
    const std::string huge = "n.1|" + std::string(8 << 20, 'x') + "|a>b:c|";
    const auto* p = reinterpret_cast<const uint8_t*>(huge.data());
    EXPECT_LT(kv_auto_decompose_input(p, huge.size(), nullptr, 0), 0);
    EXPECT_LE(kv::thread_scratch_arena().capacity(), kv::kKeepBytes);
    const std::string small = "n.1|a>b:c|";
    EXPECT_LT(kv_auto_decompose_input(reinterpret_cast<const uint8_t*>(small.data()), small.size(), nullptr, 0), 0);
    EXPECT_GT(kv::thread_scratch_arena().capacity(), 0u);
}

}  // namespace

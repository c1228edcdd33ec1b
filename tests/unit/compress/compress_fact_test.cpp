#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "compress/compressor.h"
#include "compress/records.h"
#include "compress/unit_text.h"
#include "decompose/decompose.h"

namespace {

using kvtest::Fact;
using kvtest::Sensor;

std::shared_ptr<kv::FactCompressor> make(const std::string& cfg) {
    auto c = kv::compressor_from_config(kvtest::bytes(cfg), cfg.size());
    EXPECT_TRUE(c);
    return c;
}

// The text of a fact, or "<malformed>".
std::string compress(const kv::FactCompressor& c, const std::string& rec) {
    std::string out = "stale";
    return kv::compress_fact(c, kvtest::bytes(rec), rec.size(), out) ? out : "<malformed>";
}

// The segment text between "dev.OK.AAAAAAAA|s>OK." and the final "|" of a
// one-sensor fact.
std::string unit_and_value(const kv::FactCompressor& c, const std::string& unit, double value) {
    Fact f;
    f.sensors = {{"s", "OK", value, unit}};
    const std::string text = compress(c, kvtest::record(f));
    const std::string head = "dev.OK.AAAAAAAA|s>OK.";
    if (text.rfind(head, 0) != 0 || text.back() != '|') return "<bad shape: " + text + ">";
    return text.substr(head.size(), text.size() - head.size() - 1);
}

TEST(CompressFact, WorkedExample) {
    auto c = make(kvtest::example_config());
    EXPECT_EQ(compress(*c, kvtest::record(kvtest::example_fact())), kvtest::kExampleText);
}

TEST(CompressFact, UnitTexts) {
    auto plain = make(kvtest::config_blob(2, 0, {}, {}));
    auto coded = make(kvtest::config_blob(2, 0, {{"cel", "C"}, {"kg", "K"}, {"dam", "D"}}, {}));
    const struct {
        const char* unit;
        const char* want;
        bool coded;
    } cases[] = {
        {"", "Z", false},
        {"unknown", "Z", false},
        {"Unknown", "Unknown", false},
        {" unknown ", "unknown", false},        // "unknown" is matched before trimming
        {" Cel ", "C", true},
        {"CEL", "C", true},
        {"\xE2\x80\x83" "Cel\xC2\xA0", "C", true},  // Unicode spaces are trimmed too
        {"Kelvin", "Kelvin", true},
        {"W/m2", "W/m2", false},
        {"a//b", "a//b", false},
        {"m/", "m/", false},
        {" / ", "/", false},
        {"12", "12", false},                    // empty stem, exponent 12
        {"10m", "1,dam", false},
        {"10m", "1,D", true},                   // the prefixed stem is what gets looked up
        {"2000000Hz", "2,MHz", false},
        {"3000000000B", "3,GB", false},
        {"1e3m", "1,km", false},
        {"25mm", "p,mm", false},                // 2.5 is not whole: no prefix
        {"1500W", "2q,daW", false},
        {"0.5kg", "O,kg", false},
        {"0.5kg", "O,K", true},
        {"2.5", "25", false},                   // stem "2." is the number 2
        {"1e3", "1,e3", false},                 // the exponent digits are not part of the stem
        {"info", "0,o", false},                 // "inf", infinite, written 0
        {"INFINITYx", "0,x", false},
        {"-Infinity", "0", false},
        {"nanx", "0,x", false},
        {"+5kg", "5,kg", false},
        {"-2000m", "-wg,m", false},             // negatives never take a prefix
        {"-0.5m", "-O,m", false},
        {".5m", "O,m", false},
        {"1.m", "1,m", false},
        {"5e", "5,e", false},
        {"5e+x", "5,e+x", false},
        {"1e400W", "0,W", false},               // overflows to infinity
        {"1e-400W", "0,W", false},              // underflows to zero, scaled
        {"+-3m", "+-3m", false},
        {".m", ".m", false},
        {"km2", "km2", false},
        {"2.25s", "3D,s", false},               // 225 scaled
        {"1000.0000000000001k", "1,kk", false}, // within 1e-12 of whole
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.unit);
        EXPECT_EQ(unit_and_value(t.coded ? *coded : *plain, t.unit, 0), std::string(t.want) + ":0");
    }
}

// The stem after a number keeps at most 68 bytes, prefix included, and is
// never cut inside a character.
TEST(CompressFact, UnitStemLimit) {
    auto c = make(kvtest::config_blob(2, 0, {}, {}));
    const std::string long_stem(80, 'x');
    EXPECT_EQ(unit_and_value(*c, "5" + long_stem, 0), "5," + std::string(68, 'x') + ":0");
    EXPECT_EQ(unit_and_value(*c, "10" + long_stem, 0), "1,da" + std::string(66, 'x') + ":0");
    EXPECT_EQ(unit_and_value(*c, "5" + long_stem + "2", 0), "5," + std::string(68, 'x') + "2:0");
    // 67 ASCII bytes then a two-byte character that would straddle the limit.
    const std::string straddle = std::string(67, 'y') + "\xC3\xA9z";
    EXPECT_EQ(unit_and_value(*c, "5" + straddle, 0), "5," + std::string(67, 'y') + ":0");
    EXPECT_EQ(unit_and_value(*c, "5" + std::string(66, 'y') + "\xC3\xA9z", 0),
              "5," + std::string(66, 'y') + "\xC3\xA9:0");
}

// Unit texts and status codes are remembered per thread between facts; what
// one compressor derived must never reach another one, nor outlive a change
// of a hand-built compressor's tables.
TEST(CompressFact, RepeatedTextsStayWithTheirCompressor) {
    const std::string long_unit = "averyveryverylongunitname";  // longer than any remembered key
    Fact f;
    f.status = "ok";
    f.sensors = {{"t", "ok", 1.5, "Cel"}, {"m", "ok", 0.0, "0.5kg"}, {"l", "ok", 2.0, long_unit},
                 {"x", "ok", 0.0, "mmmmmmmmmmmmmmmmmmmmmmmmmmmm"}};
    const std::string rec = kvtest::record(f);
    const std::string xs(28, 'm');
    const std::string want_a =
        "dev.U.AAAAAAAA|t>U.C:2q|m>U.O,kg:0|l>U." + long_unit + ":3e|x>U." + xs + ":0|";
    const std::string want_b =
        "dev.Y.AAAAAAAA|t>Y.K:2|m>Y.0,kg:0|l>Y." + long_unit + ":2|x>Y.M:0|";
    {
        auto a = make(kvtest::config_blob(2, 0, {{"cel", "C"}}, {{"ok", "U"}}));
        auto b = make(kvtest::config_blob(0, 0, {{"cel", "K"}, {xs, "M"}}, {{"ok", "Y"}}));
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            EXPECT_EQ(compress(*a, rec), want_a);
            EXPECT_EQ(compress(*b, rec), want_b);
        }
    }
    // A compressor created after the others were freed starts clean, even if
    // it lands at the same address.
    auto c = make(kvtest::config_blob(2, 0, {{"cel", "Q"}}, {}));
    EXPECT_EQ(compress(*c, rec), "dev.ok.AAAAAAAA|t>ok.Q:2q|m>ok.O,kg:0|l>ok." + long_unit + ":3e|x>ok." + xs + ":0|");

    kv::FactCompressor hand;  // no serial number: nothing remembered
    hand.scale = 100;
    hand.unit_map.emplace("cel", "C");
    const std::string one = kvtest::record(Fact{"d", "s", 0, {{"t", "ok", 0, "Cel"}}, {}, {}, {}});
    EXPECT_EQ(compress(hand, one), "d.s.AAAAAAAA|t>ok.C:0|");
    hand.unit_map["cel"] = "K";
    EXPECT_EQ(compress(hand, one), "d.s.AAAAAAAA|t>ok.K:0|");
}

TEST(NumberPrefix, LongestNumberInOneScan) {
    const struct {
        const char* text;
        size_t len;
    } cases[] = {
        {"", 0},      {"x", 0},       {"+", 0},        {"-", 0},         {".", 0},        {"+.", 0},
        {"e5", 0},    {"5", 1},       {"5.", 2},       {".5", 2},        {"-.5e", 3},     {"12.75e-3x", 8},
        {"1e", 1},    {"1e+", 1},     {"1E7", 3},      {"1.5.5", 3},     {"inf", 3},      {"InFiNiTy", 8},
        {"infinit", 3}, {"infx", 3},  {"in", 0},       {"-NaN", 4},      {"nan(1)", 3},   {"na", 0},
        {"+-1", 0},   {"0x10", 1},    {"1_000", 1},    {"１", 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(kv::number_prefix_length(t.text), t.len);
    }
}

TEST(NumberPrefix, NearestBinary64) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"+1.5", 1.5},
        {"-0", -0.0},
        {"0.1", 0.1},
        {"5.", 5.0},
        {".25e1", 2.5},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"4.9e-324", 4.9e-324},
        {"9007199254740993", 9007199254740992.0},  // halfway: ties to even
        {"1.7976931348623157e308", 1.7976931348623157e308},
        {"1e309", inf},
        {"-1e99999999999999999999", -inf},
        {"1e-400", 0.0},
        {"-0.000001e-999", -0.0},
        {"Infinity", inf},
        {"-inf", -inf},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.text);
        const double v = kv::number_value(t.text);
        EXPECT_EQ(v, t.value);
        EXPECT_EQ(std::signbit(v), std::signbit(t.value));
    }
    EXPECT_TRUE(std::isnan(kv::number_value("NAN")));
}

TEST(CompressFact, SensorValuesAndTimestamps) {
    auto c = make(kvtest::config_blob(2, 0, {}, {}));
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Values that are not finite, or whose scaled form is not a 64-bit
    // number, are refused rather than written as 0 or the largest number.
    const struct {
        double value;
        const char* want;
    } values[] = {
        {0.005, "0"}, {0.015, "2"}, {0.025, "2"}, {-0.5, "-O"}, {21.5, "yG"},
        {9.2e16, "aXC63bZw8Qo"},  // 9.2e18 after scaling still fits
        {9.3e16, "<malformed>"},  {-9.3e16, "<malformed>"}, {1e300, "<malformed>"},
        {inf, "<malformed>"},     {-inf, "<malformed>"},    {nan, "<malformed>"},
    };
    for (const auto& t : values) {
        SCOPED_TRACE(t.value);
        const std::string got = unit_and_value(*c, "", t.value);
        EXPECT_EQ(got, t.want[0] == '<' ? "<bad shape: <malformed>>" : std::string("Z:") + t.want);
    }
    auto p18 = make(kvtest::config_blob(18, 0, {}, {}));
    EXPECT_EQ(unit_and_value(*p18, "", 9.2), "Z:aXC63bZw8zS");  // 9.2e18
    EXPECT_EQ(unit_and_value(*p18, "", 21.5), "<bad shape: <malformed>>");

    // The timestamp text, or "" when the time is refused.
    auto ts_text = [](const kv::FactCompressor& k, double ts) {
        Fact f;
        f.ts = ts;
        std::string out;
        const std::string rec = kvtest::record(f);
        return kv::compress_fact(k, kvtest::bytes(rec), rec.size(), out) ? out.substr(7, 8) : "";
    };
    auto ms = make(kvtest::config_blob(2, 1, {}, {}));
    EXPECT_EQ(ts_text(*ms, 1700000000.0), "AYvP5WgA");
    EXPECT_EQ(ts_text(*c, 1700000000000.0), "AYvP5WgA");
    EXPECT_EQ(ts_text(*ms, 99999999999.0), ts_text(*c, 99999999999000.0));  // below 1e11: seconds
    EXPECT_EQ(ts_text(*ms, 1e11), ts_text(*c, 1e11));                     // at 1e11: kept
    EXPECT_EQ(ts_text(*c, 99999999999.0), "ABdIduf_");
    EXPECT_EQ(ts_text(*c, 1.9), "AAAAAAAB");  // truncated toward zero
    EXPECT_EQ(ts_text(*c, -0.0), "AAAAAAAA");
    EXPECT_EQ(ts_text(*c, 281474976710655.0), "________");  // the last 48-bit millisecond
    // Negative, not finite or past 48 bits: refused, never another time.
    for (double bad : {-5.0, -0.5, 281474976710656.0, 1e30, inf, -inf, nan}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ts_text(*c, bad), "");
    }
    EXPECT_EQ(ts_text(*ms, -5.0), "");
}

TEST(CompressFact, Extras) {
    auto c = make(kvtest::config_blob(2, 0, {}, {{"ok", "U"}}));
    Fact f;
    f.status = "Ok";
    EXPECT_EQ(compress(*c, kvtest::record(f)), "dev.U.AAAAAAAA|");  // no sensors: header alone

    f.sensors = {{"a:b.c", "b>d:e", 1, "m.s:x"}};  // bytes that are no separator where they stand
    EXPECT_EQ(compress(*c, kvtest::record(f)), "dev.U.AAAAAAAA|a:b.c>b>d:e.m.s:x:1C|");

    const struct {
        std::optional<std::string> geohash, url, msg;
        const char* tail;
    } extras[] = {
        {"u4pr", std::nullopt, std::nullopt, "&u4pr|"},
        {std::nullopt, "https://", std::nullopt, "#|"},
        {std::nullopt, "http://x", std::nullopt, "#aHR0cDovL3g|"},
        {std::nullopt, "HTTPS://x", std::nullopt, "#SFRUUFM6Ly94|"},
        {std::nullopt, "https://x/a", std::nullopt, "#eC9h|"},
        {std::nullopt, std::nullopt, "hi?>", "@aGk_Pg"},
        {std::nullopt, std::nullopt, "", "@"},
        {"", "", "", "&|#|@"},
    };
    for (const auto& e : extras) {
        SCOPED_TRACE(e.tail);
        Fact g = f;
        g.geohash = e.geohash;
        g.url = e.url;
        g.msg = e.msg;
        EXPECT_EQ(compress(*c, kvtest::record(g)), std::string("dev.U.AAAAAAAA|a:b.c>b>d:e.m.s:x:1C|") + e.tail);
    }
}

TEST(CompressFact, MalformedRecords) {
    auto c = make(kvtest::example_config());
    const std::string good = kvtest::record(kvtest::example_fact());
    ASSERT_EQ(compress(*c, good), kvtest::kExampleText);

    Fact bad_id = kvtest::example_fact();
    bad_id.sensors[2].id = "w\xC3";
    Fact bad_unit = kvtest::example_fact();
    bad_unit.sensors[0].unit = "\xE0\x80\xAF";  // overlong
    Fact bad_msg = kvtest::example_fact();
    bad_msg.msg = "\xED\xA0\x80";  // surrogate
    Fact bad_geo = kvtest::example_fact();
    bad_geo.geohash = "\xFF";

    std::string huge_count = kvtest::record(Fact{});
    huge_count[4 + 3 + 4 + 2 + 8 + 3] = 1;  // sensor count 1, but only the optional slots follow
    std::string max_count = huge_count;
    max_count.replace(4 + 3 + 4 + 2 + 8, 4, "\xFF\xFF\xFF\xFF");
    std::string tiny_huge_string = "\xFF\xFF\xFF\xFE" "dev";  // length 0xFFFFFFFE in a 7-byte record
    std::string slot_short = kvtest::record(Fact{});
    slot_short.resize(slot_short.size() - 1);

    const struct {
        const char* what;
        std::string rec;
    } cases[] = {
        {"three bytes", good.substr(0, 3)},
        {"cut in the header", good.substr(0, 10)},
        {"cut in a sensor", good.substr(0, 60)},
        {"one trailing byte", good + 'x'},
        {"cut in the msg slot", good.substr(0, good.size() - 3)},
        {"string length 0xFFFFFFFE", tiny_huge_string},
        {"optional slot short", slot_short},
        {"sensor count past the end", huge_count},
        {"sensor count 0xFFFFFFFF", max_count},
        {"invalid sensor id", kvtest::record(bad_id)},
        {"invalid unit", kvtest::record(bad_unit)},
        {"invalid msg", kvtest::record(bad_msg)},
        {"invalid geohash", kvtest::record(bad_geo)},
        {"invalid device status", kvtest::record(Fact{"d", "\xC0", 0, {}, {}, {}, {}})},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(compress(*c, t.rec), "<malformed>");
    }
}

// The batch takes the template and values from positions noted while the
// text is written; they must be what decomposing the finished text gives,
// for any field bytes (separators included, refused or not) and with status
// codes coming from the memo on repeats.
TEST(CompressFact, PartsEqualTheDecompositionOfTheText) {
    const std::string pool[] = {"", "a", "t1", "OK", "|", "@", ";", "\x01", ".", ">", ":", "#", "&", "{TS}",
                                "a>b:c", "x>y", ">1:", "k:v", "Cel", "kPa", "1500W", " unknown ", "\xC3\xA9"};
    auto c_plain = make(kvtest::config_blob(4, 1, {}, {}));
    auto c_coded = make(kvtest::config_blob(2, 0, {{"cel", "C"}, {"kpa", "P:a"}}, {{"ok", "U"}, {"far", "x>1:"}}));
    // Codes far longer than what they stand for: the text outgrows the room
    // made for it from the record's size while it is written.
    auto c_long = make(kvtest::config_blob(4, 1, {{"cel", std::string(400, 'C')}}, {{"ok", std::string(300, 'U')}}));
    std::mt19937 rng(19);
    auto pick = [&] {
        std::string s = pool[rng() % std::size(pool)];
        if (rng() % 3 == 0) s += pool[rng() % std::size(pool)];
        return s;
    };
    // Uncoded statuses stand as themselves; the few separator texts repeat,
    // so the memo answers for them too.
    const char* statuses[] = {"ok", "OK", "far", "new", "b.d", "x>y", "{TS}", "a|b"};
    auto opt = [&] { return rng() % 2 ? std::optional<std::string>(pick()) : std::nullopt; };
    int accepted = 0, split_geohash = 0;
    for (int i = 0; i < 4000; ++i) {
        const kv::FactCompressor& c = i % 3 == 0 ? *c_plain : i % 3 == 1 ? *c_coded : *c_long;
        Fact f;
        f.device = rng() % 4 ? "dev" + std::to_string(i % 7) : pick();
        f.status = statuses[rng() % std::size(statuses)];
        f.ts = 1700000000.0 + i;
        for (uint32_t k = rng() % 20; k > 0; --k)
            f.sensors.push_back({rng() % 4 ? "s" + std::to_string(k) : pick(), statuses[rng() % std::size(statuses)],
                                 (double(rng() % 2000001) - 1e6) / 100, rng() % 2 ? "Cel" : pick()});
        f.geohash = opt();
        f.url = opt();
        f.msg = opt();
        const std::string rec = kvtest::record(f);

        std::string text;
        const bool ok = kv::compress_fact(c, kvtest::bytes(rec), rec.size(), text);
        kv::FactParts parts;
        parts.text = "stale";
        parts.tmpl = "stale";
        ASSERT_EQ(kv::compress_fact_parts(c, kvtest::bytes(rec), rec.size(), parts), ok) << i;
        if (!ok) continue;
        ++accepted;
        split_geohash += f.geohash && f.geohash->find('>') != std::string::npos;
        std::string tmpl;
        kv::Decomposition d;
        ASSERT_TRUE(kv::decompose(text, tmpl, d));
        ASSERT_EQ(parts.text, text);
        ASSERT_EQ(parts.tmpl, tmpl) << text;
        ASSERT_EQ(parts.parts.ts, d.ts) << text;
        ASSERT_EQ(parts.parts.values.size(), d.values.size()) << text;
        for (size_t k = 0; k < d.values.size(); ++k) ASSERT_EQ(parts.parts.values[k], d.values[k]) << text;
    }
    // Both sides of every branch were taken.
    EXPECT_GT(accepted, 200);
    EXPECT_LT(accepted, 3800);
    EXPECT_GT(split_geohash, 10);
}

}  // namespace

namespace {

// A source's memo of its last record must never change what is written: a
// stream of records that mostly repeat (values moving, a status or the shape
// changing now and then, refused records, other devices through the same
// memo, more sensors or longer fields than the memo keeps) gives the same
// parts with the memo as without, under compressors that change between
// records, one of them hand-made (no serial number).
TEST(CompressFact, MemoGivesTheSamePartsAsWithout) {
    auto c_a = make(kvtest::config_blob(4, 1, {{"cel", "C"}, {"kpa", "P"}}, {{"ok", "U"}, {"warn", "W"}}));
    auto c_b = make(kvtest::config_blob(2, 0, {{"cel", "Celsius"}}, {{"ok", "okay"}}));
    kv::FactCompressor c_hand = *c_a;
    c_hand.serial = 0;
    std::mt19937 rng(23);
    auto chance = [&](unsigned percent) { return rng() % 100 < percent; };
    const char* statuses[] = {"ok", "warn", "OK", "x"};
    const std::string long_id(300, 'L');                        // past what the memo keeps

    std::vector<Fact> sources(5);
    for (size_t s = 0; s < sources.size(); ++s) {
        Fact& f = sources[s];
        f.device = "node" + std::to_string(s);
        f.status = "ok";
        f.geohash = "u4pruyd";
        for (int k = 0; k < 8; ++k) f.sensors.push_back({"s" + std::to_string(k), "ok", 20.0 + k, k % 2 ? "Cel" : "kPa"});
    }
    std::vector<kv::FactMemo> memos(sources.size());
    int accepted = 0, refused = 0, kept_whole = 0;
    for (int i = 0; i < 6000; ++i) {
        const size_t s = rng() % sources.size();
        Fact& f = sources[s];
        f.ts = 1700000000.0 + i;
        for (Sensor& x : f.sensors)
            if (chance(30)) x.value += double(int(rng() % 201) - 100) / 100;
        if (chance(3)) f.sensors[rng() % f.sensors.size()].status = statuses[rng() % std::size(statuses)];
        if (chance(2)) f.status = f.status == "ok" ? "warn" : "ok";
        if (chance(2)) f.sensors.push_back({"n" + std::to_string(i), "ok", 1.5, "Cel"});
        if (chance(2) && f.sensors.size() > 1) f.sensors.pop_back();
        if (chance(1)) f.sensors.resize(70, {"m", "ok", 2.0, "kPa"});  // more sensors than the memo keeps
        if (chance(1)) f.sensors.resize(std::min<size_t>(f.sensors.size(), 8));
        if (chance(2)) f.sensors[0].id = f.sensors[0].id == long_id ? "s0" : long_id;
        if (chance(3)) f.geohash = chance(50) ? std::optional<std::string>() : std::optional<std::string>("a>b");
        if (chance(3)) f.geohash = "u4pruyd";
        if (chance(2)) f.msg = f.msg ? std::optional<std::string>() : std::optional<std::string>("hello");
        Fact sent = f;
        // Refused records: the memo keeps what came before them.
        if (chance(1)) sent.sensors[rng() % sent.sensors.size()].value = std::nan("");
        if (chance(1)) sent.sensors[rng() % sent.sensors.size()].status = "a|b";
        if (chance(5)) sent.device = "other";                      // another device through this source's memo
        const std::string rec = kvtest::record(sent);
        const unsigned pick = rng() % 10;
        const kv::FactCompressor& c = pick < 7 ? *c_a : pick < 9 ? *c_b : c_hand;

        kv::FactParts plain, memoed;
        const bool ok = kv::compress_fact_parts(c, kvtest::bytes(rec), rec.size(), plain);
        ASSERT_EQ(kv::compress_fact_parts(c, kvtest::bytes(rec), rec.size(), memoed, &memos[s]), ok) << i;
        ASSERT_LE(memos[s].raw.size() + memos[s].text.size() + memos[s].tmpl.size(), kv::FactMemo::kMaxBytes);
        ASSERT_LE(memos[s].pieces.size(), kv::FactMemo::kMaxPieces);
        if (!ok) {
            ++refused;
            continue;
        }
        ++accepted;
        kept_whole += memos[s].pieces.size() == sent.sensors.size() + 2;
        ASSERT_EQ(memoed.text, plain.text) << i;
        ASSERT_EQ(memoed.tmpl, plain.tmpl) << i;
        ASSERT_EQ(memoed.parts.ts, plain.parts.ts) << i;
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(memoed.ts_bytes), 6),
                  std::string(reinterpret_cast<const char*>(plain.ts_bytes), 6));
        ASSERT_EQ(memoed.parts.values.size(), plain.parts.values.size()) << i;
        for (size_t k = 0; k < plain.parts.values.size(); ++k)
            ASSERT_EQ(memoed.parts.values[k], plain.parts.values[k]) << i << " " << k;
    }
    EXPECT_GT(accepted, 3000);
    EXPECT_GT(refused, 50);
    EXPECT_GT(kept_whole, 1000);  // the memo did keep whole facts
}

}  // namespace

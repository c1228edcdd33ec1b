/*
 * Tests how a compressor is built from a binary configuration blob and how handles are created,
 * used and freed through the C entry points. config_blob packs a decimal precision, a
 * seconds-to-milliseconds flag and two counted lists of key/code pairs. compressor_from_config
 * parses the blob into a FactCompressor whose scale, flag and code tables are checked directly.
 * Every malformed blob must be rejected both there and by kv_compressor_create_v1, which returns
 * handle 0 for it.
 */
#include <gtest/gtest.h>

#include "compress/compressor.h"
#include "compress/records.h"
#include "korvantessel_tamrel.h"

namespace {

using kvtest::config_blob;

// Parses a blob held in a string; a null result means the blob was rejected.
std::shared_ptr<kv::FactCompressor> from(const std::string& b) {
    return kv::compressor_from_config(kvtest::bytes(b), b.size());
}

TEST(CompressorConfig, SmallestBlobAndPrecision) {
    const std::string smallest = config_blob(2, 0, {}, {});
    // 4 bytes of precision, 1 flag byte and two 4-byte pair counts of zero: 4 + 1 + 4 + 4 = 13.
    ASSERT_EQ(smallest.size(), 13u);
    auto c = from(smallest);
    ASSERT_TRUE(c);
    // scale is 10 to the power of the precision, so precision 2 gives 100.
    EXPECT_EQ(c->scale, 100);
    EXPECT_FALSE(c->seconds_to_ms);
    EXPECT_TRUE(c->unit_map.empty());
    EXPECT_TRUE(c->status_map.empty());

    EXPECT_EQ(from(config_blob(0, 0, {}, {}))->scale, 1);
    EXPECT_EQ(from(config_blob(18, 0, {}, {}))->scale, 1000000000000000000);
    // 18 is the largest accepted precision, giving 10^18; 19 and the largest u32 are rejected.
    EXPECT_FALSE(from(config_blob(19, 0, {}, {})));
    EXPECT_FALSE(from(config_blob(0xFFFFFFFFu, 0, {}, {})));
    EXPECT_TRUE(from(config_blob(0, 0x80, {}, {}))->seconds_to_ms);  // any non-zero flag
}

TEST(CompressorConfig, KeysAreLowerCasedAndTheLastPairWins) {
    // "KG" and "kg" both lower to "kg", so the later value "b" replaces "a" and the table holds
    // two entries, not three.
    auto c = from(config_blob(2, 0, {{"KG", "a"}, {"kg", "b"}, {"ÄM", "x"}}, {{"Ok", "U"}}));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->unit_map.size(), 2u);
    EXPECT_EQ(c->unit_map.at("kg"), "b");
    EXPECT_EQ(c->unit_map.at("Äm"), "x");  // only ASCII letters are lowered
    EXPECT_EQ(c->status_map.at("ok"), "U");

    // code_of lowers the name it looks up in the same way, and returns the name itself, case
    // unchanged, when no entry matches.
    EXPECT_EQ(kv::code_of(c->status_map, "OK"), "U");
    EXPECT_EQ(kv::code_of(c->status_map, "ERR"), "ERR");
    EXPECT_EQ(kv::code_of(c->unit_map, "KG"), "b");
    const kv::CodeTable empty;
    EXPECT_EQ(kv::code_of(empty, "OK"), "OK");

    // Keys past the stack buffer are looked up through a heap copy.
    const std::string long_key(100, 'Q');
    auto l = from(config_blob(0, 0, {{long_key, "L"}}, {}));
    EXPECT_EQ(kv::code_of(l->unit_map, long_key), "L");
    EXPECT_EQ(kv::code_of(l->unit_map, std::string(100, 'q')), "L");
    // No 99-letter key was configured, so the name comes back exactly as given.
    EXPECT_EQ(kv::code_of(l->unit_map, std::string(99, 'q')), std::string(99, 'q'));
}

TEST(CompressorConfig, MalformedBlobs) {
    const std::string good = config_blob(2, 1, {{"cel", "C"}}, {{"ok", "U"}});
    // Overwrites four bytes at `at` with n, most significant byte first, as the counts are stored;
    // offset 5 is the unit count, just after the 4-byte precision and the flag byte.
    auto with_count_at = [](std::string b, size_t at, uint32_t n) {
        b[at] = char(n >> 24), b[at + 1] = char(n >> 16), b[at + 2] = char(n >> 8), b[at + 3] = char(n);
        return b;
    };
    std::string huge_string = config_blob(2, 0, {}, {});
    huge_string = with_count_at(huge_string, 5, 1);
    // With the unit count set to 1, the four bytes at offset 9 now read as the first key's length,
    // far past the blob's end.
    huge_string.insert(9, "\xFF\xFF\xFF\xFE", 4);  // a key "length" of 0xFFFFFFFE in a tiny blob

    // Cases cut or patch the blob at known offsets: "status count missing" keeps the 9 header
    // bytes, the key "cel" (a 4-byte length plus 3 bytes) and the value "C" (4 plus 1), and one
    // byte of the status count. The last three hold byte sequences that are not valid UTF-8: an
    // overlong form, a surrogate and a code point above U+10FFFF.
    const struct {
        const char* what;
        std::string blob;
    } cases[] = {
        {"empty", ""},
        {"four bytes", good.substr(0, 4)},
        {"no unit count", good.substr(0, 8)},
        {"status count missing", good.substr(0, 9 + 4 + 3 + 4 + 1)},
        {"status pair cut short", good.substr(0, good.size() - 1)},
        {"one trailing byte", good + '\0'},
        {"unit count past the end", with_count_at(good, 5, 2)},
        {"unit count 0xFFFFFFFF", with_count_at(config_blob(2, 0, {}, {}), 5, 0xFFFFFFFFu)},
        {"string length 0xFFFFFFFE", huge_string},
        {"key overlong UTF-8", config_blob(2, 0, {{"\xC0\x80", "x"}}, {})},
        {"value surrogate", config_blob(2, 0, {}, {{"ok", "\xED\xB0\x80"}})},
        {"value above U+10FFFF", config_blob(2, 0, {{"a", "\xF4\x90\x80\x80"}}, {})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both the parser and the C entry point must reject each case.
        EXPECT_FALSE(from(c.blob));
        EXPECT_EQ(kv_compressor_create_v1(kvtest::bytes(c.blob), c.blob.size()), 0u);
    }
    // A null pointer with a non-zero size is rejected.
    EXPECT_FALSE(kv::compressor_from_config(nullptr, 13));
    EXPECT_EQ(kv_compressor_create_v1(nullptr, 13), 0u);
}

TEST(CompressorConfig, CodesMustStandUnescapedInTheText) {
    // Unit codes end where a segment ends; status codes also stand in the
    // header, which splits at "." and holds the timestamp marker.
    const struct {
        const char* code;
        bool unit_ok, status_ok;
    } cases[] = {
        {"C", true, true},       {"a>b:c", true, true},  {"#&", true, true},    {"", true, true},
        {"m.s", true, false},    {"{TS}", true, false},  {"{T}", true, true},   {"a|b", false, false},
        {"a@b", false, false},   {"a;b", false, false},  {"a\x01" "b", false, false},
    };
    // Each code is tried as a unit code and as a status code on its own: "m.s" and "{TS}" fail
    // only as status codes, while "|", "@", ";" and a control byte fail as both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(bool(from(config_blob(4, 0, {{"cel", c.code}}, {}))), c.unit_ok);
        EXPECT_EQ(bool(from(config_blob(4, 0, {}, {{"ok", c.code}}))), c.status_ok);
    }
    // Keys are never written, so they may hold anything.
    EXPECT_TRUE(from(config_blob(4, 0, {{"c|e.l;@", "C"}}, {{"o.k|{TS}", "U"}})));
    // One bad status code among good ones is enough for creation to return handle 0.
    const std::string bad = config_blob(4, 0, {{"cel", "C"}}, {{"ok", "U"}, {"err", "E|R"}});
    EXPECT_EQ(kv_compressor_create_v1(kvtest::bytes(bad), bad.size()), 0u);
}

TEST(CompressorHandles, CreateCompressFree) {
    const std::string cfg = kvtest::example_config();
    const uint64_t a = kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
    const uint64_t b = kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
    ASSERT_NE(a, 0u);
    // Handles are issued in increasing order.
    EXPECT_GT(b, a);

    const std::string rec = kvtest::record(kvtest::example_fact());
    const std::string want = kvtest::kExampleText;
    // A null buffer returns the negative of the number of bytes the text needs.
    const int32_t need = kv_compress_fact_v1(a, kvtest::bytes(rec), rec.size(), nullptr, 0);
    EXPECT_EQ(need, -int32_t(want.size()));
    std::string out(want.size(), '\0');
    // A buffer one byte short returns the same negative size, and the next check shows that
    // nothing was written into it.
    EXPECT_EQ(kv_compress_fact_v1(a, kvtest::bytes(rec), rec.size(), reinterpret_cast<uint8_t*>(out.data()),
                                  out.size() - 1),
              need);
    EXPECT_EQ(out, std::string(want.size(), '\0'));
    EXPECT_EQ(kv_compress_fact_v1(a, kvtest::bytes(rec), rec.size(), reinterpret_cast<uint8_t*>(out.data()),
                                  out.size()),
              int32_t(want.size()));
    EXPECT_EQ(out, want);

    // A truncated record, a null record, an empty record and handle 0 each return 0.
    EXPECT_EQ(kv_compress_fact_v1(a, kvtest::bytes(rec), rec.size() - 1, nullptr, 0), 0);  // malformed
    EXPECT_EQ(kv_compress_fact_v1(a, nullptr, rec.size(), nullptr, 0), 0);
    EXPECT_EQ(kv_compress_fact_v1(a, kvtest::bytes(rec), 0, nullptr, 0), 0);
    EXPECT_EQ(kv_compress_fact_v1(0, kvtest::bytes(rec), rec.size(), nullptr, 0), 0);

    EXPECT_EQ(kv_compressor_free_v1(a), 1);
    // A second free of the same handle, and a free of handle 0, return 0 instead of 1.
    EXPECT_EQ(kv_compressor_free_v1(a), 0);
    EXPECT_EQ(kv_compressor_free_v1(0), 0);
    EXPECT_EQ(kv_compress_fact_v1(a, kvtest::bytes(rec), rec.size(), nullptr, 0), 0);
    EXPECT_EQ(kv_compress_fact_v1(b, kvtest::bytes(rec), rec.size(), nullptr, 0), need);  // b is unaffected
    EXPECT_EQ(kv_compressor_free_v1(b), 1);

    // Freed handles are never handed out again.
    const uint64_t c = kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
    EXPECT_GT(c, b);
    EXPECT_EQ(kv_compressor_free_v1(c), 1);
}

}  // namespace

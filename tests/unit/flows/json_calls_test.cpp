/*
 * Tests for the JSON calls of the sender (run and relay) and the receiver (decompress), checked
 * against exact bytes and exact answer texts. Each test takes its own context from fresh_ctx, so a
 * template learned in one test never turns another test's FULL into a HEART; only contexts 0 and 1
 * are shared by the whole process. Sender results are compared with packet(cmd, aid, tid, ts,
 * body), where 63, 127 and 170 are the FULL, HEART and DIFF commands; receiver answers are
 * compared with texts built by meta. Registry tests write into a TempDir and read the per-source
 * files back, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "capi/json_calls.h"
#include "context/registry.h"
#include "support/flow_support.h"

namespace {

using namespace svc_test;
namespace fs = std::filesystem;

// Error answers are compared byte for byte; kInvalidJson is 24 bytes long, and the size
// negotiation checks below depend on that length.
constexpr std::string_view kInvalidJson = R"({"error":"invalid_json"})";
constexpr std::string_view kDecomposeFailed = R"({"error":"auto_decompose_failed"})";

// Builds the expected meta object with its keys in byte order. A negative base means base_cmd
// equals cmd, so only the secure cases pass it: meta(64, true, 7, 24, 1, 63, true) gives base_cmd
// 63 and cmd 64.
std::string meta(int cmd, bool crc_ok, uint32_t aid, int tid, uint64_t ts, int base = -1, bool secure = false) {
    return "{\"base_cmd\":" + std::to_string(base < 0 ? cmd : base) + ",\"cmd\":" + std::to_string(cmd) +
           ",\"crc16_ok\":" + (crc_ok ? "true" : "false") + ",\"secure\":" + (secure ? "true" : "false") +
           ",\"source_aid\":" + std::to_string(aid) + ",\"tid\":" + std::to_string(tid) +
           ",\"timestamp_raw\":" + std::to_string(ts) + "}";
}

// ---- the sender's call ------------------------------------------------------

TEST(FusionRunJson, RequestErrorsAndNegotiation) {
    uint8_t out[64];
    // A null input or a zero length returns 0, with no answer at all, not even an error object.
    EXPECT_EQ(kv_fusion_run_json_v1(nullptr, 5, out, sizeof out), 0);
    EXPECT_EQ(kv_fusion_run_json_v1(out, 0, out, sizeof out), 0);
    EXPECT_EQ(call(kv_fusion_run_json_v1, "{}"), kInvalidJson);
    // "x" has no segment to decompose, and relay fails the same way on its input; a negative
    // src_aid is a request error, not a decomposition error.
    EXPECT_EQ(call(kv_fusion_run_json_v1, R"({"raw_input":"x"})"), kDecomposeFailed);
    EXPECT_EQ(call(kv_fusion_relay_json_v1, R"({"raw_input":"x|a>b:c"})"), kDecomposeFailed);
    EXPECT_EQ(call(kv_fusion_run_json_v1, R"({"raw_input":"x.1","src_aid":-1})"), kInvalidJson);

    const std::string req = "{}";
    const auto* in = reinterpret_cast<const uint8_t*>(req.data());
    // Negotiation: a null output or one too small returns minus the answer size (-24) and writes
    // nothing, which the 'z' fill proves; a capacity of exactly 24 writes the answer and returns
    // 24.
    EXPECT_EQ(kv_fusion_run_json_v1(in, req.size(), nullptr, 100), -24);
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(kv_fusion_run_json_v1(in, req.size(), out, 23), -24);
    EXPECT_EQ(out[0], 'z');
    EXPECT_EQ(kv_fusion_run_json_v1(in, req.size(), out, 24), 24);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(out), 24), kInvalidJson);
}

TEST(FusionRunJson, FullHeartDiffWithoutRegistry) {
    const uint64_t ctx = fresh_ctx();
    // The "7;" prefix names source 7, and a source's first template gets id 24. The FULL body is
    // the whole raw text, prefix included.
    const std::string raw = "7;n.AAAAAAAA|t>OK:1|";
    const std::string full = call(kv_fusion_run_json_v1, "[" + std::to_string(ctx) + "," + json_quoted(raw) + "]");
    EXPECT_EQ(full, packet(63, 7, 24, 0, raw));
    // The frame adds 16 bytes: 13 header bytes (command 0x3F, route count 1, four-byte aid 7, tid
    // 0x18, six-byte timestamp), then a CRC-8 byte and two CRC-16 bytes.
    ASSERT_EQ(full.size(), raw.size() + 16);
    EXPECT_EQ(std::string_view(full).substr(0, 13), std::string_view("\x3F\x01\x00\x00\x00\x07\x18\0\0\0\0\0\0", 13));

    // The same reading again is a HEART with an empty body. A changed value is a DIFF whose body
    // is a mask byte (0x02 marks value index 1) followed by a length byte and the new text "2".
    EXPECT_EQ(run(ctx, raw), packet(127, 7, 24, 0, ""));
    EXPECT_EQ(run(ctx, "7;n.AAAAAAAB|t>OK:2|"), packet(170, 7, 24, 1, std::string("\x02\x01" "2", 3)));
    // The explicit source id wins over the prefix; the prefix id gets its own memory.
    EXPECT_EQ(run(ctx, raw, R"("src_aid":9)"), packet(63, 9, 24, 0, raw));
    // With src_aid null the prefix picks source 7 again. Its memory holds "2" from the DIFF above,
    // so the original reading becomes a DIFF back to "1".
    EXPECT_EQ(run(ctx, raw, R"("src_aid":null)"), packet(170, 7, 24, 0, std::string("\x02\x01" "1", 3)));
    // A second template of the same source gets the next id.
    EXPECT_EQ(run(ctx, "7;n.AAAAAAAA|u>OK:1|"), packet(63, 7, 25, 0, "7;n.AAAAAAAA|u>OK:1|"));
}

// Digits before ';' are parsed after trimming white space; a '+' sign and leading zeros are
// accepted. Inner spaces, a sign with no digits, a missing ';', or a value above 4294967295 all
// give 0.
TEST(FusionRunJson, SourceIdPrefix) {
    const struct {
        const char* raw;
        uint32_t aid;
    } cases[] = {
        {" 12 ;n.1|", 12},   {"+12;n.1|", 12},           {"007;n.1|", 7},      {"-12;n.1|", 0},
        {"x;n.1|", 0},       {"4294967296;n.1|", 0},     {"4294967295;", 4294967295u},
        {"n.1|", 0},         {";n.1|", 0},               {"+;n.1|", 0},        {"1 2;n", 0},
        {"\xC2\xA0" "5\xE2\x80\x83;n", 5},  // Unicode white space is trimmed too
    };
    for (const auto& c : cases) EXPECT_EQ(kv::source_id_prefix(c.raw), c.aid) << c.raw;
}

TEST(FusionRunJson, Strategies) {
    const std::string raw = "n.AAAAAAAA|t>OK:1|";
    // These spellings force FULL on every call, so the repeated reading is still FULL.
    for (const char* s : {"FULL", "Full_Packet", "full"}) {
        const uint64_t ctx = fresh_ctx();
        const std::string extra = std::string("\"strategy\":\"") + s + "\"";
        EXPECT_EQ(run(ctx, raw, extra), packet(63, 0, 24, 0, raw)) << s;
        EXPECT_EQ(run(ctx, raw, extra), packet(63, 0, 24, 0, raw)) << s;
    }
    // Near misses fall back to the default: FULL first, then HEART for the same reading.
    for (const char* s : {"full ", "fullpacket", "", "normal"}) {
        const uint64_t ctx = fresh_ctx();
        const std::string extra = std::string("\"strategy\":\"") + s + "\"";
        EXPECT_EQ(run(ctx, raw, extra), packet(63, 0, 24, 0, raw)) << s;
        EXPECT_EQ(run(ctx, raw, extra), packet(127, 0, 24, 0, "")) << s;
    }
}

TEST(FusionRunJson, RefusedReadingChangesNothingButNegotiationDoes) {
    TempDir reg;
    const std::string root = reg.root_field();
    // Source 0's file sits two directory levels below the root.
    const fs::path file = reg.path / "00" / "00" / "0.json";
    const uint64_t ctx = fresh_ctx();
    // A timestamp text that is not 8 URL-safe characters: no packet, nothing
    // encoded or saved, so the first valid reading is still FULL.
    const char* bad_ts[] = {"n.AAAAAAA|t>OK:1|", "n.AAAAAAAAA|t>OK:1|", "n.AAAA+AAA|t>OK:1|"};
    // Timestamp texts of 7 or 9 characters, or one containing '+', give no packet and create no
    // file.
    for (const char* bad : bad_ts) EXPECT_EQ(run(ctx, bad, root), "") << bad;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(run(ctx, "n.AAAAAAAA|t>OK:1|", root), packet(63, 0, 24, 0, "n.AAAAAAAA|t>OK:1|"));
    const std::string saved = read_file(file);
    // Changed values or a new template under a bad timestamp: the same.
    for (const char* bad : {"n.AAAAAAA|t>OK:2|", "n.AAAA+AAA|u>OK:2|"}) EXPECT_EQ(run(ctx, bad, root), "") << bad;
    // Refused readings leave the saved file exactly as it was, so the state still holds value 1
    // for template 24.
    EXPECT_EQ(read_file(file), saved);
    EXPECT_EQ(run(ctx, "n.AAAAAAAA|t>OK:1|", root), packet(127, 0, 24, 0, ""));
    EXPECT_EQ(run(ctx, "n.AAAAAAAA|u>OK:2|", root), packet(63, 0, 25, 0, "n.AAAAAAAA|u>OK:2|"));

    // Size negotiation: the call that reports the size has encoded already.
    const std::string req = run_req(ctx, "n.AAAAAAAA|t>OK:2|");
    const auto* in = reinterpret_cast<const uint8_t*>(req.data());
    // Asking for the size already encodes: -19 is the 16 frame bytes plus the 3 DIFF body bytes
    // (mask, length, "2"). The state now holds "2", so the repeated call sends a HEART.
    EXPECT_EQ(kv_fusion_run_json_v1(in, req.size(), nullptr, 0), -19);  // DIFF of 3 body bytes
    EXPECT_EQ(call(kv_fusion_run_json_v1, req), packet(127, 0, 24, 0, ""));
}

TEST(FusionRunJson, RelayIsTheSameCall) {
    const uint64_t a = fresh_ctx(), b = fresh_ctx();
    // Relay on its own context must match run byte for byte through FULL, HEART, DIFF and a text
    // that may fail.
    for (const char* raw : {"n.AAAAAAAA|t>OK:1|", "n.AAAAAAAA|t>OK:1|", "n.AAAAAAAA|t>OK:3|", "n.1|"}) {
        const std::string x = call(kv_fusion_run_json_v1, run_req(a, raw));
        EXPECT_EQ(x, call(kv_fusion_relay_json_v1, run_req(b, raw))) << raw;
    }
}

// ---- the receiver's call ----------------------------------------------------

TEST(FusionDecompressJson, WorkedExample) {
    const uint64_t ctx = fresh_ctx();
    // The header "7.ok" gives id and s; the segment gives s1_id, the state split into s1_s and
    // unit s1_u, and the numeric s1_v. All keys come out sorted after the meta object.
    EXPECT_EQ(receive(ctx, packet(63, 7, 24, 1700000000123, "7.ok|t>ok.C:TVK|")),
              R"({"__packet_meta__":{"base_cmd":63,"cmd":63,"crc16_ok":true,"secure":false,"source_aid":7,)"
              R"("tid":24,"timestamp_raw":1700000000123},"id":"7","s":"ok","s1_id":"t","s1_s":"ok","s1_u":"C",)"
              R"("s1_v":21.5})");
}

// Base64 is refused when its length is not a multiple of four, when the padding leaves nonzero
// trailing bits, when it holds a space, or when it uses '_'. Under 5 bytes is too short; 5 to 15
// bytes is an incomplete header. An unknown command byte is reported as such. A HEART or DIFF that
// arrives before any FULL fails to apply.
TEST(FusionDecompressJson, ErrorTable) {
    const uint64_t ctx = fresh_ctx();
    const std::string heart = packet(127, 7, 24, 5, "");
    std::string wrong_cmd = packet(200, 7, 24, 5, "");
    const struct {
        std::string request;
        std::string_view answer;
    } cases[] = {
        {"{}", R"({"error":"invalid_json"})"},
        {R"({"packet_b64":"QQ"})", R"({"error":"invalid_packet_b64"})"},
        {R"({"packet_b64":"QR=="})", R"({"error":"invalid_packet_b64"})"},
        {R"({"packet_b64":"QUJD RA=="})", R"({"error":"invalid_packet_b64"})"},
        {R"({"packet_b64":"AAAA_w=="})", R"({"error":"invalid_packet_b64"})"},
        {R"({"packet_b64":""})", R"({"error":"Packet too short"})"},
        {decompress_req(ctx, std::string("\x3F\x00\x00\x00", 4)), R"({"error":"Packet too short"})"},
        {decompress_req(ctx, std::string(5, '\0')), R"({"error":"Incomplete Binary Header"})"},
        {decompress_req(ctx, std::string(11, '\0')), R"({"error":"Incomplete Binary Header"})"},
        {decompress_req(ctx, std::string("\x3F\x01", 2) + std::string(13, '\0')),
         R"({"error":"Incomplete Binary Header"})"},
        {decompress_req(ctx, wrong_cmd), R"({"error":"unknown_command"})"},
        {decompress_req(ctx, heart), R"({"error":"fusion_receive_apply_failed"})"},
        {decompress_req(ctx, packet(170, 7, 24, 5, "\x01")), R"({"error":"fusion_receive_apply_failed"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(kv_fusion_decompress_json_v1, c.request), c.answer) << c.request;
    uint8_t buf[8];
    // Null or empty input returns 0, as in the sender's call.
    EXPECT_EQ(kv_fusion_decompress_json_v1(nullptr, 3, buf, sizeof buf), 0);
    EXPECT_EQ(kv_fusion_decompress_json_v1(buf, 0, buf, sizeof buf), 0);
}

// The usual request form is matched directly; near misses of it must get
// the general reader's answer: the same request with a space after the
// colon (which only the general reader takes) answers the same.
TEST(FusionDecompressJson, UsualRequestFormReadsAsAnyOther) {
    // Each text is either the usual form or a near miss of it: a leading zero, a ctx_id past 2^64,
    // an escaped slash, a control byte, an extra key, trailing text, or a stray quote.
    const uint64_t ctx = fresh_ctx();
    const std::string full = packet(63, 7, 24, 1700000000123, "7.ok|t>ok.C:TVK|");
    const std::string p = b64(full);
    const std::string c = std::to_string(ctx);
    const std::string texts[] = {
        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + p + "\"}",
        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + p + "\",\"registry_root\":null}",
        "{\"ctx_id\":0" + c + ",\"packet_b64\":\"" + p + "\"}",                   // leading zero
        "{\"ctx_id\":18446744073709551616,\"packet_b64\":\"" + p + "\"}",         // 2^64
        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + p.substr(0, 8) + "\\/" + p.substr(9) + "\"}",
        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + p.substr(0, 8) + "\x01" + p.substr(8) + "\"}",
        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + p + "\",\"registry_root\":null,\"x\":1}",
        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + p + "\"}}",
        "{\"ctx_id\":" + c + ",\"packet_b64\":\"" + p.substr(0, 8) + "\"" + p.substr(8) + "\"}",
    };
    for (const std::string& t : texts) {
        std::string spaced = t;
        // The space goes after the first colon, the one after "ctx_id", which pushes the request
        // onto the general reader.
        spaced.insert(spaced.find(':') + 1, " ");
        const std::string answer = call(kv_fusion_decompress_json_v1, t);
        EXPECT_EQ(answer, call(kv_fusion_decompress_json_v1, spaced)) << t;
        EXPECT_FALSE(answer.empty()) << t;
    }
    // And the first two are whole answers, not errors.
    EXPECT_EQ(call(kv_fusion_decompress_json_v1, texts[0]).rfind("{\"__packet_meta__\"", 0), 0u);
    EXPECT_EQ(call(kv_fusion_decompress_json_v1, texts[1]).rfind("{\"__packet_meta__\"", 0), 0u);
}

TEST(FusionDecompressJson, CrcMismatchObject) {
    const uint64_t ctx = fresh_ctx();
    const std::string good = packet(63, 7, 24, 1700000000123, "7.ok|t>ok.C:TVK|");
    // Flipping bit 0x40 of any byte must give crc16_ok false, with the error appended after the
    // meta object.
    for (size_t i = 0; i < good.size(); ++i) {
        if (i == 1) continue;  // the route count moves the fields instead
        std::string bad = good;
        bad[i] = char(bad[i] ^ 0x40);
        const std::string answer = receive(ctx, bad);
        EXPECT_NE(answer.find(R"("crc16_ok":false)"), std::string::npos) << i;
        EXPECT_TRUE(answer.ends_with(R"(,"error":"CRC16 mismatch"})")) << i;
    }
    std::string bad = good;
    // Byte 6 is the tid, after the command, the route count and the four aid bytes. The meta
    // object reports the altered tid even though the CRC fails.
    bad[6] = 25;  // tid
    EXPECT_EQ(receive(ctx, bad),
              "{\"__packet_meta__\":" + meta(63, false, 7, 25, 1700000000123) + ",\"error\":\"CRC16 mismatch\"}");
    // The CRC-8 byte is not checked once the CRC-16 covers it.
    std::string crc8 = good;
    // The CRC-8 byte is flipped, then the CRC-16 (polynomial 0x1021, start 0xFFFF) is recomputed
    // over all but the last two bytes and stored high byte first; the answer must equal the
    // untouched packet's.
    crc8[crc8.size() - 3] ^= 1;
    const uint16_t c16 = kv_crc16_ccitt(reinterpret_cast<const uint8_t*>(crc8.data()), crc8.size() - 2, 0x1021, 0xFFFF);
    crc8[crc8.size() - 2] = char(c16 >> 8);
    crc8[crc8.size() - 1] = char(c16);
    EXPECT_EQ(receive(ctx, crc8), receive(ctx, good));
}

TEST(FusionDecompressJson, HeaderForms) {
    const uint64_t ctx = fresh_ctx();
    // Secure commands act as their base command.
    const std::string reading = R"(,"id":"7","s":"ok","s1_id":"t","s1_s":"a","s1_u":"","s1_v":)";
    // Commands 64, 128 and 171 are the secure forms of 63, 127 and 170. The timestamp slot in the
    // template adds t_raw, which follows each packet's timestamp: 1, then 2, then 3.
    EXPECT_EQ(receive(ctx, packet(64, 7, 24, 1, "7.ok." + ts_text(1) + "|t>a:1|")),
              "{\"__packet_meta__\":" + meta(64, true, 7, 24, 1, 63, true) + reading + R"(0.0001,"t_raw":1})");
    EXPECT_EQ(receive(ctx, packet(128, 7, 24, 2, "")),
              "{\"__packet_meta__\":" + meta(128, true, 7, 24, 2, 127, true) + reading + R"(0.0001,"t_raw":2})");
    EXPECT_EQ(receive(ctx, packet(171, 7, 24, 3, "\x02\x01" "2")),
              "{\"__packet_meta__\":" + meta(171, true, 7, 24, 3, 170, true) + reading + R"(0.0002,"t_raw":3})");
    // Empty and undecodable FULL texts render only the meta object.
    EXPECT_EQ(receive(ctx, packet(63, 8, 30, 4, "")), "{\"__packet_meta__\":" + meta(63, true, 8, 30, 4) + "}");
    // A FULL body with an invalid UTF-8 byte renders only the meta object, like an empty one.
    EXPECT_EQ(receive(ctx, packet(63, 8, 30, 4, "\xFF.x|a>b:1|")),
              "{\"__packet_meta__\":" + meta(63, true, 8, 30, 4) + "}");
    // Route of two: the source is the last entry.
    std::string two("\x3F\x02\x00\x00\x00\x01\x00\x00\x00\x09\x18\0\0\0\0\0\x05", 17);
    two += "T.s|x>a:1|";
    two += '\0';
    const uint16_t c16 = kv_crc16_ccitt(reinterpret_cast<const uint8_t*>(two.data()), two.size(), 0x1021, 0xFFFF);
    two += char(c16 >> 8);
    two += char(c16);
    EXPECT_EQ(receive(ctx, two), "{\"__packet_meta__\":" + meta(63, true, 9, 24, 5) +
                                     R"(,"id":"T","s":"s","s1_id":"x","s1_s":"a","s1_u":"","s1_v":0.0001})");
    // The rendering skips a source id prefix, the state learns the template...
    const uint64_t other = fresh_ctx();
    const std::string x_reading = R"(,"id":"T","s":"s","s1_id":"x","s1_s":"a","s1_u":"","s1_v":0.0001,"t_raw":)";
    // The "pre;" prefix is skipped in the rendering, but the template is still learned under
    // source 3.
    EXPECT_EQ(receive(other, packet(63, 3, 24, 0, "pre;T.s.AAAAAAAA|x>a:1|")),
              "{\"__packet_meta__\":" + meta(63, true, 3, 24, 0) + x_reading + "0}");
    // ...and a HEART rebuilt from it carries the packet's timestamp text.
    EXPECT_EQ(receive(other, packet(127, 3, 24, 0x0102030405, "")),
              "{\"__packet_meta__\":" + meta(127, true, 3, 24, 0x0102030405) + x_reading + "4328719365}");
}

TEST(FusionDecompressJson, ContextsZeroAndOneAreOne) {
    // Context 1 is shared by the whole process; a source id no other test uses.
    EXPECT_NE(receive(0, packet(63, 0xBEEF01, 24, 0, "T.s|x>a:1|")), "");
    // A template learned through context 0 is found through context 1 and through a request with
    // no ctx_id. Context 2 is a separate one that has never seen the source.
    EXPECT_NE(receive(1, packet(127, 0xBEEF01, 24, 0, "")).find(R"("s1_id":"x")"), std::string::npos);
    EXPECT_NE(call(kv_fusion_decompress_json_v1,
                   R"({"packet_b64":")" + b64(packet(127, 0xBEEF01, 24, 0, "")) + "\"}")
                  .find(R"("s1_id":"x")"),
              std::string::npos);
    EXPECT_EQ(receive(2, packet(127, 0xBEEF01, 24, 0, "")), R"({"error":"fusion_receive_apply_failed"})");
}

TEST(FusionDecompressJson, NegotiationRepeatsTheCall) {
    const uint64_t ctx = fresh_ctx();
    const std::string req = decompress_req(ctx, packet(63, 7, 24, 1700000000123, "7.ok|t>ok.C:TVK|"));
    const auto* in = reinterpret_cast<const uint8_t*>(req.data());
    // A negative need is minus the answer size. A buffer one byte short returns need again, while
    // the exact size returns the length.
    const int32_t need = kv_fusion_decompress_json_v1(in, req.size(), nullptr, 0);
    ASSERT_LT(need, 0);
    std::string out(size_t(-need), '\0');
    EXPECT_EQ(kv_fusion_decompress_json_v1(in, req.size(), reinterpret_cast<uint8_t*>(out.data()), out.size() - 1),
              need);
    EXPECT_EQ(kv_fusion_decompress_json_v1(in, req.size(), reinterpret_cast<uint8_t*>(out.data()), out.size()),
              -need);
    EXPECT_EQ(out.back(), '}');
}

// ---- a message survives HEART and DIFF packets ---------------------------

TEST(FusionLoop, MessageRendersAfterFullHeartAndDiff) {
    const uint64_t tx = fresh_ctx(), rx = fresh_ctx();
    const std::string ts = ts_text(1700000000123);
    // The three readings go out as FULL, HEART and DIFF; the message from the "@" tail must render
    // in each answer.
    for (const std::string& raw : {"7;7.ok." + ts + "|t>ok.C:TVK|@aGk", "7;7.ok." + ts + "|t>ok.C:TVK|@aGk",
                                   "7;7.ok." + ts + "|t>ok.C:TVL|@aGk"}) {
        const std::string pkt = run(tx, raw);
        ASSERT_FALSE(pkt.empty());
        const std::string answer = receive(rx, pkt);
        EXPECT_NE(answer.find(R"("msg":"hi")"), std::string::npos) << int(uint8_t(pkt[0])) << answer;
    }
}

// ---- registry files -----------------------------------------------------

TEST(RegistryFiles, RunWritesTheSourceFileAndANewContextReadsIt) {
    TempDir dir;
    const std::string root = dir.root_field();
    const std::string raw = "N1.AAAAAAAA|temp>21.5:C|";
    const uint64_t ctx = fresh_ctx();
    EXPECT_EQ(run(ctx, raw, R"("src_aid":1234,)" + root), packet(63, 1234, 24, 0, raw));
    const fs::path file = dir.path / "00" / "00" / "1234.json";
    EXPECT_EQ(read_file(file),
              "{\n  \"aid\": \"1234\",\n  \"templates\": {\n    \"24\": {\n"
              "      \"sig\": \"N1.{TS}|temp>\\u0001:\\u0001|\",\n      \"last_vals_bin\": [\n"
              "        \"MjEuNQ==\",\n        \"Qw==\"\n      ]\n    }\n  }\n}");
    // Replacement leaves no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // A new context continues from the file; the trailing "/" names the same directory.
    const std::string slash_root = "\"registry_root\":" + json_quoted(dir.str() + "/");
    // A fresh context loads the file, so the same reading is a HEART. A changed value becomes a
    // DIFF with mask bit 0 and the 4-byte text "21.6", and the file is rewritten.
    EXPECT_EQ(run(fresh_ctx(), raw, R"("src_aid":1234,)" + slash_root), packet(127, 1234, 24, 0, ""));
    EXPECT_EQ(run(fresh_ctx(), "N1.AAAAAAAA|temp>21.6:C|", R"("src_aid":1234,)" + root),
              packet(170, 1234, 24, 0, "\x01\x04" "21.6"));
    EXPECT_NE(read_file(file).find("MjEuNg=="), std::string::npos);
}

TEST(RegistryFiles, LoadedOnlyWhileTheContextLacksTheSource) {
    TempDir dir;
    const std::string extra = R"("src_aid":5,)" + dir.root_field();
    const uint64_t ctx = fresh_ctx();
    run(ctx, "a.AAAAAAAA|t>1:2|", extra);
    const fs::path file = dir.path / "00" / "00" / "5.json";
    // The file is overwritten while the context still holds source 5.
    std::ofstream(file, std::ios::trunc) << R"({"templates":{"24":{"sig":"other","last_vals_bin":[]}}})";
    // The context already holds the source, so it keeps its own memory and ignores the edited
    // file.
    EXPECT_EQ(run(ctx, "a.AAAAAAAA|t>1:2|", extra), packet(127, 5, 24, 0, ""));
    // A fresh context believes the edited file: the reading is new to it.
    EXPECT_EQ(run(fresh_ctx(), "a.AAAAAAAA|t>1:2|", extra), packet(63, 5, 25, 0, "a.AAAAAAAA|t>1:2|"));
}

TEST(RegistryFiles, UnusableFilesAndRootsAreIgnored) {
    TempDir dir;
    const std::string raw = "a.AAAAAAAA|t>1:2|";
    const fs::path d00 = dir.path / "00" / "00";
    fs::create_directories(d00);
    // Trailing text after the JSON object makes this file unusable.
    std::ofstream(d00 / "1.json") << "{\"templates\":{\"24\":{\"sig\":\"a.{TS}|t>\\u0001:\\u0001|\"}}} x";
    fs::create_directory(d00 / "2.json");
    // A FIFO that the loader opened in blocking mode would hang the test here.
    ASSERT_EQ(::mkfifo((d00 / "3.json").c_str(), 0600), 0);  // must not block the loader
    std::ofstream(d00 / ".4.json.1.1.tmp") << "{\"templates\":{\"24\":{\"sig\":\"a.{TS}|t>\\u0001:\\u0001|\"}}}";
    for (uint32_t aid : {1u, 2u, 3u, 4u}) {
        const std::string extra = "\"src_aid\":" + std::to_string(aid) + "," + dir.root_field();
        // Each unusable entry (trailing text, a directory, a FIFO, a temporary name) is ignored,
        // so the first reading is a FULL under tid 24.
        EXPECT_EQ(run(fresh_ctx(), raw, extra), packet(63, aid, 24, 0, raw)) << aid;
    }
    EXPECT_TRUE(fs::is_directory(d00 / "2.json"));

    // No registry at all: an empty root, and a root that a NUL would cut short.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path);
    // An empty root, or one with a NUL inside it, means no registry. The checks below confirm that
    // neither "sub" nor a file in the current directory was created.
    EXPECT_EQ(run(fresh_ctx(), raw, R"("src_aid":6,"registry_root":"")"), packet(63, 6, 24, 0, raw));
    EXPECT_EQ(run(fresh_ctx(), raw, R"("src_aid":6,"registry_root":"sub\u0000x")"), packet(63, 6, 24, 0, raw));
    EXPECT_EQ(receive(fresh_ctx(), packet(63, 6, 24, 0, raw), R"("registry_root":"sub\u0000x")").empty(), false);
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(dir.path / "sub"));
    EXPECT_FALSE(fs::exists(dir.path / "6.json"));

    // A relative root is taken from the current directory; the directories are made as needed.
    fs::current_path(dir.path);
    // A relative root is resolved from the current directory, and the two directory levels are
    // made on demand.
    run(fresh_ctx(), raw, R"("src_aid":305419896,"registry_root":"rel/deeper")");
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_regular_file(dir.path / "rel" / "deeper" / "03" / "05" / "305419896.json"));
}

TEST(RegistryFiles, ReceiverSavesAfterFullAndDiff) {
    TempDir dir;
    const std::string root = dir.root_field();
    const uint64_t rx = fresh_ctx();
    // The receiver saves after a FULL: the signature, the values "a" and "1", and next_tid one
    // past the tid received.
    receive(rx, packet(63, 77, 40, 0, "T.s|x>a:1|"), root);
    const fs::path file = dir.path / "00" / "00" / "77.json";
    kv::SourceState s;
    ASSERT_TRUE(kv::registry_source_from_text(read_file(file), s));
    EXPECT_EQ(s.sig_by_tid.at(40u), "T.{TS}|x>\x01:\x01|");
    EXPECT_EQ(s.last_vals.at(40u), (std::vector<std::string>{"a", "1"}));
    EXPECT_EQ(s.next_tid, 41u);
    // After a DIFF the file holds the new value, and a fresh context's HEART renders it.
    receive(rx, packet(170, 77, 40, 0, "\x02\x01" "2"), root);
    ASSERT_TRUE(kv::registry_source_from_text(read_file(file), s));
    EXPECT_EQ(s.last_vals.at(40u), (std::vector<std::string>{"a", "2"}));
    // A new receiver context continues from the file.
    EXPECT_NE(receive(fresh_ctx(), packet(127, 77, 40, 0, ""), root).find(R"("s1_v":0.0002)"), std::string::npos);
}

// A context dropped from the cache for idleness is rebuilt from the registry.
TEST(RegistryFiles, IdleContextComesBackFromTheRegistry) {
    // The cache's clock is injected, so advancing it by 3601 seconds makes the context idle. The
    // next call then rebuilds it: from the registry file, which gives a HEART, or from nothing,
    // which gives a FULL.
    auto now = std::make_shared<std::atomic<uint64_t>>(100);
    kv::ContextCache cache([now] { return now->load(); });
    TempDir dir;
    const std::string raw = "n.AAAAAAAA|t>OK:1|";
    auto send = [&](std::string_view extra) {
        const std::string req = run_req(3, raw, extra);
        std::string out(256, '\0');
        const int32_t n = kv::fusion_run_json(cache, req, reinterpret_cast<uint8_t*>(out.data()), out.size());
        out.resize(size_t(n > 0 ? n : 0));
        return out;
    };
    EXPECT_EQ(send(dir.root_field()), packet(63, 0, 24, 0, raw));
    *now += 3601;
    EXPECT_EQ(send(dir.root_field()), packet(127, 0, 24, 0, ""));
    *now += 3601;
    EXPECT_EQ(send(""), packet(63, 0, 24, 0, raw));  // no registry: starts over
}

}  // namespace

// The golden corpus: what the C interface answers for a fixed fleet and a
// set of hostile and wide inputs, byte for byte. The corpus in
// tests/golden/corpus/ was written on x86-64; every other processor must
// reproduce it exactly, since packets, batch results and registry files
// travel between machines of different byte order and word size.
//
//   kv_golden check DIR   regenerates everything and compares it with DIR
//   kv_golden write DIR   (re)writes the corpus into DIR
//
// It calls only the public header, and builds its requests byte by byte
// here, so a byte-order slip in the library's own helpers cannot hide
// behind the same slip in the test.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "korvantessel_tamrel.h"

namespace fs = std::filesystem;

namespace {

using Files = std::map<std::string, std::string>;  // corpus name -> bytes

// ---- request building (big-endian, by hand) ------------------------------

void u8(std::string& b, unsigned v) { b.push_back(char(v & 0xFF)); }
// Writes the most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04 on every
// host, whatever its own byte order.
void u32(std::string& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xFF));
}
// Same order as u32, over eight bytes: the byte holding bits 56..63 goes out first.
void u64(std::string& b, uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) b.push_back(char((v >> s) & 0xFF));
}
// Copies the double's IEEE bit pattern into an integer and writes that big-endian, so the bytes
// are fixed by the value alone; -0.0 keeps its sign bit and differs from 0.0.
void f64(std::string& b, double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    u64(b, bits);
}
// A length prefix of four big-endian bytes followed by the raw bytes; an empty string writes just
// 00 00 00 00.
void lp(std::string& b, std::string_view s) {
    u32(b, uint32_t(s.size()));
    b.append(s);
}

// Lower-case, two digits per byte, high nibble first: the byte 0xA5 becomes "a5". The input is
// read as unsigned so bytes above 0x7F index the table correctly.
std::string hex(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Standard base64 with '=' padding, built here so the test does not share the library's encoder:
// "abc" gives "YWJj" and "a" gives "YQ==". Whole groups of three bytes become four characters.
std::string b64(std::string_view s) {
    static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= s.size(); i += 3) {
        const uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(abc[(v >> k) & 63]);
    }
    // One or two bytes are left over: one byte yields two characters and "==", two bytes yield
    // three characters and "=".
    if (i < s.size()) {
        uint32_t v = uint32_t(uint8_t(s[i])) << 16;
        if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
        out.push_back(abc[(v >> 18) & 63]);
        out.push_back(abc[(v >> 12) & 63]);
        out.push_back(i + 1 < s.size() ? abc[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string json_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(char(c));
        } else if (c < 0x20) {
            char e[8];
            std::snprintf(e, sizeof e, "\\u%04x", c);
            out += e;
        } else {
            out.push_back(char(c));
        }
    }
    return out + "\"";
}

// A packet as hex; the fixed error texts and refusals as they are.
std::string shown(const std::string& answer) {
    // An answer starting with '{' is a JSON error and one starting with '!' is a refusal from
    // call; both are printed as text, and anything else is binary and printed as hex.
    return answer.empty() || answer[0] == '{' || answer[0] == '!' ? answer : hex(answer);
}

using EntryPoint = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t) noexcept;

// One call with size negotiation as a host does it: a first call with no
// buffer for the pure calls, a generous buffer for those that change state.
// "!<n>" stands for an answer n <= 0, so refusals are part of the corpus.
std::string call(EntryPoint fn, std::string_view req) {
    // A single call into a 262144-byte buffer; a positive result is the answer's length and trims
    // the buffer to it.
    std::string out(1 << 18, '\0');
    const int32_t n = fn(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                         reinterpret_cast<uint8_t*>(out.data()), out.size());
    // Zero and every negative result become "!" and the number, e.g. "!0", so the corpus also pins
    // which requests are refused and how.
    if (n <= 0) return "!" + std::to_string(n);
    out.resize(size_t(n));
    return out;
}

// ---- the fleet ------------------------------------------------------------

struct Sensor {
    // One sensor as written into a record: id, status, value and unit, in that order.
    std::string id, status;
    double value;
    std::string unit;
};

// One reading of a source. A null geohash, url or msg means the field is absent, which is written
// differently from an empty string.
struct Fact {
    std::string device, status;
    double ts;
    std::vector<Sensor> sensors;
    const char *geohash = nullptr, *url = nullptr, *msg = nullptr;
};

// Builds the binary fact record: device, status, timestamp, sensor count, then each sensor's four
// fields, then the three optional strings.
std::string record(const Fact& f) {
    std::string b;
    lp(b, f.device);
    lp(b, f.status);
    f64(b, f.ts);
    u32(b, uint32_t(f.sensors.size()));
    for (const Sensor& s : f.sensors) {
        lp(b, s.id);
        lp(b, s.status);
        f64(b, s.value);
        lp(b, s.unit);
    }
    // Fixed order geohash, url, msg; an absent field is the length 0xFFFFFFFF with no bytes after
    // it, while "" would be a length of 0.
    for (const char* o : {f.geohash, f.url, f.msg}) {
        if (o) lp(b, o);
        else u32(b, 0xFFFFFFFFu);
    }
    return b;
}

// A fixed generator: integer steps only, so every machine draws the same.
struct Lcg {
    uint64_t s;
    uint32_t next() {
        // Unsigned multiply and add wrap modulo 2^64 by definition, so the sequence is identical
        // on every machine. next returns the top 31 bits of the state.
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
};

// Source `aid` at `tick`: a few sensors drifting in hundredths, a status
// that changes now and then (a new template), one source that never
// changes (HEART packets).
Fact fleet_fact(uint32_t aid, int tick) {
    static const char* const units[] = {"Cel", "kPa", "%", "m/s2", "1500W", "lx"};
    // Seeded from the source number only, so each source draws the same bases at every tick. A
    // still sensor takes no drift draw, which shifts the draws of the sensors after it.
    Lcg g{aid * 7919ull};
    Fact f;
    f.device = "node" + std::to_string(aid);
    // Source 102 switches its status from tick 3 on, which forces a new template from then.
    f.status = (aid == 102 && tick >= 3) ? "WARN" : "OK";
    // Five seconds per tick: tick 2 gives 1700000010.0.
    f.ts = 1700000000.0 + 5.0 * tick;
    // Sensor counts: 101 has 4, 102 has 5, 103 has 6, 104 has 3.
    const int n = 3 + int(aid % 4);
    for (int i = 0; i < n; ++i) {
        // g.next() % 40000 lies in 0..39999; minus 10000 and divided by 100 gives a base from
        // -100.00 to 299.99 in hundredths.
        const double base = double(int(g.next() % 40000) - 10000) / 100.0;
        // Every sensor of source 104 and every third sensor (i = 2, 5) of the others stays fixed,
        // so some readings repeat unchanged.
        const bool still = aid == 104 || i % 3 == 2;
        // Drift comes in quarter steps scaled by the tick: a draw with % 9 == 3 at tick 2 gives 3
        // * 2 / 4 = 1.5.
        const double drift = still ? 0.0 : double(int(g.next() % 9) * tick) / 4.0;
        // The first sensor of each source reports "ERR" at tick 4 only.
        f.sensors.push_back({"s" + std::to_string(i + 1), (tick == 4 && i == 0) ? "ERR" : "OK", base + drift,
                             units[(aid + uint32_t(i)) % 6]});
    }
    // Only 101 carries a geohash and only 103 a URL; the others leave all three optional fields
    // absent.
    if (aid == 101) f.geohash = "u4pruyd";
    if (aid == 103) f.url = "https://x.example/a?b=1";
    return f;
}

// A reading of 110 sensors, a few of them changing per tick.
Fact wide_fact(int tick) {
    // One second per tick; the brace form leaves the three optional pointers null.
    Fact f{"wide", "OK", 1700000600.0 + tick, {}};
    for (int i = 0; i < 110; ++i) {
        // Sensors whose index matches tick % 11 take (3i + tick) / 8 and the rest take i / 2 - 20.
        // At tick 0, sensor 11 gives 33 / 8 = 4.125 and sensor 1 gives -19.5; at tick 1 the
        // changed set moves to 1, 12, 23 and so on.
        const double v = (i % 11 == tick % 11) ? double(i * 3 + tick) / 8.0 : double(i) / 2.0 - 20.0;
        // Every 17th sensor (0, 17, 34 and so on) reports "CAL"; odd indices use "Cel" and even
        // ones "V".
        f.sensors.push_back({"w" + std::to_string(i), i % 17 == 0 ? "CAL" : "OK", v, i % 2 ? "Cel" : "V"});
    }
    return f;
}

// Facts at the edges of what the text carries, and some that it refuses.
std::vector<Fact> hostile_facts() {
    std::vector<Fact> v;
    // Non-ASCII UTF-8 in the device and a sensor id, negative zero, a large value, a
    // denormal-range value, a quote, backslash and tab in names and status, a DEL byte as unit,
    // and a message with characters that need escaping.
    v.push_back({"h\xC3\xA9t\xC3\xA9", "OK", 1700000000.5,
                 {{"\xE6\xB9\xBF\xE5\xBA\xA6", "OK", -0.0, "%"},
                  {"big", "OK", 92233720368.0, "Cel"},
                  {"tiny", "OK", 1e-300, "Cel"},
                  {"neg", "OK", -123456.789, "kPa"},
                  {"q\"\\", "O\tK", 0.5, "\x7f"}},
                 nullptr, nullptr, "quote \" backslash \\ tab \t end"});
    // An empty device and status with no sensors.
    v.push_back({"", "", 0.0, {}});
    // 281474976710.655 seconds is 281474976710655 ms, which is 2^48 - 1.
    v.push_back({"d", "OK", 281474976710.655, {{"a", "OK", 1.0, ""}}});     // largest timestamp in ms
    v.push_back({"node.1", "OK", 1700000000.0, {}});                         // refused: "." in the id
    v.push_back({"d", "OK", 1.0, {{"s", "OK", 1e300, "Cel"}}});              // refused: too large
    v.push_back({"d", "OK", -1.0, {}});                                      // refused: negative time
    v.push_back({"d", "OK", 1.0, {{"s", "OK", std::numeric_limits<double>::infinity(), "C"}}});  // refused: not finite
    v.push_back({"d|x", "OK", 1.0, {}});                                     // refused: separator
    return v;
}

// Precision as u32 and one flag byte, then a list of two string pairs and a list of one pair, each
// led by its count; flows calls this with precision 4 and flag 1.
std::string config_blob(uint32_t precision, uint8_t seconds_to_ms) {
    std::string b;
    u32(b, precision);
    u8(b, seconds_to_ms);
    u32(b, 2);
    lp(b, "cel");
    lp(b, "C");
    lp(b, "kpa");
    lp(b, "P");
    u32(b, 1);
    lp(b, "ok");
    lp(b, "U");
    return b;
}

// Runs a fact record through the compressor handle; the text it returns is used below as the raw
// input of the JSON run.
std::string compress(uint64_t comp, const Fact& f) {
    const std::string rec = record(f);
    std::string out(1 << 16, '\0');
    const int32_t n = kv_compress_fact_v1(comp, reinterpret_cast<const uint8_t*>(rec.data()), rec.size(),
                                          reinterpret_cast<uint8_t*>(out.data()), out.size());
    // A refusal comes back as "!n", never as an empty string, so callers may read text[0].
    if (n <= 0) return "!" + std::to_string(n);
    out.resize(size_t(n));
    return out;
}

// Empty means no registry: nothing is added. Otherwise it is a comma-led JSON member meant to be
// appended just before the closing brace.
std::string registry_req(const std::string& root) { return root.empty() ? "" : ",\"registry_root\":" + json_text(root); }

// ---- the sections -----------------------------------------------------------

std::string primitives() {
    std::string t;
    const std::string check = "123456789";
    std::string ramp;
    // Byte i is (37i + 11) mod 256; 37 is odd, so any 256 consecutive bytes all differ. The ramp
    // starts 11, 48, 85.
    for (int i = 0; i < 300; ++i) ramp.push_back(char((i * 37 + 11) & 0xFF));
    const auto* c = reinterpret_cast<const uint8_t*>(check.data());
    const auto* r = reinterpret_cast<const uint8_t*>(ramp.data());
    char line[256];
    // Every offset plus length stays inside the ramp: bytes past its end are
    // whatever the allocation holds, which differs between builds.
    for (size_t len : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(17), size_t(64), size_t(297)}) {
        for (size_t off : {size_t(0), size_t(1), size_t(3)}) {
            // Four checksums per slice: the CCITT form with 0x1021 and start 0xFFFF, the public
            // variant with 0x8005 and start 0, and two CRC-8 settings.
            std::snprintf(line, sizeof line, "crc len=%zu off=%zu crc16=%04x crc16(8005,0)=%04x crc8=%02x crc8(31,ff)=%02x\n",
                          len, off, kv_crc16_ccitt(r + off, len, 0x1021, 0xFFFF), kv_crc16_ccitt_pub(r + off, len, 0x8005, 0),
                          kv_crc8(r + off, len, 0x07, 0), kv_crc8(r + off, len, 0x31, 0xFF));
            t += line;
        }
    }
    // "123456789" is the usual CRC check input, so these two values can be compared with published
    // check values.
    std::snprintf(line, sizeof line, "crc check=%04x %02x\n", kv_crc16_ccitt(c, 9, 0x1021, 0xFFFF), kv_crc8(c, 9, 0x07, 0));
    t += line;
    // Each value goes through an encode and decode round trip; the extremes and -1 test the sign
    // and overflow handling.
    for (int64_t v : {int64_t(0), int64_t(1), int64_t(61), int64_t(62), int64_t(-1), int64_t(1700000000000),
                      INT64_MAX, INT64_MIN}) {
        char b[32];
        const int32_t ok = kv_b62_encode_i64(v, b, sizeof b);
        int32_t back_ok = 0;
        // A failed encode prints "!" and skips the decode, so back and back_ok show as 0.
        const int64_t back = ok ? kv_b62_decode_i64(b, &back_ok) : 0;
        t += "b62 " + std::to_string(v) + " " + (ok ? b : "!") + " " + std::to_string(back) + " " +
             std::to_string(back_ok) + "\n";
    }
    // Decodes texts that were not made by the encoder: a minus sign, a long run of digits, an
    // empty text and a character outside the alphabet. The value and the flag are recorded
    // whatever they are.
    for (const char* text : {"zZ", "-zZ", "ZZZZZZZZZZZZZ", "", "a!b"}) {
        int32_t ok = 0;
        const int64_t v = kv_b62_decode_i64(text, &ok);
        t += std::string("b62 decode \"") + text + "\" " + std::to_string(v) + " " + std::to_string(ok) + "\n";
    }
    uint8_t key[32];
    kv_derive_session_key(1700000000123ull, 0xFFFFFFFFFFFFFFFFull, key);
    t += "session_key " + hex(std::string_view(reinterpret_cast<char*>(key), 32)) + "\n";
    // Offsets inside the 32-byte key, just past it (33) and negative (-7). Only the first 40
    // masked bytes are shown, and a CRC over all 300 covers the rest.
    for (int32_t offset : {0, 5, 31, 33, -7}) {
        std::string masked(ramp.size(), '\0');
        kv_xor_payload(r, ramp.size(), key, 32, offset, reinterpret_cast<uint8_t*>(masked.data()));
        t += "xor offset=" + std::to_string(offset) + " " + hex(masked.substr(0, 40)) + " crc=" +
             std::to_string(kv_crc16_ccitt(reinterpret_cast<const uint8_t*>(masked.data()), masked.size(), 0x1021, 0xFFFF)) +
             "\n";
    }
    // Command numbers on both sides of 64, 128 and 171, plus -1, each through the three command
    // predicates.
    for (int32_t cmd : {0, 63, 64, 127, 128, 170, 171, 255, -1})
        t += "cmd " + std::to_string(cmd) + " " + std::to_string(kv_cmd_is_data(cmd)) + " " +
             std::to_string(kv_cmd_normalize_data(cmd)) + " " + std::to_string(kv_cmd_secure_variant(cmd)) + "\n";
    // Decomposition blobs: lengths and counts are written big-endian.
    for (const char* raw : {"7;n1.AYvP5WgA|t>U.C:yG|p>ERR:-O|", "n.ts|a>1:2:3|b>x|", "plain text", "n.\xff|a>1|"}) {
        // A 4096-byte buffer; a result of zero or below is recorded as "!n" instead of output.
        std::string out(4096, '\0');
        const int32_t n = kv_auto_decompose_input(reinterpret_cast<const uint8_t*>(raw), std::strlen(raw),
                                                  reinterpret_cast<uint8_t*>(out.data()), out.size());
        // The raw text is printed as hex too, because one input holds a 0xFF byte.
        t += "decompose " + hex(raw) + " " + (n > 0 ? hex(out.substr(0, size_t(n))) : "!" + std::to_string(n)) + "\n";
    }
    return t;
}

// Fusion states through the handle interface: frames of an encoder, and
// what a decoder seeded with the first template rebuilds from the others.
std::string fusion_states() {
    std::string t;
    // Two separate handles: enc makes frames from values, and dec is seeded from round 0 and
    // rebuilds the later rounds from enc's frames.
    const uint64_t enc = kv_fusion_state_create_v1();
    const uint64_t dec = kv_fusion_state_create_v1();
    // Three values per round: round 1 repeats round 0, round 2 changes one value, and round 3
    // changes all three, one of them to empty.
    const std::string tmpl = "n1.{TS}|a>\x01:\x01|b>\x01|";  // \x01 marks a value
    const std::vector<std::vector<std::string>> rounds = {
        {"1", "2", "3"}, {"1", "2", "3"}, {"1", "20", "3"}, {"-5", "", "3000000"}};
    for (size_t k = 0; k < rounds.size(); ++k) {
        std::string in;
        // Apply request: the number 4242, a zero byte, the template, then the value count and each
        // value length-prefixed.
        u32(in, 4242);
        u8(in, 0);
        lp(in, tmpl);
        u32(in, uint32_t(rounds[k].size()));
        for (const auto& v : rounds[k]) lp(in, v);
        std::string frame(32794, '\0');
        const int32_t n = kv_fusion_state_apply_v1(enc, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                                                   reinterpret_cast<uint8_t*>(frame.data()), frame.size());
        t += "apply " + std::to_string(k) + " " + (n > 0 ? hex(frame.substr(0, size_t(n))) : "!" + std::to_string(n)) + "\n";
        // Results below 10 bytes, refusals among them, are only recorded, since the receive step
        // cuts the first 10 bytes off.
        if (n < 10) continue;
        frame.resize(size_t(n));
        // Round 0 is not received; its frame only gives the decoder the template and the first
        // values.
        if (k == 0) {
            // The decoder learns the template under the tid the frame names.
            std::string seed;
            u32(seed, 4242);
            u32(seed, 1);
            // The four bytes after the frame's first byte go into the seed unchanged, so the
            // decoder keys the template exactly as the encoder did.
            seed.append(frame, 1, 4);
            lp(seed, tmpl);
            u32(seed, uint32_t(rounds[0].size()));
            for (const auto& v : rounds[0]) lp(seed, v);
            t += "seed " + std::to_string(kv_fusion_state_seed_v1(dec, reinterpret_cast<const uint8_t*>(seed.data()),
                                                                  seed.size())) + "\n";
            continue;
        }
        // Receive request: 4242, the frame's first byte, its next four bytes, a fixed timestamp
        // text, and everything after the frame's first 10 bytes as a length-prefixed body.
        std::string rx;
        u32(rx, 4242);
        rx.push_back(frame[0]);
        rx.append(frame, 1, 4);
        lp(rx, "AYvP5W");
        lp(rx, std::string_view(frame).substr(10));
        std::string out(4096, '\0');
        const int32_t m = kv_fusion_state_receive_apply_v1(dec, reinterpret_cast<const uint8_t*>(rx.data()), rx.size(),
                                                           reinterpret_cast<uint8_t*>(out.data()), out.size());
        // The rebuilt answer is stored JSON-quoted so any control bytes stay on one line.
        t += "receive " + std::to_string(k) + " " + (m > 0 ? json_text(out.substr(0, size_t(m))) : "!" + std::to_string(m)) + "\n";
    }
    kv_fusion_state_free_v1(enc);
    kv_fusion_state_free_v1(dec);
    return t;
}

// Two texts: run holds the JSON run, the decodes and the hostile requests; batch holds the batch
// results and their decodes.
struct Flows {
    std::string run, batch;
};

// The fleet through the JSON run (sender context, registry saved) and the
// decompression (receiver context), then the same facts through the batch.
Flows flows(const std::string& reg_run, const std::string& reg_batch, const std::string& reg_rx) {
    Flows o;
    const std::string config = config_blob(4, 1);
    const uint64_t comp = kv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
    // Four separate contexts, so the run path and the batch path each keep their own sender and
    // receiver state and do not see each other's templates.
    const uint64_t run_ctx = 910001, rx_ctx = 910002, batch_ctx = 910003, batch_rx = 910004;
    const uint32_t aids[] = {101, 102, 103, 104};

    // Builds a decompress request from a context, the packet in base64 and an optional registry
    // root.
    auto decode = [&](uint64_t ctx, std::string_view packet, const std::string& root) {
        return call(kv_fusion_decompress_json_v1,
                    "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64(packet) + "\"" +
                        registry_req(root) + "}");
    };
    // The raw input is "aid;text" JSON-quoted; strategy is "" or "full".
    auto run = [&](uint32_t aid, const std::string& text, const char* strategy) {
        return call(kv_fusion_run_json_v1, "{\"ctx_id\":" + std::to_string(run_ctx) + ",\"raw_input\":" +
                                               json_text(std::to_string(aid) + ";" + text) + ",\"strategy\":\"" +
                                               strategy + "\"" + registry_req(reg_run) + "}");
    };

    // Six ticks; the wide source 200 joins at ticks 0 and 1, and the hostile facts at tick 2 under
    // source 300.
    for (int tick = 0; tick < 6; ++tick) {
        std::vector<std::pair<uint32_t, Fact>> items;
        for (uint32_t aid : aids) items.push_back({aid, fleet_fact(aid, tick)});
        if (tick < 2) items.push_back({200, wide_fact(tick)});
        if (tick == 2)
            for (const Fact& h : hostile_facts()) items.push_back({300, h});
        for (const auto& [aid, fact] : items) {
            const std::string text = compress(comp, fact);
            o.run += "fact " + std::to_string(aid) + " " + json_text(text) + "\n";
            // A refused fact never reaches the run; its refusal is already in the corpus.
            if (text[0] == '!') continue;
            // At tick 5 source 101 is forced to send a full packet, even though earlier ticks
            // built up its state.
            const std::string packet = run(aid, text, tick == 5 && aid == 101 ? "full" : "");
            o.run += "packet " + shown(packet) + "\n";
            // Only binary packets are decoded; JSON errors and refusals stop here.
            if (packet[0] == '{' || packet[0] == '!') continue;
            o.run += "answer " + decode(rx_ctx, packet, reg_rx) + "\n";
        }
        // The batch: all items of the tick in one call.
        std::string req;
        // Batch request: compressor handle, context, item count, registry root, then per item the
        // source, a flag byte and the uncompressed record. Refused hostile facts are included here
        // too.
        u64(req, comp);
        u64(req, batch_ctx);
        u32(req, uint32_t(items.size()));
        lp(req, reg_batch);
        for (const auto& [aid, fact] : items) {
            u32(req, aid);
            // The flag is set only for source 102 at tick 5.
            u8(req, tick == 5 && aid == 102 ? 1 : 0);
            lp(req, record(fact));
        }
        const std::string result = call(kv_pipeline_batch_v1, req);
        o.batch += "batch " + std::to_string(tick) + " " + hex(result) + "\n";
        // Cut the result into packets and decode each on its own context.
        size_t pos = 4, item = 0;
        // A refusal yields nothing to cut, and items stop at the request's count, so each length
        // lines up with its source.
        while (result[0] != '!' && pos + 4 <= result.size() && item < items.size()) {
            const uint32_t aid = items[item++].first;
            const uint32_t n = uint32_t(uint8_t(result[pos])) << 24 | uint32_t(uint8_t(result[pos + 1])) << 16 |
                               uint32_t(uint8_t(result[pos + 2])) << 8 | uint8_t(result[pos + 3]);
            pos += 4;
            // A zero length means this item produced no packet; the item counter has already
            // advanced, so later sources still line up.
            if (n == 0 || pos + n > result.size()) continue;
            if (aid == 200) {  // the run section holds the wide answers already
                pos += n;
                continue;
            }
            // Batch packets are decoded on their own receiver context, without a registry.
            o.batch += "answer " + decode(batch_rx, std::string_view(result).substr(pos, n), "") + "\n";
            pos += n;
        }
    }

    // Hostile requests and packets.
    static const char* const bad_requests[] = {
        "", "{", "[]", "{\"ctx_id\":1}", "{\"ctx_id\":-1,\"raw_input\":\"1;n.AYvP5WgA|a>1|\"}",
        "{\"ctx_id\":910001,\"raw_input\":\"not a reading\"}", "{\"ctx_id\":910001,\"raw_input\":\"\\ud800\"}",
        "[910001,\"105;n.AYvP5WgA|a>1|\",\"full\",null,null]"};
    for (const char* req : bad_requests) o.run += "bad_run " + json_text(req) + " " + shown(call(kv_fusion_run_json_v1, req)) + "\n";
    // A known-good full packet from source 105, the base for every damaged packet below.
    const std::string good = run(105, "n.AYvP5WgA|a>U.C:yG|b>1|", "full");
    // The whole packet, then cut to 3 bytes, to 12 bytes and to all but its last byte.
    std::vector<std::string> packets = {good, good.substr(0, 3), good.substr(0, 12), good.substr(0, good.size() - 1)};
    std::string flipped = good;
    // Flipping the lowest bit of the last byte breaks the CRC.
    flipped.back() ^= 1;
    packets.push_back(flipped);
    // Packets whose CRC holds but whose command or template does not.
    auto with_crc = [](std::string p) {
        const uint32_t crc = kv_crc16_ccitt(reinterpret_cast<const uint8_t*>(p.data()), p.size() - 2, 0x1021, 0xFFFF);
        p[p.size() - 2] = char(crc >> 8);
        p[p.size() - 1] = char(crc);
        return p;
    };
    std::string unknown = good;
    // The first byte holds the command; 200 is a value the test treats as unknown.
    unknown[0] = char(200);
    packets.push_back(with_crc(unknown));
    std::string diff = good;
    diff[0] = char(KV_CMD_DIFF);
    diff[6] = char(99);  // a template the receiver never saw
    packets.push_back(with_crc(diff));
    // A HEART packet is the first 14 bytes plus two bytes for the CRC; "xx" only reserves them
    // until with_crc overwrites them.
    std::string heart = good.substr(0, 14) + "xx";
    heart[0] = char(KV_CMD_HEART);
    packets.push_back(with_crc(heart));
    for (const auto& p : packets) o.run += "bad_packet " + hex(p) + " " + decode(rx_ctx, p, "") + "\n";
    // "***" is not valid base64, and the empty packet decodes to zero bytes.
    for (const char* req : {"{\"ctx_id\":910002,\"packet_b64\":\"***\"}", "{\"ctx_id\":910002,\"packet_b64\":\"\"}"})
        o.run += "bad_decompress " + json_text(req) + " " + call(kv_fusion_decompress_json_v1, req) + "\n";
    kv_compressor_free_v1(comp);
    return o;
}

// Every file below root, by relative path.
void collect(const fs::path& root, const std::string& prefix, Files& files) {
    // Paths are sorted so the files are read in the same order on every machine.
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& p : paths) {
        // Opened in binary mode so no platform newline translation changes the bytes.
        std::ifstream in(p, std::ios::binary);
        // generic_string uses '/' separators, so corpus names agree across platforms.
        files[prefix + fs::relative(p, root).generic_string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
}

Files generate(const fs::path& scratch) {
    Files files;
    files["primitives.txt"] = primitives();
    files["fusion_states.txt"] = fusion_states();
    // The three registry roots lie under the scratch directory, so their files depend only on this
    // run.
    const fs::path run = scratch / "run", batch = scratch / "batch", rx = scratch / "rx";
    const Flows f = flows(run.string(), batch.string(), rx.string());
    files["run.txt"] = f.run;
    files["batch.txt"] = f.batch;
    // Registry files enter the corpus under a prefix per root; a root that was never created adds
    // nothing.
    for (const auto& [dir, name] : {std::pair{run, "registry_run/"}, {batch, "registry_batch/"}, {rx, "registry_rx/"}})
        if (fs::exists(dir)) collect(dir, name, files);
    return files;
}

// Where two texts first differ: line number and both lines.
void report_difference(const std::string& name, const std::string& want, const std::string& got) {
    // at ends at the first differing byte, or at the shorter length when one text is a prefix of
    // the other.
    size_t at = 0;
    while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
    const size_t line = size_t(std::count(want.begin(), want.begin() + long(at), '\n')) + 1;
    auto line_of = [&](const std::string& s) {
        // Finds where the line holding byte at begins; at = 0 means the first line.
        const size_t b = s.rfind('\n', at == 0 ? 0 : at - 1);
        const size_t start = (b == std::string::npos || at == 0) ? 0 : b + 1;
        // A line with no newline after it makes find return npos, and the difference is then
        // capped at 300 by the min.
        return s.substr(start, std::min<size_t>(s.find('\n', start) - start, 300));
    };
    std::fprintf(stderr, "%s: differs at byte %zu (line %zu)\n  want: %s\n  got:  %s\n", name.c_str(), at, line,
                 line_of(want).c_str(), line_of(got).c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Anything but exactly "check DIR" or "write DIR" prints the usage and exits with 2.
    if (argc != 3 || (std::strcmp(argv[1], "check") != 0 && std::strcmp(argv[1], "write") != 0)) {
        std::fprintf(stderr, "usage: kv_golden check|write DIR\n");
        return 2;
    }
    const fs::path dir = argv[2];
    // The process id keeps parallel runs apart. The directory is cleared first so leftovers from
    // an earlier run with the same id cannot enter the registry files.
    const fs::path scratch = fs::temp_directory_path() / ("kv_golden." + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const Files files = generate(scratch);
    // The scratch directory is gone before writing or comparing; only the collected bytes in files
    // remain.
    fs::remove_all(scratch);

    if (std::strcmp(argv[1], "write") == 0) {
        // The corpus directory is removed whole first, so files that are no longer produced do not
        // linger.
        fs::remove_all(dir);
        for (const auto& [name, bytes] : files) {
            // Names such as registry_run/... need their subdirectories created first.
            fs::create_directories((dir / name).parent_path());
            std::ofstream(dir / name, std::ios::binary) << bytes;
        }
        std::printf("wrote %zu files into %s\n", files.size(), dir.c_str());
        return 0;
    }
    Files want;
    // A missing directory leaves want empty, which makes check fail below even with no
    // differences.
    if (fs::is_directory(dir)) collect(dir, "", want);
    int bad = 0;
    // Every corpus file must be produced and match byte for byte; a mismatch reports where the
    // texts first differ.
    for (const auto& [name, bytes] : want) {
        const auto it = files.find(name);
        if (it == files.end()) {
            std::fprintf(stderr, "%s: in the corpus, not produced\n", name.c_str());
            ++bad;
        } else if (it->second != bytes) {
            report_difference(name, bytes, it->second);
            ++bad;
        }
    }
    // A file produced but absent from the corpus also counts as a difference.
    for (const auto& [name, bytes] : files)
        if (!want.count(name)) {
            std::fprintf(stderr, "%s: produced, not in the corpus\n", name.c_str());
            ++bad;
        }
    std::printf("golden corpus: %zu files, %d differ\n", want.size(), bad);
    // Success needs no differences and a corpus that is not empty.
    return bad == 0 && !want.empty() ? 0 : 1;
}

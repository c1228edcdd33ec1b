// Bytes -> raw reading -> JSON run on one context -> decompression on another
// must render what the sender sent. Each step is one reading; its first byte
// picks the strategy (bit 0), one of four sources (bits 1-2), and whether the
// sender (bit 3) or the receiver (bit 4) switches to a fresh context that has
// to pick the source up from its registry directory. For every packet the
// receiver's answer must equal the rendering of the reading as sent, with the
// packet's meta object.
#include <set>
#include <string>

#include "capi/json_calls.h"
#include "context/context_cache.h"
#include "decompose/decompose.h"
#include "flows/render.h"
#include "fuzz_util.h"
#include "json/json_writer.h"
#include "sandbox.h"
#include "support/json_tree.h"
#include "util/base64.h"
#include "util/utf8.h"
#include "wire/header.h"

using namespace kvfuzz;

namespace {

// Readings whose rebuilt form (template with values filled in) decomposes
// and renders like the original: valid UTF-8, no slot bytes, no "{TS}", at
// most one ";" (the prefix end), and a timestamp the packet can carry.
bool sendable(std::string_view raw) {
    if (!kv::utf8_valid(raw) || raw.find('\x01') != std::string_view::npos ||
        raw.find("{TS}") != std::string_view::npos)
        return false;
    const size_t semi = raw.find(';');
    if (semi != std::string_view::npos && raw.find(';', semi + 1) != std::string_view::npos) return false;
    std::string tmpl, ts;
    kv::Decomposition d;
    return kv::decompose(raw, tmpl, d) && kv::base64_url_decode(d.ts, ts) && ts.size() == 6 && d.ts.size() == 8;
}

std::string expected_answer(std::string_view raw, const std::string& packet) {
    const size_t semi = raw.find(';');
    kv::json::Value obj = kv::render_tree(semi == std::string_view::npos ? raw : raw.substr(semi + 1));
    kv::HeaderMin h{};
    KV_CHECK(kv::parse_header_min(u8(packet), packet.size(), h) && h.crc_ok == 1);
    kv::json::Value m = kv::json::Value::object();
    m.set("base_cmd", kv::json::Value::uint(h.base_cmd));
    m.set("cmd", kv::json::Value::uint(h.cmd));
    m.set("crc16_ok", kv::json::Value::boolean(true));
    m.set("secure", kv::json::Value::boolean(false));
    m.set("source_aid", kv::json::Value::uint(h.source_aid));
    m.set("tid", kv::json::Value::uint(h.tid));
    m.set("timestamp_raw", kv::json::Value::uint(h.timestamp));
    obj.set("__packet_meta__", std::move(m));
    std::string out;
    KV_CHECK(kv::json::write_compact(obj, out));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sandbox();
    kv::ContextCache cache;
    uint64_t tx_ctx = 10, rx_ctx = 20;
    std::set<std::string> taught;  // templates a FULL packet has carried to the receiver
    static uint8_t out[1 << 17];
    for (std::string_view step : split_steps(data, size, 24)) {
        if (step.empty()) continue;
        const uint8_t flags = uint8_t(step[0]);
        const std::string_view raw = step.substr(1);
        if (flags & 8) ++tx_ctx;
        if (flags & 16) ++rx_ctx;
        if (!sendable(raw)) continue;
        const uint32_t aid = 100 + ((flags >> 1) & 3);

        std::string req = "{\"ctx_id\":" + std::to_string(tx_ctx) + ",\"raw_input\":";
        kv::json::append_escaped(req, raw);
        req += ",\"src_aid\":" + std::to_string(aid) + ",\"registry_root\":\"tx\"";
        req += (flags & 1) ? ",\"strategy\":\"full\"}" : "}";
        const int32_t n = kv::fusion_run_json(cache, req, out, sizeof out);
        if (n == 0) continue;  // the encoder refused the values (length or position limits)
        KV_CHECK(n > 16 - 1);
        const std::string packet(reinterpret_cast<const char*>(out), size_t(n));

        std::string dreq = "{\"ctx_id\":" + std::to_string(rx_ctx) + ",\"registry_root\":\"rx\",\"packet_b64\":\"";
        kv::base64_std_encode(dreq, packet);
        dreq += "\"}";
        const int32_t m = kv::fusion_decompress_json(cache, dreq, out, sizeof out);
        KV_CHECK(m > 0);
        const std::string_view answer(reinterpret_cast<const char*>(out), size_t(m));
        if (answer == R"({"error":"fusion_receive_apply_failed"})") {
            // Only a template without values can travel without a FULL packet
            // first (a HEART that registers it), so the receiver cannot know it.
            std::string tmpl;
            kv::Decomposition d;
            kv::decompose(raw, tmpl, d);
            KV_CHECK(d.values.empty() && packet[0] == 127);
            KV_CHECK(taught.count(std::to_string(aid) + ":" + tmpl) == 0);
            continue;
        }
        if (packet[0] == 63) {
            std::string tmpl;
            kv::Decomposition d;
            kv::decompose(raw, tmpl, d);
            taught.insert(std::to_string(aid) + ":" + tmpl);
        }
        const std::string want = expected_answer(raw, packet);
        if (answer != want) {
            std::fprintf(stderr, "sent:     %.*s\nanswer:   %.*s\nexpected: %s\n", int(raw.size()), raw.data(),
                         int(answer.size()), answer.data(), want.c_str());
            KV_CHECK(!"the receiver rendered something else than was sent");
        }
    }
    clear_sandbox();
    return 0;
}

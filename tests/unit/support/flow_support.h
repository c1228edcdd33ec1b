// Shared helpers for the JSON service tests: calling the entry points,
// building requests and packets, and scratch registry directories.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include "context/context_cache.h"
#include "flows/render.h"
#include "json/json_writer.h"
#include "korvantessel_tamrel.h"
#include "support/json_tree.h"
#include "util/base64.h"
#include "wire/packet_writer.h"

namespace svc_test {

// Distinct context numbers per test, so tests sharing a process never meet
// each other's state in the process-wide cache.
inline uint64_t fresh_ctx() {
    static std::atomic<uint64_t> next{1'000'000 + uint64_t(::getpid()) * 100'000};
    return next.fetch_add(1);
}

using EntryPoint = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t) noexcept;

// The call's answer, or "" when it returned 0 (or a negative length, which
// the generous buffer never causes).
inline std::string call(EntryPoint fn, std::string_view req) {
    std::string out(1 << 17, '\0');
    const int32_t n = fn(reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                         reinterpret_cast<uint8_t*>(out.data()), out.size());
    if (n <= 0) return "";
    out.resize(size_t(n));
    return out;
}

inline std::string json_quoted(std::string_view s) {
    std::string out;
    kv::json::append_escaped(out, s);
    return out;
}

inline std::string run_req(uint64_t ctx, std::string_view raw, std::string_view extra = "") {
    return "{\"ctx_id\":" + std::to_string(ctx) + ",\"raw_input\":" + json_quoted(raw) +
           (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

inline std::string b64(std::string_view bytes) {
    std::string out;
    kv::base64_std_encode(out, bytes);
    return out;
}

inline std::string decompress_req(uint64_t ctx, std::string_view packet, std::string_view extra = "") {
    return "{\"ctx_id\":" + std::to_string(ctx) + ",\"packet_b64\":\"" + b64(packet) + "\"" +
           (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

inline std::string run(uint64_t ctx, std::string_view raw, std::string_view extra = "") {
    return call(kv_fusion_run_json_v1, run_req(ctx, raw, extra));
}

inline std::string receive(uint64_t ctx, std::string_view packet, std::string_view extra = "") {
    return call(kv_fusion_decompress_json_v1, decompress_req(ctx, packet, extra));
}

// The timestamp text of a 48-bit timestamp.
inline std::string ts_text(uint64_t ts) {
    char b[6];
    for (int i = 0; i < 6; ++i) b[i] = char(ts >> (8 * (5 - i)));
    std::string out;
    kv::base64_url_encode(out, std::string_view(b, 6));
    return out;
}

inline std::string packet(uint8_t cmd, uint32_t aid, uint32_t tid, uint64_t ts, std::string_view body) {
    std::string out;
    kv::write_packet(out, cmd, aid, tid, ts_text(ts), body);
    return out;
}

// How many templates a context holds for a source: the largest of its three
// maps, so a stale entry left in any of them counts.
inline size_t templates_held(uint64_t ctx, uint32_t aid) {
    std::shared_ptr<kv::FusionContext> c = kv::acquire_context(ctx);
    std::lock_guard<std::mutex> hold(c->lock);
    const kv::SourceState* s = kv::source_find(*c, aid);
    if (s == nullptr) return 0;
    return std::max({s->sig_by_tid.size(), s->tid_by_sig.size(), s->last_vals.size()});
}

// A scratch directory removed with everything below it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kv_service_XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string str() const { return path.string(); }
    std::string root_field() const { return "\"registry_root\":" + json_quoted(str()); }
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Random fact-like readings of one source: a few sensor shapes, values from
// a small set (so HEART and DIFF packets occur) or fresh ones, an optional
// geohash and message. The text starts with "<aid>;".
struct ReadingGen {
    std::mt19937_64 rng;
    explicit ReadingGen(uint64_t seed) : rng(seed) {}

    std::string value() {
        static const char* common[] = {"TVK", "-1", "0", "Z", "-TVK"};
        if (rng() % 4) return common[rng() % 5];
        static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
        std::string v = (rng() % 2) ? "-" : "";
        for (int i = 0, n = 1 + int(rng() % 6); i < n; ++i) v += digits[rng() % 62];
        return v;
    }

    std::map<uint32_t, std::string> last;  // per source: the reading after its timestamp

    std::string reading(uint32_t aid) {
        std::string raw = std::to_string(aid) + ";node" + std::to_string(aid) + "." +
                          (rng() % 5 ? "ok" : "warn") + "." + ts_text(rng() & 0xFFFFFFFFFFFFull);
        auto& rest = last[aid];
        if (!rest.empty() && rng() % 3 == 0) return raw + rest;  // the same reading again
        const size_t mark = raw.size();
        static const char* names[] = {"t", "h", "p"};
        const int shape = int(rng() % 3);
        for (int i = 0; i <= shape; ++i) {
            raw += "|";
            raw += names[i];
            raw += ">";
            raw += (rng() % 4) ? "ok" : "hi";
            if (i != 1) raw += ".C";
            raw += ":" + value();
        }
        if (shape == 2) raw += "|&u4pruyd";
        static const char* messages[] = {"aGk", "b2s", "aMOpbGxv"};  // "hi", "ok", "héllo"
        if (rng() % 3 == 0) raw += std::string("|@") + messages[rng() % 3];
        rest = raw.substr(mark);
        return raw;
    }
};

// What the receiver must answer for a packet that carried `raw`: the
// rendering of the reading as sent, with the packet's header as meta.
inline std::string expected_answer(std::string_view raw, std::string_view pkt) {
    const auto* p = reinterpret_cast<const uint8_t*>(pkt.data());
    auto obj = kv::render_tree(raw.substr(raw.find(';') + 1));
    auto meta = kv::json::Value::object();
    const uint8_t cmd = p[0];
    uint64_t ts = 0;
    for (int i = 0; i < 6; ++i) ts = (ts << 8) | p[7 + i];
    meta.set("base_cmd", kv::json::Value::uint(cmd));
    meta.set("cmd", kv::json::Value::uint(cmd));
    meta.set("crc16_ok", kv::json::Value::boolean(true));
    meta.set("secure", kv::json::Value::boolean(false));
    meta.set("source_aid", kv::json::Value::uint((uint32_t(p[2]) << 24) | (uint32_t(p[3]) << 16) |
                                                  (uint32_t(p[4]) << 8) | p[5]));
    meta.set("tid", kv::json::Value::uint(p[6]));
    meta.set("timestamp_raw", kv::json::Value::uint(ts));
    obj.set("__packet_meta__", std::move(meta));
    std::string out;
    kv::json::write_compact(obj, out);
    return out;
}

}  // namespace svc_test

// Blob builders and state inspection shared by the fusion engine tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/handles.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "korvantessel_tamrel.h"
#include "util/bytes.h"

namespace kvtest {

using Values = std::vector<std::string>;

// The value slot byte, spelled so that test texts read like templates.
inline std::string tmpl(std::string_view t) {
    std::string s(t);
    std::replace(s.begin(), s.end(), '^', '\x01');
    return s;
}

// Layout read by kv_fusion_state_apply_v1: aid, one byte asking for FULL, the length-prefixed
// template, the value count, then each value length-prefixed.
inline std::string apply_blob(uint32_t aid, bool full, std::string_view t, const Values& vals) {
    std::string b;
    kv::put_u32(b, aid);
    kv::put_u8(b, full ? 1 : 0);
    kv::put_lp(b, t);
    kv::put_u32(b, static_cast<uint32_t>(vals.size()));
    for (const auto& v : vals) kv::put_lp(b, v);
    return b;
}

// Layout read by kv_fusion_state_receive_apply_v1: aid, command byte, template id, then the
// timestamp and the packet body, each length-prefixed.
inline std::string receive_blob(uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view ts,
                                std::string_view body) {
    std::string b;
    kv::put_u32(b, aid);
    kv::put_u8(b, cmd);
    kv::put_u32(b, tid);
    kv::put_lp(b, ts);
    kv::put_lp(b, body);
    return b;
}

// One template that a seed blob installs under tid, with vals stored as its last values.
struct SeedEntry {
    uint32_t tid;
    std::string tmpl;
    Values vals;
};

// Layout read by kv_fusion_state_seed_v1: aid, entry count, then for each entry its tid, the
// length-prefixed template, the value count and the length-prefixed values.
inline std::string seed_blob(uint32_t aid, const std::vector<SeedEntry>& entries) {
    std::string b;
    kv::put_u32(b, aid);
    kv::put_u32(b, static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        kv::put_u32(b, e.tid);
        kv::put_lp(b, e.tmpl);
        kv::put_u32(b, static_cast<uint32_t>(e.vals.size()));
        for (const auto& v : e.vals) kv::put_lp(b, v);
    }
    return b;
}

inline const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Calls through the C interface; nullopt when the call returned 0.
inline std::optional<std::string> api_apply(uint64_t h, const std::string& blob) {
    // kv::kMaxFrameSize bytes so any frame fits; a negative too-small answer and 0 both become
    // nullopt.
    std::string out(kv::kMaxFrameSize, '\0');
    int32_t n = kv_fusion_state_apply_v1(h, u8(blob), blob.size(), reinterpret_cast<uint8_t*>(out.data()),
                                         out.size());
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::optional<std::string> api_receive(uint64_t h, const std::string& blob) {
    // Any answer that is not positive, whether refused or too small, becomes nullopt.
    std::string out(1 << 16, '\0');
    int32_t n = kv_fusion_state_receive_apply_v1(h, u8(blob), blob.size(),
                                                 reinterpret_cast<uint8_t*>(out.data()), out.size());
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

inline int32_t api_seed(uint64_t h, const std::string& blob) {
    return kv_fusion_state_seed_v1(h, u8(blob), blob.size());
}

// Encodes on a state directly (no lock needed: the test owns it).
inline std::optional<std::string> encode(kv::FusionState& st, uint32_t aid, bool full, std::string_view t,
                                         const Values& vals, kv::TemplateIds ids = kv::TemplateIds::kWide) {
    // The views refer to the strings of vals, which outlive the call.
    std::vector<std::string_view> vs(vals.begin(), vals.end());
    kv::FusionFrame f;
    if (!kv::fusion_encode(st, aid, full, t, vs, f, ids)) return std::nullopt;
    std::string out;
    // The serialised frame is what the tests compare byte for byte.
    kv::serialize_frame(f, out);
    return out;
}

inline std::string hex(std::string_view s) {
    // Uppercase digits with one space between bytes: {0x3F, 0x00} gives '3F 00'.
    static const char* d = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : s) {
        if (!r.empty()) r += ' ';
        r += d[c >> 4];
        r += d[c & 15];
    }
    return r;
}

// A canonical text of everything a state holds, for "untouched" checks.
inline std::string snapshot(kv::FusionState& st) {
    // Sources, signatures, ids and values are copied into ordered maps, so two states with the
    // same content give the same text whatever order their containers iterate in.
    std::map<uint32_t, const kv::SourceState*> srcs;
    for (const auto& [aid, s] : st.sources) srcs[aid] = &s;
    std::string r;
    for (const auto& [aid, s] : srcs) {
        // next_tid is included, so an id that was handed out but left unused also counts as a
        // change.
        r += "aid " + std::to_string(aid) + " next " + std::to_string(s->next_tid) + "\n";
        std::map<std::string, uint32_t> by_sig(s->tid_by_sig.begin(), s->tid_by_sig.end());
        for (const auto& [k, v] : by_sig) r += " sig " + hex(k) + " -> " + std::to_string(v) + "\n";
        std::map<uint32_t, std::string> by_tid(s->sig_by_tid.begin(), s->sig_by_tid.end());
        for (const auto& [k, v] : by_tid) r += " tid " + std::to_string(k) + " -> " + hex(v) + "\n";
        std::map<uint32_t, Values> vals(s->last_vals.begin(), s->last_vals.end());
        for (const auto& [k, v] : vals) {
            r += " vals " + std::to_string(k) + ":";
            for (const auto& x : v) r += " [" + hex(x) + "]";
            r += "\n";
        }
    }
    return r;
}

// Takes the state's lock, as the C calls do, before reading the state.
inline std::string snapshot(uint64_t h) {
    auto st = kv::fusion_state_table().get(h);
    std::lock_guard<std::mutex> g(st->lock);
    return snapshot(*st);
}

// The reading a receiver rebuilds, by the plain rule: "{TS}" first, then each
// value replaces the first slot byte searching from the start every time.
inline std::optional<std::string> reference_render(std::string text, std::string_view ts, const Values& vals) {
    // A template without {TS} has no rendering; only the first {TS} is replaced, and later ones
    // stay as text.
    size_t at = text.find("{TS}");
    if (at == std::string::npos) return std::nullopt;
    text.replace(at, 4, ts);
    for (const auto& v : vals) {
        // Searching from the start each time lets a slot byte brought in by the timestamp or by a
        // value take the next value; running out of slots gives nullopt, while spare slots remain
        // as slot bytes.
        size_t p = text.find('\x01');
        if (p == std::string::npos) return std::nullopt;
        text.replace(p, 1, v);
    }
    return text;
}

}  // namespace kvtest

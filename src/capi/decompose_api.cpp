// Entry point of the input decomposition.
#include "korvantessel_tamrel.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "capi/negotiate.h"
#include "decompose/decompose.h"
#include "util/bytes.h"
#include "util/utf8.h"
#include "util/workspace.h"

namespace {

constexpr uint64_t kU32Max = 0xFFFFFFFFu;

uint8_t* put_be32(uint8_t* p, uint64_t v) {
    kv::store_u32be(p, uint32_t(v));
    return p + 4;
}

uint8_t* put_bytes(uint8_t* p, std::string_view s) {
    if (!s.empty()) std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

}  // namespace

extern "C" {

// The blob is sized exactly before anything is written, so it goes straight
// into the caller's buffer (unless that overlaps the input) and a size query
// costs no blob at all.
int32_t kv_auto_decompose_input(const uint8_t* raw, size_t raw_len, uint8_t* out, size_t out_cap) noexcept {
    if (raw == nullptr || raw_len == 0) return 0;
    kv::CallScope call;
    const std::string_view text(reinterpret_cast<const char*>(raw), raw_len);
    if (!kv::utf8_valid(text)) return 0;

    std::string tmpl;
    kv::Decomposition d;
    if (!kv::decompose(text, tmpl, d)) return 0;

    if (d.ts.size() > kU32Max || tmpl.size() > kU32Max || d.values.size() > kU32Max) return 0;
    // Every part is bounded by a small multiple of raw_len, so the sum cannot
    // wrap; it is checked against the result limit once at the end.
    uint64_t total = 12 + uint64_t(d.ts.size()) + tmpl.size();
    for (std::string_view v : d.values) {
        if (v.size() > kU32Max) return 0;
        total += 4 + uint64_t(v.size());
    }
    if (total >= kv::kMaxResult) return 0;
    if (out == nullptr || out_cap < total) return -static_cast<int32_t>(total);

    // The parts are views of the input: an output that overlaps it is
    // written through a copy, so no part is overwritten before it is read.
    const auto at = [](const uint8_t* q) { return reinterpret_cast<uintptr_t>(q); };
    std::string staged;
    uint8_t* const dest = out;
    if (at(out) < at(raw) + raw_len && at(raw) < at(out) + total) {
        staged.resize(total);
        out = reinterpret_cast<uint8_t*>(staged.data());
    }

    uint8_t* p = out;
    p = put_be32(p, d.ts.size());
    p = put_be32(p, tmpl.size());
    p = put_be32(p, d.values.size());
    p = put_bytes(p, d.ts);
    p = put_bytes(p, tmpl);
    for (std::string_view v : d.values) {
        p = put_be32(p, v.size());
        p = put_bytes(p, v);
    }
    if (out != dest) std::memcpy(dest, out, total);
    return static_cast<int32_t>(p - out);
}

}

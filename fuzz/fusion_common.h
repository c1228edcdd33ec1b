// Blob builders and frame checks shared by the fusion-state harnesses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "util/bytes.h"

namespace kvfuzz {

inline std::string apply_blob(uint32_t aid, bool full, std::string_view tmpl, const std::vector<std::string>& vals) {
    std::string b;
    kv::put_u32(b, aid);
    kv::put_u8(b, full ? 1 : 0);
    kv::put_lp(b, tmpl);
    kv::put_u32(b, uint32_t(vals.size()));
    for (const auto& v : vals) kv::put_lp(b, v);
    return b;
}

inline std::string receive_blob(uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view ts, std::string_view body) {
    std::string b;
    kv::put_u32(b, aid);
    kv::put_u8(b, cmd);
    kv::put_u32(b, tid);
    kv::put_lp(b, ts);
    kv::put_lp(b, body);
    return b;
}

struct SeedEntry {
    uint32_t tid;
    std::string tmpl;
    std::vector<std::string> vals;
};

inline std::string seed_blob(uint32_t aid, const std::vector<SeedEntry>& entries) {
    std::string b;
    kv::put_u32(b, aid);
    kv::put_u32(b, uint32_t(entries.size()));
    for (const auto& e : entries) {
        kv::put_u32(b, e.tid);
        kv::put_lp(b, e.tmpl);
        kv::put_u32(b, uint32_t(e.vals.size()));
        for (const auto& v : e.vals) kv::put_lp(b, v);
    }
    return b;
}

// A frame as the apply entry point returns it must have one of the command
// and flag combinations the encoder can produce and a consistent length.
inline void check_frame(const uint8_t* f, int32_t n) {
    KV_CHECK(n >= 10 && n <= 32794);
    const uint32_t p = kv::load_u32be(f + 6);
    KV_CHECK(size_t(n) == 10 + size_t(p));
    const uint8_t cmd = f[0], flags = f[5];
    KV_CHECK((flags & 0xF8) == 0);
    if (cmd == 63) KV_CHECK((flags & 4) && p == 0);
    else if (cmd == 127) KV_CHECK(flags <= 1 && p == 0);
    else if (cmd == 170) KV_CHECK((flags & ~1) == 2 && p > 0);
    else KV_CHECK(!"unknown frame command");
}

}  // namespace kvfuzz

// Helpers of the durable-context tests: a context through the entry points,
// readings whose packets are known, and the state of a context in a form two
// contexts can be compared in.
#pragma once

#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "durable/durable_context.h"
#include "durable/file_ops.h"
#include "compress/records.h"
#include "korvantessel_tamrel_ext.h"
#include "support/flow_support.h"
#include "util/bytes.h"

namespace durable_test {

using namespace svc_test;

inline std::string last_error() {
    std::string out(4096, '\0');
    const int32_t n = kvx_durable_last_error_v1(reinterpret_cast<uint8_t*>(out.data()), out.size());
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

// A reading of source `aid` whose first sensor holds `v` (Base62 text).
inline std::string reading(uint32_t aid, std::string_view v, uint64_t ts = 1, std::string_view status = "ok") {
    return std::to_string(aid) + ";n" + std::to_string(aid) + "." + std::string(status) + "." + ts_text(ts) +
           "|t>ok.C:" + std::string(v) + "|h>ok.P:" + std::string(v) + "1|";
}

inline std::string run_request(std::string_view raw) { return run_req(0, raw); }

// A compressor whose facts render with their values (precision 4).
inline uint64_t make_compressor() {
    const std::string cfg = kvtest::config_blob(4, 1, {{"Cel", "C"}}, {{"ok", "U"}});
    return kv_compressor_create_v1(kvtest::bytes(cfg), cfg.size());
}

// A batch request of (source, value of its one sensor) items, every fact at
// timestamp `ts` seconds.
inline std::string batch_request(uint64_t comp, const std::vector<std::pair<uint32_t, double>>& items, double ts = 1.7e9) {
    std::string req;
    kv::put_u64(req, comp);
    kv::put_u64(req, 0);
    kv::put_u32(req, uint32_t(items.size()));
    kv::put_u32(req, 0);
    for (auto [aid, v] : items) {
        kvtest::Fact f;
        f.device = "d" + std::to_string(aid);
        f.status = "ok";
        f.ts = ts;
        f.sensors = {{"t", "ok", v, "Cel"}};
        kv::put_u32(req, aid);
        kv::put_u8(req, 0);
        kv::put_lp(req, kvtest::record(f));
    }
    return req;
}

// A durable context through the C interface; closed at the end.
struct Durable {
    uint64_t h = 0;
    Durable(const std::string& dir, std::string_view opts) {
        h = kvx_durable_open_v1(reinterpret_cast<const uint8_t*>(dir.data()), dir.size(),
                                reinterpret_cast<const uint8_t*>(opts.data()), opts.size());
    }
    ~Durable() { close(); }
    bool close() {
        const bool ok = h == 0 || kvx_durable_close_v1(h) == 1;
        h = 0;
        return ok;
    }
    using Call = int32_t (*)(uint64_t, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept;
    // The answer, or nullopt when the call failed (0).
    std::optional<std::string> call(Call fn, std::string_view req, std::optional<std::string> pos = {}) {
        std::string out(1 << 16, '\0');
        const int32_t n = fn(h, reinterpret_cast<const uint8_t*>(req.data()), req.size(),
                             pos ? reinterpret_cast<const uint8_t*>(pos->data()) : nullptr, pos ? pos->size() : 0,
                             reinterpret_cast<uint8_t*>(out.data()), out.size());
        if (n <= 0) return std::nullopt;
        out.resize(size_t(n));
        return out;
    }
    std::optional<std::string> run(std::string_view raw, std::optional<std::string> pos = {}) {
        return call(kvx_durable_run_json_v1, run_request(raw), std::move(pos));
    }
    std::optional<std::string> receive(std::string_view packet, std::optional<std::string> pos = {}) {
        return call(kvx_durable_decompress_json_v1, decompress_req(0, packet), std::move(pos));
    }
    kv::DurableStatus status() const {
        uint8_t b[72];
        kv::DurableStatus s;
        if (kvx_durable_status_v1(h, b, sizeof b) != 72) return s;
        uint64_t* f[] = {&s.written_seq,    &s.durable_seq,  &s.outbox_first,  &s.outbox_next, &s.outbox_packets,
                         &s.outbox_bytes, &s.journal_bytes, &s.sources, &s.flags};
        for (size_t i = 0; i < 9; ++i) *f[i] = kv::load_u64be(b + 8 * i);
        return s;
    }
    // The last durable position's bytes, or nullopt when none.
    std::optional<std::string> position() const {
        std::string out(70000, '\0');
        const int32_t n = kvx_durable_position_v1(h, reinterpret_cast<uint8_t*>(out.data()), out.size());
        if (n < 8 || kv::load_u64be(reinterpret_cast<const uint8_t*>(out.data())) == 0) return std::nullopt;
        return out.substr(8, size_t(n) - 8);
    }
    // (outbox sequence, packet) of the unconfirmed packets.
    std::vector<std::pair<uint64_t, std::string>> pending(uint64_t from = 0, uint32_t max = 0) const {
        std::vector<std::pair<uint64_t, std::string>> out;
        const int32_t need = kvx_durable_pending_v1(h, from, max, nullptr, 0);
        std::string buf(size_t(need < 0 ? -need : 4), '\0');
        if (kvx_durable_pending_v1(h, from, max, reinterpret_cast<uint8_t*>(buf.data()), buf.size()) <= 0) return out;
        kv::ByteReader r(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
        uint32_t n = 0;
        r.u32(n);
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t seq = 0;
            std::string_view p;
            r.u64(seq);
            r.lp_bytes(p);
            out.emplace_back(seq, std::string(p));
        }
        return out;
    }
};

// Templates and last values by source and template id: what a restarted
// context must have the same of.
using StateView = std::map<uint32_t, std::map<uint32_t, std::pair<std::string, std::vector<std::string>>>>;

inline StateView state_view(const kv::FusionState& s) {
    StateView v;
    for (const auto& [aid, src] : s.sources)
        for (const auto& [tid, sig] : src.sig_by_tid) {
            auto vals = src.last_vals.find(tid);
            v[aid][tid] = {sig, vals == src.last_vals.end() ? std::vector<std::string>() : vals->second};
        }
    return v;
}

inline StateView state_view(const kv::DurableContext& c) {
    StateView v;
    c.inspect([&](const kv::FusionState& s) { v = state_view(s); });
    return v;
}

// Fails chosen calls of the file system: writes once `writes_left` reaches 0
// (with `write_errno`), syncs while `fail_syncs`.
struct FailingSeam : kv::FileSeam {
    int writes_left = -1;  // -1: never fail
    int write_errno = ENOSPC;
    bool fail_syncs = false;
    ssize_t pwrite(int fd, const std::string& path, const void* data, size_t n, off_t at) override {
        if (writes_left == 0) {
            // Half of it reaches the file first, as on a disk that fills up.
            if (n > 1) kv::FileSeam::pwrite(fd, path, data, n / 2, at);
            errno = write_errno;
            return -1;
        }
        if (writes_left > 0) --writes_left;
        return kv::FileSeam::pwrite(fd, path, data, n, at);
    }
    int fdatasync(int fd, const std::string& path) override {
        if (fail_syncs) {
            errno = EIO;
            return -1;
        }
        return kv::FileSeam::fdatasync(fd, path);
    }
};

struct SeamScope {
    explicit SeamScope(kv::FileSeam* s) { kv::set_file_seam(s); }
    ~SeamScope() { kv::set_file_seam(nullptr); }
};

}  // namespace durable_test

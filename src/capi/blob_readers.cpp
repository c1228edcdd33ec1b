#include "capi/blob_readers.h"

#include <string>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace kv {

namespace {
// tid, template length and value count: the least one entry can take.
constexpr size_t kMinEntryBytes = 12;
}  // namespace

bool parse_apply_blob(const uint8_t* data, size_t len, ApplyRequest& req) {
    ByteReader r(data, len);
    uint8_t strategy;
    uint32_t n;
    if (!r.u32(req.aid) || !r.u8(strategy) || !r.lp_bytes(req.tmpl) || !r.u32(n)) return false;
    // Every value entry takes at least its 4-byte length, so a count larger
    // than that is refused before anything is stored for it.
    if (n > r.remaining() / 4) return false;
    req.full = strategy != 0;
    req.values.clear();
    for (uint32_t i = 0; i < n; ++i) {
        std::string_view v;
        if (!r.lp_bytes(v)) return false;
        req.values.push_back(v);
    }
    return r.at_end();
}

bool parse_receive_blob(const uint8_t* data, size_t len, ReceiveRequest& req) {
    ByteReader r(data, len);
    return r.u32(req.aid) && r.u8(req.cmd) && r.u32(req.tid) && r.lp_bytes(req.ts_text) &&
           r.lp_bytes(req.body) && r.at_end();
}

bool parse_seed_blob(const uint8_t* data, size_t len, uint32_t& aid, SourceState& out) {
    ByteReader r(data, len);
    uint32_t k;
    if (!r.u32(aid) || !r.u32(k)) return false;
    // A count the remaining bytes cannot hold fails before any work.
    if (k > r.remaining() / kMinEntryBytes) return false;

    SourceState src;
    uint32_t top = 0;
    for (uint32_t e = 0; e < k; ++e) {
        uint32_t tid, n;
        std::string_view tmpl;
        if (!r.u32(tid) || !r.lp_bytes(tmpl) || !r.u32(n)) return false;
        if (n > r.remaining() / 4) return false;
        std::vector<std::string> values;
        values.reserve(n);
        for (uint32_t i = 0; i < n; ++i) {
            std::string_view v;
            if (!r.lp_bytes(v)) return false;
            values.emplace_back(v);
        }
        src.tid_by_sig.insert_or_assign(std::string(tmpl), tid);
        src.sig_by_tid.insert_or_assign(tid, std::string(tmpl));
        src.last_vals.insert_or_assign(tid, std::move(values));
        if (tid > top) top = tid;
    }
    if (!r.at_end()) return false;
    src.next_tid = top == kMaxTemplateId ? kMaxTemplateId : top + 1;
    out = std::move(src);
    return true;
}

}  // namespace kv

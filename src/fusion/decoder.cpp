#include "fusion/decoder.h"

#include "abi/commands.h"
#include "fusion/change_mask.h"
#include "util/bytes.h"
#include "util/small_vec.h"

namespace kv {
namespace {

constexpr std::string_view kTsMark = "{TS}";
constexpr char kSlot = '\x01';

// Fills the template: the first "{TS}" gets the timestamp text, then each
// value in turn replaces the first slot byte of the text as it stands after
// the previous replacements (so a slot byte inside the timestamp or inside an
// earlier value is filled too). Everything before the latest replacement is
// free of slot bytes, so the text still to be searched is kept as a stack of
// unscanned pieces and every byte is scanned once, however many values there
// are.
template <class ValueAt>
bool render_reading(std::string_view tmpl, std::string_view ts, size_t n, ValueAt value_at,
                    std::string& out) {
    size_t at = tmpl.find(kTsMark);
    if (at == std::string_view::npos) return false;

    out.clear();
    SmallVec<std::string_view, 16> pending;  // top of the stack is the back
    pending.push_back(tmpl.substr(at + kTsMark.size()));
    pending.push_back(ts);
    pending.push_back(tmpl.substr(0, at));

    for (size_t i = 0; i < n; ++i) {
        for (;;) {
            if (pending.empty()) return false;  // fewer slots than values
            std::string_view& top = pending.back();
            size_t q = top.find(kSlot);
            if (q == std::string_view::npos) {
                out.append(top);
                pending.resize(pending.size() - 1);
                continue;
            }
            out.append(top.substr(0, q));
            top.remove_prefix(q + 1);
            break;
        }
        pending.push_back(value_at(i));
    }
    for (size_t k = pending.size(); k-- > 0;) out.append(pending[k]);
    return true;
}

}  // namespace

bool parse_receive_blob(const uint8_t* data, size_t len, ReceiveRequest& req) {
    ByteReader r(data, len);
    return r.u32(req.aid) && r.u8(req.cmd) && r.u32(req.tid) && r.lp_bytes(req.ts_text) &&
           r.lp_bytes(req.body) && r.at_end();
}

bool fusion_decode(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                   std::string_view ts_text, std::string_view body, std::string& out) {
    SourceState* src = source_find(state, aid);
    if (!src) return false;
    auto sig = src->sig_by_tid.find(tid);
    if (sig == src->sig_by_tid.end()) return false;
    auto vals = src->last_vals.find(tid);
    if (vals == src->last_vals.end()) return false;
    const std::string& tmpl = sig->second;
    std::vector<std::string>& stored = vals->second;
    const size_t n = stored.size();

    if (cmd == kHeart) {
        return render_reading(tmpl, ts_text, n, [&](size_t i) { return std::string_view(stored[i]); },
                              out);
    }
    if (cmd != kDiff || n > kMaxDiffPositions) return false;

    // Read the whole body and render with the new values before storing any
    // of them, so a truncated body or an unrenderable template changes nothing.
    const size_t m = mask_bytes_for(n);
    if (body.size() < m) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    const ChangeMask mask = ChangeMask::from_bytes(b, m);
    std::string_view incoming[kMaxDiffPositions];
    size_t pos = m;
    for (size_t i = 0; i < n; ++i) {
        if (!mask.test(i)) continue;
        if (pos >= body.size()) return false;
        size_t v = b[pos];
        if (v > body.size() - pos - 1) return false;
        incoming[i] = body.substr(pos + 1, v);
        pos += 1 + v;
    }
    // Mask bits past the last value and bytes after the last entry are ignored.

    auto value_at = [&](size_t i) {
        return mask.test(i) ? incoming[i] : std::string_view(stored[i]);
    };
    if (!render_reading(tmpl, ts_text, n, value_at, out)) return false;

    for (size_t i = 0; i < n; ++i)
        if (mask.test(i)) stored[i].assign(incoming[i]);
    return true;
}

}  // namespace kv

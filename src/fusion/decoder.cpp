#include "fusion/decoder.h"

#include <cstring>

#include "fusion/change_mask.h"
#include "util/bytes.h"
#include "util/small_vec.h"
#include "wire/commands.h"
#include "wire/template_marks.h"

namespace kv {
namespace {

// Fills the template: the first "{TS}" gets the timestamp text, then each
// value in turn replaces the first slot byte of the text as it stands after
// the previous replacements (so a slot byte inside the timestamp or inside an
// earlier value is filled too). Everything before the latest replacement is
// free of slot bytes, so the text still to be searched is kept as a stack of
// unscanned pieces and every byte is scanned once, however many values there
// are.
//
// The result can never be longer than the template, the timestamp and all
// values together, so `out` is sized to that once and the pieces are copied
// in place, without a capacity check per piece; it is cut to the real
// length at the end.
//
// Nearly always neither the timestamp nor any value holds a slot byte. Then
// no filled text is searched again, the rule is "the i-th slot byte of the
// template (before {TS}, then after it) takes value i", and one pass over
// the template does it, copying short runs inline.
bool has_slot(std::string_view s) {
    if (s.size() > 32) return std::memchr(s.data(), kSlot, s.size()) != nullptr;
    for (char c : s)
        if (c == kSlot) return true;
    return false;
}

template <class ValueAt>
char* fill_clean(std::string_view tmpl, size_t at, std::string_view ts, size_t n, ValueAt value_at, char* w) {
    size_t i = 0;
    auto fill = [&](std::string_view piece) {
        const char* p = piece.data();
        const char* const end = p + piece.size();
        for (; p != end; ++p) {
            if (*p != kSlot || i == n) {
                *w++ = *p;
                continue;
            }
            const std::string_view v = value_at(i++);
            for (char c : v) *w++ = c;
        }
    };
    fill(tmpl.substr(0, at));
    std::memcpy(w, ts.data(), ts.size());
    w += ts.size();
    fill(tmpl.substr(at + kTsMarker.size()));
    return i == n ? w : nullptr;  // fewer slots than values
}

template <class ValueAt>
bool render_reading(std::string_view tmpl, std::string_view ts, size_t n, ValueAt value_at,
                    std::string& out) {
    size_t at = tmpl.find(kTsMarker);
    if (at == std::string_view::npos) return false;

    size_t bound = tmpl.size() + ts.size();
    bool clean = !has_slot(ts);
    for (size_t i = 0; i < n; ++i) {
        const std::string_view v = value_at(i);
        bound += v.size();
        clean = clean && !has_slot(v);
    }
    out.resize(bound);
    if (clean) {
        char* const w = fill_clean(tmpl, at, ts, n, value_at, out.data());
        if (w == nullptr) return false;
        out.resize(size_t(w - out.data()));
        return true;
    }
    char* const begin = out.data();
    char* w = begin;
    auto emit = [&w](std::string_view piece) {
        std::memcpy(w, piece.data(), piece.size());
        w += piece.size();
    };

    SmallVec<std::string_view, 16> pending;  // top of the stack is the back
    pending.push_back(tmpl.substr(at + kTsMarker.size()));
    pending.push_back(ts);
    pending.push_back(tmpl.substr(0, at));

    for (size_t i = 0; i < n; ++i) {
        for (;;) {
            if (pending.empty()) return false;  // fewer slots than values
            std::string_view& top = pending.back();
            const void* q = top.empty() ? nullptr : std::memchr(top.data(), kSlot, top.size());
            if (q == nullptr) {
                emit(top);
                pending.resize(pending.size() - 1);
                continue;
            }
            const size_t k = size_t(static_cast<const char*>(q) - top.data());
            emit(top.substr(0, k));
            top.remove_prefix(k + 1);
            break;
        }
        pending.push_back(value_at(i));
    }
    for (size_t k = pending.size(); k-- > 0;) emit(pending[k]);
    out.resize(size_t(w - begin));
    return true;
}

}  // namespace

bool fusion_read_values(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
                        ReceivedValues& v) {
    SourceState* src = source_find(state, aid);
    if (!src) return false;
    auto sig = src->sig_by_tid.find(tid);
    if (sig == src->sig_by_tid.end()) return false;
    auto vals = src->last_vals.find(tid);
    if (vals == src->last_vals.end()) return false;
    // The caller may store new values: the encoder's knowledge of the last
    // ones it stored no longer holds.
    src->last_template.mark = 0;
    v.src = src;
    v.tmpl = &sig->second;
    v.stored = &vals->second;
    v.diff = cmd == kDiff;
    v.now.clear();
    const std::vector<std::string>& stored = vals->second;
    const size_t n = stored.size();
    if (cmd == kHeart) return true;
    if (cmd != kDiff || n > kMaxDiffPositions) return false;

    // The whole body is read before any value is stored, so a truncated body
    // (or, later, an unrenderable template) changes nothing.
    const size_t m = mask_bytes_for(n);
    if (body.size() < m) return false;
    const auto* b = reinterpret_cast<const uint8_t*>(body.data());
    v.changed = ChangeMask::from_bytes(b, m);
    // Views of the stored values, each one the mask names then replaced by
    // the body's next entry.
    v.now.resize(n);
    std::string_view* const now = v.now.data();
    for (size_t i = 0; i < n; ++i) now[i] = stored[i];
    size_t pos = m;
    // Mask bits past the last value and bytes after the last entry are ignored.
    return v.changed.for_each_below(n, [&](size_t i) {
        if (pos >= body.size()) return false;
        const size_t len = b[pos];
        if (len > body.size() - pos - 1) return false;
        now[i] = body.substr(pos + 1, len);
        pos += 1 + len;
        return true;
    });
}

bool fusion_rebuild(const ReceivedValues& v, std::string_view ts_text, std::string& out) {
    return render_reading(*v.tmpl, ts_text, v.size(), [&](size_t i) { return v.value(i); }, out);
}

void fusion_store(ReceivedValues& v) {
    if (!v.diff) return;
    std::vector<std::string>& stored = *v.stored;
    v.changed.for_each_below(stored.size(), [&](size_t i) {
        stored[i].assign(v.now[i]);
        return true;
    });
}

bool fusion_decode(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                   std::string_view ts_text, std::string_view body, std::string& out) {
    ReceivedValues v;
    if (!fusion_read_values(state, aid, cmd, tid, body, v) || !fusion_rebuild(v, ts_text, out)) return false;
    fusion_store(v);
    return true;
}

}  // namespace kv

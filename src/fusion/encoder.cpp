#include "fusion/encoder.h"

#include <cstring>

#include "fusion/change_mask.h"
#include "util/bytes.h"
#include "util/same_bytes.h"
#include "wire/commands.h"

namespace kv {
namespace {

bool same_values(const std::vector<std::string>& stored, std::span<const std::string_view> values) {
    if (stored.size() != values.size()) return false;
    for (size_t i = 0; i < values.size(); ++i)
        if (!same_bytes(values[i], stored[i])) return false;
    return true;
}

void store_all(std::vector<std::string>& stored, std::span<const std::string_view> values) {
    // Assign in place so strings that already hold capacity reuse it.
    stored.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) stored[i].assign(values[i]);
}

void set_frame(FusionFrame& frame, uint8_t cmd, uint32_t tid, uint8_t flags) {
    frame.cmd = cmd;
    frame.tid = tid;
    frame.flags = flags;
}

}  // namespace

bool fusion_encode(FusionState& state, uint32_t aid, bool full, std::string_view tmpl,
                   std::span<const std::string_view> values, FusionFrame& frame, TemplateIds ids) {
    // The only failing path needs a known template whose stored values
    // already have this count, so creating the source, registering the
    // template or adding an empty value list never precede a failure.
    return fusion_encode_source(source_get_or_create(state, aid), full, tmpl, values, frame, ids);
}

bool fusion_encode_source(SourceState& src, bool full, std::string_view tmpl,
                          std::span<const std::string_view> values, FusionFrame& frame, TemplateIds ids,
                          const MemoRepeat* repeat) {
    frame.payload.clear();

    uint32_t tid;
    bool known, reused = false;
    std::vector<std::string>* vals;
    LastTemplate& last = src.last_template;
    // The values stored under the last template are those of the record the
    // memo held before this one, and this record repeats it whole: the same
    // template, and the same values outside repeat->moved.
    const bool follows = ids == TemplateIds::kOneByte && repeat != nullptr && repeat->whole && last.mark != 0 &&
                         last.mark == repeat->before && last.sig != nullptr && values.size() <= kMaxDiffPositions;
    last.mark = 0;  // until this reading's values are stored
    if (follows || (ids == TemplateIds::kOneByte && last.sig != nullptr && *last.sig == tmpl)) {
        tid = last.tid;
        known = true;
        vals = last.vals;
    } else if (ids == TemplateIds::kOneByte) {
        const PacketTemplateLookup lk = packet_template_lookup(src, tmpl);
        tid = lk.tid;
        known = lk.known;
        reused = lk.reused;
        vals = &src.last_vals[tid];
        last.sig = lk.sig;
        last.vals = vals;
        last.tid = tid;
    } else {
        const TemplateLookup lk = template_lookup_or_register(src, tmpl);
        tid = lk.tid;
        known = lk.known;
        vals = &src.last_vals[tid];
    }
    std::vector<std::string>& stored = *vals;
    const uint8_t fresh = known ? 0 : kFlagNewTemplate;
    // A known template's use counts once the reading is accepted.
    auto accept = [&] {
        if (ids == TemplateIds::kOneByte) {
            if (known) template_used(src, tid);
            if (repeat != nullptr) last.mark = repeat->after;  // `last` is this template now
        }
        return true;
    };

    if (full || reused) {
        if (same_values(stored, values)) {
            set_frame(frame, kFull, tid, kFlagFull | fresh);
        } else {
            store_all(stored, values);
            set_frame(frame, kFull, tid, kFlagFull | kFlagValuesChanged | fresh);
        }
        return accept();
    }
    if (stored.size() != values.size()) {
        store_all(stored, values);
        set_frame(frame, kFull, tid, kFlagFull | kFlagValuesChanged | fresh);
        return accept();
    }

    // Collect every change and check every limit before touching the stored
    // values or the payload, so a reading that cannot travel as DIFF leaves
    // the state as it was.
    ChangeMask mask;
    size_t body = 0;  // bytes of the changed values with their length bytes
    auto compare = [&](size_t i) {
        const std::string_view v = values[i];
        if (same_bytes(v, stored[i])) return true;
        if (i >= kMaxDiffPositions || v.size() > kMaxDiffValueLen) return false;
        mask.set(i);
        body += 1 + v.size();
        return true;
    };
    bool fits = true;  // every change can travel in a DIFF
    if (follows) {
        // Only the values that may have moved (positions below the count:
        // the template, and so the count, repeated; never past 128 here).
        for (int half = 0; half < 2 && fits; ++half)
            for (uint64_t b = repeat->moved[half]; b != 0 && fits; b &= b - 1) {
                const size_t i = 64 * size_t(half) + size_t(__builtin_ctzll(b));
                fits = i < values.size() && compare(i);
            }
    } else {
        for (size_t i = 0; i < values.size() && fits; ++i) fits = compare(i);
    }
    // The packet paths never lose a reading to the DIFF's limits: a receiver
    // refuses every DIFF of a template past 128 values, so such a template
    // travels FULL whenever a value changed, and so does a change no DIFF
    // can carry (past position 127, or longer than 255 bytes).
    if (ids == TemplateIds::kOneByte && (!fits || (mask.any() && values.size() > kMaxDiffPositions))) {
        store_all(stored, values);
        set_frame(frame, kFull, tid, kFlagFull | kFlagValuesChanged | fresh);
        return accept();
    }
    if (!fits) return false;
    if (!mask.any()) {
        set_frame(frame, kHeart, tid, fresh);
        return accept();
    }

    // The payload, sized once: the mask, then each changed value behind its
    // length, in position order (each stored value is updated on the way).
    const size_t m = mask_bytes_for(values.size());
    frame.payload.resize(m + body);
    char* w = frame.payload.data() + m;
    auto put = [&](size_t i) {
        const std::string_view v = values[i];
        *w++ = static_cast<char>(v.size());
        copy_short(w, v.data(), v.size());
        w += v.size();
        stored[i].assign(v);
    };
    for (uint64_t b = mask.lo; b != 0; b &= b - 1) put(size_t(__builtin_ctzll(b)));
    for (uint64_t b = mask.hi; b != 0; b &= b - 1) put(64 + size_t(__builtin_ctzll(b)));

    uint8_t mask_bytes[kMaxMaskBytes];
    mask.to_bytes(mask_bytes);
    std::memcpy(frame.payload.data(), mask_bytes + kMaxMaskBytes - m, m);
    set_frame(frame, kDiff, tid, kFlagValuesChanged | fresh);
    return accept();
}

size_t frame_size(const FusionFrame& frame) { return kFrameHeaderSize + frame.payload.size(); }

void write_frame(const FusionFrame& frame, uint8_t* dst) {
    uint32_t p = static_cast<uint32_t>(frame.payload.size());
    dst[0] = frame.cmd;
    store_u32be(dst + 1, frame.tid);
    dst[5] = frame.flags;
    store_u32be(dst + 6, p);
    if (p) std::memcpy(dst + kFrameHeaderSize, frame.payload.data(), p);
}

void serialize_frame(const FusionFrame& frame, std::string& out) {
    size_t at = out.size();
    out.resize(at + frame_size(frame));
    write_frame(frame, reinterpret_cast<uint8_t*>(out.data() + at));
}

}  // namespace kv

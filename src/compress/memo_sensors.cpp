#include "compress/memo_sensors.h"

#include <algorithm>
#include <cstring>

#include "compress/fact_value.h"
#include "util/same_bytes.h"

namespace kv {
namespace {

double f64_at(const uint8_t* p) {
    const uint64_t bits = load_u64be(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Writes a sensor that came from the memo: its kept text, ":", its value's
// text and "|", with its two value slices.
[[gnu::always_inline]] inline char* put_kept_sensor(char* w, const FactMemo::Piece& p, const char* text,
                                                    size_t text_len, std::string_view*& view) {
    copy_short(w, text, text_len);
    view[0] = std::string_view(w + p.id_len + 1, text_len - p.id_len - 1);
    view[1] = std::string_view(w + text_len + 1, p.value_len);
    view += 2;
    w += text_len;
    *w++ = ':';
    std::memcpy(w, p.value_text, FactMemo::kValueChars);
    w += p.value_len;
    *w++ = '|';
    return w;
}

// The text of a value the record moved to (8 big-endian bytes at `at`),
// kept in the piece; false for a value the text cannot carry.
[[gnu::always_inline]] inline bool keep_value(const FactCompressor& c, FactMemo::Piece& p, const uint8_t* at) {
    const double value = f64_at(at);
    if (!value_fits(c, value)) return false;
    p.value_len = uint8_t(write_value(p.value_text, c, value));
    return true;
}

// All n sensors at once, when the memo keeps every one of them: the record's
// values are first put in the memo's bytes (the kept ones set aside), so one
// comparison of the whole run of sensor bytes tells whether everything but
// the values repeats. Returns n, -1 for a value the text cannot carry, or 0
// (the memo as it was) when anything else differs.
[[gnu::always_inline]] inline int64_t repeat_all_sensors(const FactCompressor& c, FactMemo& memo, uint32_t n,
                                                         ByteReader& r, char*& w, std::string_view*& view,
                                                         TemplateOut& tmpl, MemoRepeat& moves) {
    FactMemo::Piece* const pc = memo.pieces.data();
    char* const raw = memo.raw.data();
    const size_t first = pc[0].raw_end, run = pc[n].raw_end - first;
    if (r.remaining() < run) return 0;
    const uint8_t* const rec = r.data + r.pos;
    uint64_t kept[FactMemo::kMaxPieces];
    auto value_at = [&](uint32_t i) { return size_t(pc[i].raw_end) + pc[1 + i].value_at; };
    auto put_back = [&](uint32_t from) {
        for (uint32_t i = from; i < n; ++i) std::memcpy(raw + value_at(i), &kept[i], 8);
    };
    for (uint32_t i = 0; i < n; ++i) {
        const size_t v = value_at(i);
        std::memcpy(&kept[i], raw + v, 8);
        std::memcpy(raw + v, rec + (v - first), 8);
    }
    if (std::memcmp(raw + first, rec, run) != 0) {
        put_back(0);
        return 0;
    }
    const char* const text = memo.text.data();
    size_t text_at = pc[0].text_end;
    for (uint32_t i = 0; i < n; ++i) {
        FactMemo::Piece& p = pc[1 + i];
        const size_t v = value_at(i);
        if (std::memcmp(&kept[i], raw + v, 8) != 0) {
            if (!keep_value(c, p, rec + (v - first))) {
                put_back(i);  // the values before it are kept with their texts
                return -1;
            }
            moves.move(2 * size_t(i) + 1);  // its second value, after the status and unit
        }
        w = put_kept_sensor(w, p, text + text_at, p.text_end - text_at, view);
        tmpl.copy(1 + i);
        text_at = p.text_end;
    }
    r.pos += run;
    return n;
}

}  // namespace

int64_t repeat_sensors(const FactCompressor& c, FactMemo& memo, uint32_t n, ByteReader& r, TextSink& out,
                       std::string_view*& view, TemplateOut& tmpl, MemoRepeat& moves) {
    FactMemo::Piece* const pc = memo.pieces.data();
    const uint32_t repeat = uint32_t(std::min<size_t>(memo.pieces.size() - 1, n));
    char* const start = out.room(pc[repeat].text_end - pc[0].text_end + repeat * (2 + FactMemo::kValueChars));
    char* w = start;
    if (repeat == n && n > 0) {
        const int64_t all = repeat_all_sensors(c, memo, n, r, w, view, tmpl, moves);
        if (all != 0) {
            out.wrote(size_t(w - start));
            return all;
        }
    }
    char* const raw = memo.raw.data();
    const char* const text = memo.text.data();
    size_t raw_at = pc[0].raw_end, text_at = pc[0].text_end;
    const uint8_t* at = r.data + r.pos;
    size_t left = r.remaining();
    uint32_t i = 0;
    for (; i < repeat; ++i) {
        FactMemo::Piece& p = pc[1 + i];
        char* const m = raw + raw_at;
        const size_t raw_len = p.raw_end - raw_at;
        if (left < raw_len) break;
        if (!same_run(at, m, raw_len)) {
            const size_t v = p.value_at;
            if (!same_run(at, m, v) || !same_run(at + v + 8, m + v + 8, raw_len - v - 8)) break;
            if (!keep_value(c, p, at + v)) return -1;
            moves.move(2 * size_t(i) + 1);
            std::memcpy(m + v, at + v, 8);
        }
        w = put_kept_sensor(w, p, text + text_at, p.text_end - text_at, view);
        tmpl.copy(1 + i);
        at += raw_len;
        left -= raw_len;
        raw_at = p.raw_end;
        text_at = p.text_end;
    }
    out.wrote(size_t(w - start));
    r.pos = size_t(at - r.data);
    return i;
}

}  // namespace kv

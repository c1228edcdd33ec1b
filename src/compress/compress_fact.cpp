#include <algorithm>
#include <cstring>
#include <vector>

#include "compress/code_source.h"
#include "compress/compressor.h"
#include "compress/fact_pieces.h"
#include "compress/fact_template.h"
#include "compress/fact_value.h"
#include "compress/memo_sensors.h"
#include "compress/text_sink.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/fact_memo.h"
#include "util/same_bytes.h"
#include "util/utf8.h"
#include "wire/base62.h"
#include "wire/template_marks.h"

namespace kv {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr double kSecondsBelow = 1e11;  // smaller timestamps are taken as seconds
constexpr double kTimestampEnd = 0x1p48;  // the packet carries 48 bits of milliseconds
constexpr size_t kTimestampChars = 8;     // those 48 bits in Base64
constexpr size_t kMinSensorBytes = 4 + 4 + 8 + 4;
constexpr size_t kOptionalSlotBytes = 3 * 4;
constexpr std::string_view kHttps = "https://";

// The tail piece's flags in the memo.
constexpr uint8_t kTailSplits = 1;
constexpr uint8_t kTailMessage = 2;

// Inlined into the loop over the sensors: four fields per sensor make the
// call itself a visible share of the work.
[[gnu::always_inline]] inline bool read_utf8(ByteReader& r, std::string_view& s) {
    return r.lp_bytes(s) && utf8_valid(s);
}

// A text that must be able to stand as `piece`.
[[gnu::always_inline]] inline bool read_piece(ByteReader& r, FactPiece piece, std::string_view& s) {
    return r.lp_bytes(s) && text_fits(piece, s);
}

// present is false for the absent marker.
bool read_optional(ByteReader& r, bool& present, std::string_view& s) {
    uint32_t n;
    if (!r.u32(n)) return false;
    present = n != kAbsent;
    if (!present) return true;
    return r.bytes(n, s) && utf8_valid(s);
}

// False for a time the packet cannot carry (negative, not finite, 2^48 ms or
// later): writing its low bits would send another time.
bool put_timestamp(TextSink& out, const FactCompressor& c, double t, uint8_t (&b)[6]) {
    if (c.seconds_to_ms && t < kSecondsBelow) t *= 1000;
    if (!(t >= 0 && t < kTimestampEnd)) return false;
    const uint64_t ms = static_cast<uint64_t>(t);
    for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (40 - 8 * i));
    base64_url_encode_48(out.room(kTimestampChars), ms);
    out.wrote(kTimestampChars);
    return true;
}

// One fact being written: the record as read so far, where its text,
// template and value slices go, and the memo its pieces are compared with.
// The pieces are written in record order, each either copied from the memo
// or read and written anew (and then kept in the memo in place of what it
// held from there on). Pieces that could not be read back unchanged make
// the whole fact refused, like a malformed record. The objects that calls
// out of line are handed stand outside, so that this record itself stays in
// registers.
struct FactWrite {
    const FactCompressor& c;
    const uint8_t* record;
    size_t len;
    TextSink& out;
    PartsOut* parts;  // null: the text only
    FactMemo* memo;   // null: no memo
    ByteReader& r;
    CodeSource& codes;
    TemplateOut& tmpl;
    bool whole;  // every piece so far came from the memo

    // Piece k and every later one are written anew.
    bool write_from(size_t k) {
        whole = false;
        if (memo) memo->truncate(k);
        return tmpl.write_from(k);
    }
};

// "device.code.": from the memo when the record starts with the same device
// and status bytes. Each piece writer is inlined into write_fact, which
// calls it once.
[[gnu::always_inline]] inline bool write_header(FactWrite& f) {
    FactMemo* const memo = f.memo;
    if (kept(memo, 0) && f.len >= memo->pieces[0].raw_end &&
        same_run(f.record, memo->raw.data(), memo->pieces[0].raw_end)) {
        f.out.put(memo->piece_text(0));
        f.r.pos = memo->pieces[0].raw_end;
        f.tmpl.copy(0);
        return true;
    }
    const bool write_tmpl = f.write_from(0);
    std::string_view device, status, code;
    if (!read_piece(f.r, FactPiece::kHeader, device) || !read_utf8(f.r, status)) return false;
    if (!f.codes.status_code(status, FactPiece::kHeader, code)) return false;
    f.out.put(device);
    f.out.put('.');
    f.out.put(code);
    f.out.put('.');
    if (write_tmpl) {
        PartsOut& parts = *f.parts;
        parts.tmpl.put(std::string_view(f.out.data(), f.out.size()));
        parts.tmpl.put(kTsMarker);
        parts.tmpl.put('|');
        if (memo)
            memo->keep(0, f.record, f.r.pos, std::string_view(f.out.data(), f.out.size()),
                       std::string_view(parts.tmpl.data(), parts.tmpl.size()));
    }
    return true;
}

// Sensors i..n-1, read from the record: "id>code.unit:value|" each.
[[gnu::always_inline]] inline bool write_new_sensors(FactWrite& f, uint32_t i, uint32_t n,
                                                    std::string_view*& view) {
    if (i >= n) return true;
    const bool write_tmpl = f.write_from(1 + size_t(i));
    const FactCompressor& c = f.c;
    const uint8_t* const record = f.record;
    FactMemo* const memo = f.memo;
    ByteReader& r = f.r;
    TextSink& out = f.out;
    CodeSource& codes = f.codes;
    std::string_view code, unit_text;
    for (; i < n; ++i) {
        const uint8_t* const at = record + r.pos;
        std::string_view id, st, unit;
        double value = 0;
        if (!read_piece(r, FactPiece::kSensorId, id) || !read_utf8(r, st) || !r.f64(value) || !read_utf8(r, unit))
            return false;
        if (!codes.status_code(st, FactPiece::kSensorStatus, code) || !codes.unit_text(unit, unit_text)) return false;
        if (!value_fits(c, value)) return false;
        // Written through a local cursor after one check for room.
        char* const start = out.room(id.size() + code.size() + unit_text.size() + 4 + kBase62MaxChars);
        char* w = start;
        copy_short(w, id.data(), id.size());
        w += id.size();
        *w++ = '>';
        char* const code_at = w;
        copy_short(w, code.data(), code.size());
        w += code.size();
        *w++ = '.';
        copy_short(w, unit_text.data(), unit_text.size());
        w += unit_text.size();
        char* const unit_end = w;
        *w++ = ':';
        char* const value_text = w;
        w += write_value(w, c, value);
        if (view) {
            view[0] = std::string_view(code_at, size_t(unit_end - code_at));
            view[1] = std::string_view(value_text, size_t(w - value_text));
            view += 2;
        }
        *w++ = '|';
        out.wrote(size_t(w - start));
        if (write_tmpl) {
            TextSink& tmpl = f.parts->tmpl;
            char* t = tmpl.room(id.size() + sizeof kValueTail);
            copy_short(t, id.data(), id.size());
            std::memcpy(t + id.size(), kValueTail, sizeof kValueTail);
            tmpl.wrote(id.size() + sizeof kValueTail);
            FactMemo::Piece* p =
                id.size() > UINT8_MAX || memo == nullptr
                    ? nullptr
                    : memo->keep(1 + size_t(i), at, size_t(record + r.pos - at),
                                   std::string_view(start, size_t(unit_end - start)),
                                   std::string_view(t, id.size() + sizeof kValueTail));
            if (p) {
                p->id_len = uint8_t(id.size());
                p->value_at = uint16_t(8 + id.size() + st.size());
                p->value_len = uint8_t(w - 1 - value_text);
                std::memcpy(p->value_text, value_text, FactMemo::kValueChars);
            }
        }
    }
    return true;
}

// The geohash, link and message (piece tk): from the memo when the rest of
// the record is the same. The template ends with the same text (and the
// "|" the decomposition ends a message with). `flags` gets the piece's
// kTail* flags.
[[gnu::always_inline]] inline bool write_tail(FactWrite& f, size_t tk, uint8_t& flags) {
    FactMemo* const memo = f.memo;
    ByteReader& r = f.r;
    TextSink& out = f.out;
    if (kept(memo, tk) && r.remaining() == memo->piece_raw_len(tk) &&
        same_run(f.record + r.pos, memo->piece_raw(tk), r.remaining())) {
        out.put(memo->piece_text(tk));
        flags = memo->pieces[tk].value_len;
        r.pos = f.len;
        f.tmpl.copy(tk);
        return true;
    }
    const bool write_tmpl = f.write_from(tk);
    const size_t raw_at = r.pos, text_at = out.size();
    bool present = false;
    std::string_view s;
    if (!read_optional(r, present, s)) return false;
    if (present) {
        if (!piece_fits(FactPiece::kTail, s)) return false;
        if (s.find('>') != std::string_view::npos) flags |= kTailSplits;
        out.put('&');
        out.put(s);
        out.put('|');
    }
    if (!read_optional(r, present, s)) return false;
    if (present) {
        if (s.substr(0, kHttps.size()) == kHttps) s.remove_prefix(kHttps.size());
        out.put('#');
        put_base64(out, s);
        out.put('|');
    }
    if (!read_optional(r, present, s)) return false;
    if (present) {
        flags |= kTailMessage;
        out.put('@');
        put_base64(out, s);
    }
    if (!r.at_end()) return false;
    if (write_tmpl) {
        TextSink& tmpl = f.parts->tmpl;
        const size_t tmpl_at = tmpl.size();
        const std::string_view text(out.data() + text_at, out.size() - text_at);
        tmpl.put(text);
        if (flags & kTailMessage) tmpl.put('|');
        FactMemo::Piece* p = memo ? memo->keep(tk, f.record + raw_at, f.len - raw_at, text,
                                               std::string_view(tmpl.data() + tmpl_at, tmpl.size() - tmpl_at))
                                  : nullptr;
        if (p) p->value_len = flags;
    }
    return true;
}

// Sizes what the sensors need once the record's count of them is known;
// returns where their value slices go (null without a decomposition).
[[gnu::always_inline]] inline std::string_view* make_room(FactWrite& f, uint32_t n) {
    FactMemo* const memo = f.memo;
    const size_t len = f.len;
    if (memo && memo->sensors != n) {
        memo->truncate(1);  // the kept sensors and tail belong to another shape
        memo->sensors = n;
        // Room for this shape at once rather than by doubling (texts and
        // templates run at about a third of the record bytes).
        memo->pieces.reserve(std::min<size_t>(size_t(n) + 2, FactMemo::kMaxPieces));
        memo->raw.reserve(std::min(len, FactMemo::kMaxBytes));
        memo->text.reserve(std::min(len / 2, FactMemo::kMaxBytes));
        memo->tmpl.reserve(std::min(len / 2, FactMemo::kMaxBytes));
    }
    // Room for the whole text: a sensor's text is at most its record bytes
    // plus a value's text and its codes' growth, the tail grows by a third
    // in Base64.
    f.out.need(len + len / 2 + 32 * size_t(n) + 64);
    // Two values per sensor, sized once: n is bounded by the record's bytes.
    PartsOut* const parts = f.parts;
    if (!parts) return nullptr;
    parts->d.values.resize(2 * size_t(n));
    parts->tmpl.need(8 * size_t(n) + 64);
    parts->base = f.out.data();
    parts->ts_at = f.out.size();
    return parts->d.values.data();
}

bool write_fact(const FactCompressor& c, const uint8_t* record, size_t len, TextSink& out, PartsOut* parts,
                FactMemo* memo) {
    if (record == nullptr) return false;
    // The memo goes with the decomposition only, and needs the compressor's
    // number (a hand-made compressor has none).
    if (c.serial == 0 || parts == nullptr) memo = nullptr;
    if (memo != nullptr && memo->serial != c.serial) memo->reset(c.serial);
    if (memo != nullptr) {
        parts->repeat.before = memo->mark;
        parts->repeat.after = ++memo->mark;
    }
    ByteReader r(record, len);
    CodeSource codes(c);
    TemplateOut tmpl(parts, memo);
    FactWrite f{c, record, len, out, parts, memo, r, codes, tmpl, memo != nullptr};
    if (!write_header(f)) return false;

    double ts = 0;
    uint32_t n = 0;
    if (!r.f64(ts) || !r.u32(n)) return false;
    // The sensors and the optional slots must fit in what is left before the
    // count may size anything.
    if (r.remaining() < kOptionalSlotBytes || (r.remaining() - kOptionalSlotBytes) / kMinSensorBytes < n)
        return false;
    std::string_view* view = make_room(f, n);
    uint8_t ts_scratch[6];
    if (!put_timestamp(out, c, ts, parts ? parts->ts_bytes : ts_scratch)) return false;
    out.put('|');

    // The sensors that repeat the memo's, then the rest anew.
    uint32_t i = 0;
    if (memo && memo->pieces.size() > 1) {
        const int64_t repeated = repeat_sensors(c, *memo, n, r, out, view, tmpl, parts->repeat);
        if (repeated < 0) return false;
        i = uint32_t(repeated);
    }
    if (!write_new_sensors(f, i, n, view)) return false;
    if (parts) parts->tail = out.size();

    uint8_t flags = 0;
    if (!write_tail(f, 1 + size_t(n), flags)) return false;
    tmpl.finish();
    if (parts) {
        parts->geohash_splits = (flags & kTailSplits) != 0;
        parts->message = (flags & kTailMessage) != 0;
        // A geohash that reads back as a sensor shifts the values' places.
        parts->repeat.whole = f.whole && !parts->geohash_splits;
    }
    return true;
}

}  // namespace

bool compress_fact(const FactCompressor& c, const uint8_t* record, size_t len, std::string& out) {
    TextSink sink(out);
    const bool ok = write_fact(c, record, len, sink, nullptr, nullptr);
    sink.finish();
    return ok;
}

bool compress_fact_parts(const FactCompressor& c, const uint8_t* record, size_t len, FactParts& f, FactMemo* memo) {
    TextSink text(f.text), tmpl(f.tmpl);
    f.repeat = MemoRepeat{};
    PartsOut parts{tmpl, f.parts, f.ts_bytes, f.repeat};
    const bool ok = write_fact(c, record, len, text, &parts, memo);
    text.finish();
    tmpl.finish();
    if (!ok) return false;
    // With a geohash that holds ">" the decomposition cuts differently from
    // the pieces written; everywhere else the text holds no ";" and every
    // piece is free of the bytes its readers split on there, so its cuts are
    // exactly the ones written, as long as the text did not move since.
    if (parts.geohash_splits || f.text.data() != parts.base) {
        if (!decompose(f.text, f.redo_tmpl, f.parts)) return false;
        f.tmpl = f.redo_tmpl;
        return true;
    }
    f.parts.ts = f.text.view().substr(parts.ts_at, kTimestampChars);
    return true;
}

}  // namespace kv

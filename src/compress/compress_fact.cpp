#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_pieces.h"
#include "compress/text_memo.h"
#include "compress/unit_text.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/fact_memo.h"
#include "util/same_bytes.h"
#include "util/text_buffer.h"
#include "util/utf8.h"
#include "wire/base62.h"
#include "wire/template_marks.h"

namespace kv {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr double kSecondsBelow = 1e11;  // smaller timestamps are taken as seconds
constexpr double kTimestampEnd = 0x1p48;  // the packet carries 48 bits of milliseconds
constexpr size_t kTimestampChars = 8;     // those 48 bits in Base64
constexpr double kScaledEnd = 0x1p63;     // scaled values are written as signed 64-bit numbers
constexpr size_t kMinSensorBytes = 4 + 4 + 8 + 4;
constexpr size_t kOptionalSlotBytes = 3 * 4;
constexpr std::string_view kHttps = "https://";

// Appends to a buffer kept at its full capacity while the text is written,
// so that a piece costs a bounds check and a short copy instead of a
// library call; finish() cuts the buffer to what was written. Over a
// TextBuffer the room is not zeroed first, as a string's would be.
class TextSink {
public:
    explicit TextSink(std::string& s) : str_(&s) { open(0); }
    explicit TextSink(TextBuffer& b) : buf_(&b) { open(0); }

    void need(size_t n) {
        if (size_t(end_ - p_) < n) grow(n);
    }
    void put(char c) {
        need(1);
        *p_++ = c;
    }
    void put(std::string_view v) {
        need(v.size());
        copy_short(p_, v.data(), v.size());
        p_ += v.size();
    }
    // Room for n bytes at the cursor; wrote() moves past what was used.
    char* room(size_t n) {
        need(n);
        return p_;
    }
    void wrote(size_t n) { p_ += n; }
    size_t size() const { return size_t(p_ - base_); }
    const char* data() const { return base_; }
    void finish() { set_size(size()); }

private:
    template <class F>
    void on_buffer(F&& f) {
        if (str_)
            f(*str_);
        else
            f(*buf_);
    }
    void set_size(size_t n) {
        on_buffer([n](auto& b) { b.resize(n); });
    }
    void open(size_t used) {
        on_buffer([&](auto& b) {
            b.resize(b.capacity());
            base_ = b.data();
            end_ = base_ + b.size();
        });
        p_ = base_ + used;
    }
    void grow(size_t n) {
        const size_t used = size();
        on_buffer([&](auto& b) {
            b.resize(used);
            b.reserve(std::max(2 * b.capacity(), used + n));
        });
        open(used);
    }

    std::string* str_ = nullptr;
    TextBuffer* buf_ = nullptr;
    char* base_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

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

void put_base64(TextSink& out, std::string_view s) {
    char* p = out.room((s.size() + 2) / 3 * 4);
    out.wrote(size_t(base64_url_encode_to(p, reinterpret_cast<const uint8_t*>(s.data()), s.size()) - p));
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

// A value whose scaled form is not a 64-bit number (not finite or too large
// for the precision) is refused: it would be written as 0 or as the largest
// number, and read back as that.
// Status codes and unit texts go through the thread's memo when the
// compressor has a serial number; the memo only saves the work of deriving
// them again, the text is the same either way.
class CodeSource {
public:
    explicit CodeSource(const FactCompressor& c)
        : c_(c), memo_(c.serial ? &thread_text_memo() : nullptr),
          unit_tag_(TextMemo::tag(c.serial, TextMemo::kUnit)),
          status_tag_(TextMemo::tag(c.serial, TextMemo::kStatus)) {}

    // The code to write for `status` at `piece`; false when it (or the
    // status itself, without a table) cannot stand there. The view stays
    // valid until the next call: a code from the memo is copied out first,
    // as a later store may reuse its slot. The memo keeps only codes free of
    // the bytes refused in a sensor's status, which are the ones refused in
    // the header too, so a remembered code needs no scan there (the header's
    // own "{TS}" rule still runs, once per fact).
    bool status_code(std::string_view status, FactPiece piece, std::string_view& code) {
        // The sensors of a fact mostly share one status: the last sensor's
        // code is kept here (it passed the sensor rule) and reused as is,
        // without a call.
        if (piece == FactPiece::kSensorStatus && last_len_ <= kLastCode && same_bytes(status, last_status_)) {
            code = std::string_view(last_code_, last_len_);
            return true;
        }
        return look_up_status(status, piece, code);
    }

    // The unit text of `unit`; false when it holds a byte that ends a
    // segment. The memo keeps only texts that fit. The view stays valid
    // until the next call.
    bool unit_text(std::string_view unit, std::string_view& text) {
        if (memo_ && memo_->find(unit_tag_, unit, text)) return true;
        derived_.clear();
        push_unit_text(derived_, c_, unit);
        text = derived_;
        if (!piece_fits(FactPiece::kTail, text)) return false;
        if (memo_) memo_->store(unit_tag_, unit, text);
        return true;
    }

private:
    [[gnu::noinline]] bool look_up_status(std::string_view status, FactPiece piece, std::string_view& code) {
        if (c_.status_map.empty()) {
            code = status;  // no table: the text itself, nothing to look up
        } else if (memo_ && memo_->find(status_tag_, status, code)) {
            if (piece == FactPiece::kHeader && !piece_rule(piece, code)) return false;
            remember(status, code);  // memo codes are short enough to be kept
            code = std::string_view(last_code_, last_len_);
            return true;
        } else {
            code = code_of(c_.status_map, status);
            if (!piece_fits(FactPiece::kSensorStatus, code)) return false;
            if (memo_) memo_->store(status_tag_, status, code);
        }
        if (!piece_fits(piece, code)) return false;
        if (piece == FactPiece::kSensorStatus) remember(status, code);
        return true;
    }

    void remember(std::string_view status, std::string_view code) {
        if (code.size() > kLastCode) return;
        last_status_ = status;  // a slice of the record, which outlives this
        std::memcpy(last_code_, code.data(), code.size());
        last_len_ = code.size();
    }

    static constexpr size_t kLastCode = 24;
    static_assert(TextMemo::kMaxValue <= kLastCode, "every code from the memo can be kept");
    const FactCompressor& c_;
    TextMemo* memo_;
    uint64_t unit_tag_, status_tag_;
    std::string_view last_status_;
    size_t last_len_ = kLastCode + 1;  // nothing kept yet
    char last_code_[kLastCode];
    std::string derived_;  // a unit text the memo did not hold
};

// The decomposition, written while the text is: the template goes straight
// to its own sink, and the values go straight to their list as slices of the
// text. Those hold only while the text stays where it was when the first one
// was written (`base`); room for the whole text is made first, so it
// practically always does, and otherwise the text is decomposed again.
struct PartsOut {
    TextSink& tmpl;
    Decomposition& d;
    uint8_t (&ts_bytes)[6];
    MemoRepeat& repeat;          // what the record shares with the memo's last one
    const char* base = nullptr;  // the text's buffer under the value slices
    size_t ts_at = 0;            // where the timestamp's text starts
    size_t tail = 0;            // where the geohash, link and message start
    bool geohash_splits = false;  // a geohash with ">" reads back as a sensor
    bool message = false;
};

// The tail piece's flags in the memo.
constexpr uint8_t kTailSplits = 1;
constexpr uint8_t kTailMessage = 2;

// Piece k of the memo, when there is one to compare with. Pieces are kept
// in record order: the header (0), the sensors (1..n), the tail (n + 1).
bool kept(const FactMemo* m, size_t k) { return m != nullptr && k < m->pieces.size(); }

// What piece k keeps: its record bytes, text and template.
char* kept_raw(FactMemo& m, size_t k) { return m.raw.data() + m.raw_start(k); }
size_t kept_raw_len(const FactMemo& m, size_t k) { return m.pieces[k].raw_end - m.raw_start(k); }
std::string_view kept_text(const FactMemo& m, size_t k) {
    return std::string_view(m.text.data() + m.text_start(k), m.pieces[k].text_end - m.text_start(k));
}
std::string_view kept_tmpl(const FactMemo& m, size_t k) {
    return std::string_view(m.tmpl.data() + m.tmpl_start(k), m.pieces[k].tmpl_end - m.tmpl_start(k));
}

// Keeps piece k (the next one in order); null when it does not fit the
// memo's bounds, and every later piece of the record then stays out as well.
FactMemo::Piece* keep_piece(FactMemo* m, size_t k, const uint8_t* raw, size_t raw_len, std::string_view text,
                            std::string_view tmpl) {
    if (m == nullptr || m->pieces.size() != k || k >= FactMemo::kMaxPieces ||
        m->bytes() + raw_len + text.size() + tmpl.size() > FactMemo::kMaxBytes)
        return nullptr;
    m->raw.append(reinterpret_cast<const char*>(raw), raw_len);
    m->text.append(text);
    m->tmpl.append(tmpl);
    FactMemo::Piece& p = m->pieces.emplace_back();
    p.raw_end = uint16_t(m->raw.size());
    p.text_end = uint16_t(m->text.size());
    p.tmpl_end = uint16_t(m->tmpl.size());
    p.value_at = 0;
    p.id_len = 0;
    p.value_len = 0;
    return &p;
}

double f64_at(const uint8_t* p) {
    const uint64_t bits = load_u64be(p);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The template of a fact whose pieces all came from the memo is the one the
// memo keeps, so it is written only from the first piece that did not come
// from there, after a copy of the memo's template up to that piece.
class TemplateOut {
public:
    TemplateOut(PartsOut* parts, const FactMemo* memo) : parts_(parts), memo_(memo), replay_(memo != nullptr) {}

    // Piece k was not in the memo: its template and every later one are
    // written. False when there is no template to write.
    bool write_from(size_t k) {
        if (replay_) {
            replay_ = false;
            parts_->tmpl.put(std::string_view(memo_->tmpl.data(), memo_->tmpl_start(k)));
        }
        return parts_ != nullptr;
    }
    // Piece k came from the memo.
    void copy(size_t k) {
        if (!replay_ && parts_) parts_->tmpl.put(kept_tmpl(*memo_, k));
    }
    // After the last piece: when all came from the memo, its whole template.
    void finish() {
        if (replay_) parts_->tmpl.put(memo_->tmpl);
    }

private:
    PartsOut* parts_;
    const FactMemo* memo_;
    bool replay_;
};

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
    if (!(std::fabs(value * static_cast<double>(c.scale)) < kScaledEnd)) return false;
    p.value_len = uint8_t(write_base62(p.value_text, base62_scaled_integer(c.scale, true, value)));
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

// The sensors that repeat from the first one on, in one run over the memo
// (nothing is kept or dropped meanwhile, so its buffers stay put). The same
// bytes around the value mean the same id, status and unit (their lengths
// are among the bytes), so the same text up to the value; the value's text
// is kept too. Returns how many sensors came from the memo, or -1 for a
// value the text cannot carry. Out of line, so that the first reading's
// path keeps its helpers inlined.
[[gnu::noinline]] int64_t repeat_sensors(const FactCompressor& c, FactMemo& memo, uint32_t n, ByteReader& r,
                                         TextSink& out, std::string_view*& view, TemplateOut& tmpl,
                                         MemoRepeat& moves) {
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

bool write_fact(const FactCompressor& c, const uint8_t* record, size_t len, TextSink& out, PartsOut* parts,
                FactMemo* memo) {
    if (record == nullptr) return false;
    // The memo goes with the decomposition only, and needs the compressor's
    // number (a hand-made compressor has none).
    if (c.serial == 0 || parts == nullptr) memo = nullptr;
    if (memo != nullptr && memo->serial != c.serial) memo->reset(c.serial);
    // Every piece from the memo so far (cleared at the first one written).
    bool whole = memo != nullptr;
    if (memo != nullptr) {
        parts->repeat.before = memo->mark;
        parts->repeat.after = ++memo->mark;
    }
    ByteReader r(record, len);
    CodeSource codes(c);
    TemplateOut tmpl(parts, memo);
    std::string_view code, unit_text;

    // "device.code.": from the memo when the record starts with the same
    // device and status bytes.
    if (kept(memo, 0) && len >= memo->pieces[0].raw_end && same_run(record, memo->raw.data(), memo->pieces[0].raw_end)) {
        out.put(kept_text(*memo, 0));
        r.pos = memo->pieces[0].raw_end;
        tmpl.copy(0);
    } else {
        whole = false;
        if (memo) memo->truncate(0);
        const bool write_tmpl = tmpl.write_from(0);
        // Pieces that could not be read back unchanged make the whole fact
        // refused, like a malformed record.
        std::string_view device, status;
        if (!read_piece(r, FactPiece::kHeader, device) || !read_utf8(r, status)) return false;
        if (!codes.status_code(status, FactPiece::kHeader, code)) return false;
        out.put(device);
        out.put('.');
        out.put(code);
        out.put('.');
        if (write_tmpl) {
            parts->tmpl.put(std::string_view(out.data(), out.size()));
            parts->tmpl.put(kTsMarker);
            parts->tmpl.put('|');
            keep_piece(memo, 0, record, r.pos, std::string_view(out.data(), out.size()),
                       std::string_view(parts->tmpl.data(), parts->tmpl.size()));
        }
    }
    double ts = 0;
    uint32_t n = 0;
    if (!r.f64(ts) || !r.u32(n)) return false;
    // The sensors and the optional slots must fit in what is left before the
    // count may size anything.
    if (r.remaining() < kOptionalSlotBytes || (r.remaining() - kOptionalSlotBytes) / kMinSensorBytes < n)
        return false;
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
    out.need(len + len / 2 + 32 * size_t(n) + 64);
    // Two values per sensor, sized once: n is bounded by the record's bytes
    // above.
    std::string_view* view = nullptr;
    if (parts) {
        parts->d.values.resize(2 * size_t(n));
        view = parts->d.values.data();
        parts->tmpl.need(8 * size_t(n) + 64);
        parts->base = out.data();
        parts->ts_at = out.size();
    }
    uint8_t ts_scratch[6];
    if (!put_timestamp(out, c, ts, parts ? parts->ts_bytes : ts_scratch)) return false;
    out.put('|');

    uint32_t i = 0;
    if (memo && memo->pieces.size() > 1) {
        const int64_t repeated = repeat_sensors(c, *memo, n, r, out, view, tmpl, parts->repeat);
        if (repeated < 0) return false;
        i = uint32_t(repeated);
    }
    // From the first sensor that differs (or was not kept) on, the pieces
    // are written and kept anew.
    bool write_tmpl = false;
    if (i < n) {
        whole = false;
        if (memo) memo->truncate(1 + size_t(i));
        write_tmpl = tmpl.write_from(1 + size_t(i));
    }
    for (; i < n; ++i) {
        const uint8_t* const at = record + r.pos;
        std::string_view id, st, unit;
        double value = 0;
        if (!read_piece(r, FactPiece::kSensorId, id) || !read_utf8(r, st) || !r.f64(value) || !read_utf8(r, unit))
            return false;
        if (!codes.status_code(st, FactPiece::kSensorStatus, code) || !codes.unit_text(unit, unit_text)) return false;
        if (!(std::fabs(value * static_cast<double>(c.scale)) < kScaledEnd)) return false;
        // "id>code.unit:value|", written through a local cursor after one
        // check for room.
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
        w += write_base62(w, base62_scaled_integer(c.scale, true, value));
        if (view) {
            view[0] = std::string_view(code_at, size_t(unit_end - code_at));
            view[1] = std::string_view(value_text, size_t(w - value_text));
            view += 2;
        }
        *w++ = '|';
        out.wrote(size_t(w - start));
        if (write_tmpl) {
            char* t = parts->tmpl.room(id.size() + sizeof kValueTail);
            copy_short(t, id.data(), id.size());
            std::memcpy(t + id.size(), kValueTail, sizeof kValueTail);
            parts->tmpl.wrote(id.size() + sizeof kValueTail);
            FactMemo::Piece* p =
                id.size() > UINT8_MAX ? nullptr
                                      : keep_piece(memo, 1 + size_t(i), at, size_t(record + r.pos - at),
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
    if (parts) parts->tail = out.size();

    // The geohash, link and message: from the memo when the rest of the
    // record is the same. The template ends with the same text (and the
    // "|" the decomposition ends a message with).
    const size_t tk = 1 + size_t(n);
    uint8_t flags = 0;
    if (kept(memo, tk) && r.remaining() == kept_raw_len(*memo, tk) &&
        same_run(record + r.pos, kept_raw(*memo, tk), r.remaining())) {
        out.put(kept_text(*memo, tk));
        flags = memo->pieces[tk].value_len;
        r.pos = len;
        tmpl.copy(tk);
    } else {
        whole = false;
        if (memo) memo->truncate(tk);
        const bool write_tmpl = tmpl.write_from(tk);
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
            const size_t tmpl_at = parts->tmpl.size();
            const std::string_view text(out.data() + text_at, out.size() - text_at);
            parts->tmpl.put(text);
            if (flags & kTailMessage) parts->tmpl.put('|');
            FactMemo::Piece* p =
                keep_piece(memo, tk, record + raw_at, len - raw_at, text,
                           std::string_view(parts->tmpl.data() + tmpl_at, parts->tmpl.size() - tmpl_at));
            if (p) p->value_len = flags;
        }
    }
    tmpl.finish();
    if (parts) {
        parts->geohash_splits = (flags & kTailSplits) != 0;
        parts->message = (flags & kTailMessage) != 0;
        // A geohash that reads back as a sensor shifts the values' places.
        parts->repeat.whole = whole && !parts->geohash_splits;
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

#include <cmath>
#include <cstring>
#include <vector>

#include "compress/compressor.h"
#include "compress/fact_pieces.h"
#include "compress/text_memo.h"
#include "compress/unit_text.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/same_bytes.h"
#include "util/utf8.h"
#include "wire/base62.h"

namespace kv {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr double kSecondsBelow = 1e11;  // smaller timestamps are taken as seconds
constexpr double kTimestampEnd = 0x1p48;  // the packet carries 48 bits of milliseconds
constexpr double kScaledEnd = 0x1p63;     // scaled values are written as signed 64-bit numbers
constexpr size_t kMinSensorBytes = 4 + 4 + 8 + 4;
constexpr size_t kOptionalSlotBytes = 3 * 4;
constexpr std::string_view kHttps = "https://";

bool read_text(ByteReader& r, std::string_view& s) { return r.lp_bytes(s) && utf8_valid(s); }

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
bool push_timestamp(std::string& out, const FactCompressor& c, double t) {
    if (c.seconds_to_ms && t < kSecondsBelow) t *= 1000;
    if (!(t >= 0 && t < kTimestampEnd)) return false;
    const uint64_t ms = static_cast<uint64_t>(t);
    char b[6];
    for (int i = 0; i < 6; ++i) b[i] = static_cast<char>(ms >> (40 - 8 * i));
    base64_url_encode(out, std::string_view(b, 6));
    return true;
}

// False for a value whose scaled form is not a 64-bit number (not finite or
// too large for the precision): it would be written as 0 or as the largest
// number, and read back as that.
bool push_value(std::string& out, int64_t scale, double value) {
    if (!(std::fabs(value * static_cast<double>(scale)) < kScaledEnd)) return false;
    push_base62_scaled(out, scale, true, value);
    return true;
}

// Status codes and unit texts go through the thread's memo when the
// compressor has a serial number; the memo only saves the work of deriving
// them again, the text is the same either way.
class CodeSource {
public:
    explicit CodeSource(const FactCompressor& c)
        : c_(c), memo_(c.serial ? &thread_text_memo() : nullptr),
          unit_tag_(TextMemo::tag(c.serial, TextMemo::kUnit)),
          status_tag_(TextMemo::tag(c.serial, TextMemo::kStatus)) {}

    // False when the code (or the status itself, without one) cannot stand
    // at `piece`. The memo keeps only codes free of the bytes refused in a
    // sensor's status, which are the ones refused in the header too, so a
    // remembered code needs no scan there (the header's own "{TS}" rule still
    // runs, once per fact).
    bool push_status(std::string& out, std::string_view status, FactPiece piece) {
        // The sensors of a fact mostly share one status: the last sensor's
        // code is kept here (it passed the sensor rule) and reused as is.
        if (piece == FactPiece::kSensorStatus && last_len_ <= kLastCode &&
            same_bytes(status, last_status_)) {
            out.append(last_code_, last_len_);
            return true;
        }
        std::string_view code;
        if (c_.status_map.empty()) {
            code = status;  // no table: the text itself, nothing to look up
        } else if (memo_ && memo_->find(status_tag_, status, code)) {
            if (piece == FactPiece::kHeader && !piece_fits(piece, code)) return false;
            if (piece == FactPiece::kSensorStatus) remember(status, code);
            out.append(code);
            return true;
        } else {
            code = code_of(c_.status_map, status);
            if (!piece_fits(FactPiece::kSensorStatus, code)) return false;
            if (memo_) memo_->store(status_tag_, status, code);
        }
        if (!piece_fits(piece, code)) return false;
        if (piece == FactPiece::kSensorStatus) remember(status, code);
        out.append(code);
        return true;
    }

    // False when the unit text holds a byte that ends a segment. The memo
    // keeps only texts that fit.
    bool push_unit(std::string& out, std::string_view unit) const {
        std::string_view text;
        if (memo_ && memo_->find(unit_tag_, unit, text)) {
            out.append(text);
            return true;
        }
        const size_t at = out.size();
        push_unit_text(out, c_, unit);
        text = std::string_view(out).substr(at);
        if (!piece_fits(FactPiece::kTail, text)) return false;
        if (memo_) memo_->store(unit_tag_, unit, text);
        return true;
    }

private:
    void remember(std::string_view status, std::string_view code) {
        if (code.size() > kLastCode) return;
        last_status_ = status;  // a slice of the record, which outlives this
        std::memcpy(last_code_, code.data(), code.size());
        last_len_ = code.size();
    }

    static constexpr size_t kLastCode = 24;
    const FactCompressor& c_;
    TextMemo* memo_;
    uint64_t unit_tag_, status_tag_;
    std::string_view last_status_;
    size_t last_len_ = kLastCode + 1;  // nothing kept yet
    char last_code_[kLastCode];
};

// Where the pieces of a written text stand, noted while it is written so
// that the template and the values need no second pass over the text.
struct Layout {
    std::vector<uint32_t>& at;  // ts start, ts end, then per sensor: id, ">", ":", "|"
    size_t tail = 0;            // where the geohash, link and message start
    bool geohash_splits = false;  // a geohash with ">" reads back as a sensor
    bool message = false;
};

uint32_t pos(const std::string& out) { return static_cast<uint32_t>(out.size()); }

bool write_fact(const FactCompressor& c, const uint8_t* record, size_t len, std::string& out, Layout* lay) {
    out.clear();
    if (record == nullptr) return false;
    ByteReader r(record, len);
    std::string_view device, status;
    double ts = 0;
    uint32_t n = 0;
    if (!read_text(r, device) || !read_text(r, status) || !r.f64(ts) || !r.u32(n)) return false;
    // The sensors and the optional slots must fit in what is left before the
    // count may size anything.
    if (r.remaining() < kOptionalSlotBytes || (r.remaining() - kOptionalSlotBytes) / kMinSensorBytes < n)
        return false;
    out.reserve(28 * size_t(n) + 256);
    // Two offsets for the timestamp and four per sensor, sized once: n is
    // bounded by the record's bytes above.
    uint32_t* mark = nullptr;
    if (lay) {
        lay->at.resize(2 + 4 * size_t(n));
        mark = lay->at.data();
    }
    CodeSource codes(c);

    // Pieces that could not be read back unchanged make the whole fact
    // refused, like a malformed record.
    if (!piece_fits(FactPiece::kHeader, device)) return false;
    out.append(device);
    out.push_back('.');
    if (!codes.push_status(out, status, FactPiece::kHeader)) return false;
    out.push_back('.');
    if (mark) *mark++ = pos(out);
    if (!push_timestamp(out, c, ts)) return false;
    if (mark) *mark++ = pos(out);
    out.push_back('|');

    for (uint32_t i = 0; i < n; ++i) {
        std::string_view id, st, unit;
        double value = 0;
        if (!read_text(r, id) || !read_text(r, st) || !r.f64(value) || !read_text(r, unit)) return false;
        if (!piece_fits(FactPiece::kSensorId, id)) return false;
        if (mark) *mark++ = pos(out);
        out.append(id);
        if (mark) *mark++ = pos(out);
        out.push_back('>');
        if (!codes.push_status(out, st, FactPiece::kSensorStatus)) return false;
        out.push_back('.');
        if (!codes.push_unit(out, unit)) return false;
        if (mark) *mark++ = pos(out);
        out.push_back(':');
        if (!push_value(out, c.scale, value)) return false;
        if (mark) *mark++ = pos(out);
        out.push_back('|');
    }
    if (lay) lay->tail = out.size();

    bool present = false;
    std::string_view s;
    if (!read_optional(r, present, s)) return false;
    if (present) {
        if (!piece_fits(FactPiece::kTail, s)) return false;
        if (lay) lay->geohash_splits = s.find('>') != std::string_view::npos;
        out.push_back('&');
        out.append(s);
        out.push_back('|');
    }
    if (!read_optional(r, present, s)) return false;
    if (present) {
        if (s.substr(0, kHttps.size()) == kHttps) s.remove_prefix(kHttps.size());
        out.push_back('#');
        base64_url_encode(out, s);
        out.push_back('|');
    }
    if (!read_optional(r, present, s)) return false;
    if (present) {
        if (lay) lay->message = true;
        out.push_back('@');
        base64_url_encode(out, s);
    }
    return r.at_end();
}


}  // namespace

bool compress_fact(const FactCompressor& c, const uint8_t* record, size_t len, std::string& out) {
    return write_fact(c, record, len, out, nullptr);
}

bool compress_fact_parts(const FactCompressor& c, const uint8_t* record, size_t len, FactParts& f) {
    Layout lay{f.at};
    if (!write_fact(c, record, len, f.text, &lay)) return false;
    if (lay.geohash_splits) return decompose(f.text, f.tmpl, f.parts);

    // The text holds no ";" and every piece is free of the bytes its readers
    // split on there, so the decomposition's cuts are exactly the ones noted.
    const std::string_view text = f.text;
    const std::vector<uint32_t>& at = f.at;
    const std::string_view tail = text.substr(lay.tail);
    size_t size = at[0] + kTsMarker.size() + 1 + tail.size() + (lay.message ? 1 : 0);
    for (size_t i = 2; i + 3 < at.size(); i += 4) size += at[i + 1] - at[i] + sizeof kValueTail;
    f.tmpl.resize(size);
    char* w = f.tmpl.data();
    auto put = [&w](const char* p, size_t n) {
        std::memcpy(w, p, n);
        w += n;
    };
    put(text.data(), at[0]);
    put(kTsMarker.data(), kTsMarker.size());
    *w++ = '|';
    f.parts.ts = text.substr(at[0], at[1] - at[0]);
    f.parts.values.clear();
    for (size_t i = 2; i + 3 < at.size(); i += 4) {
        put(text.data() + at[i], at[i + 1] - at[i]);
        put(kValueTail, sizeof kValueTail);
        f.parts.values.push_back(text.substr(at[i + 1] + 1, at[i + 2] - at[i + 1] - 1));
        f.parts.values.push_back(text.substr(at[i + 2] + 1, at[i + 3] - at[i + 2] - 1));
    }
    put(tail.data(), tail.size());
    if (lay.message) *w++ = '|';  // the decomposition ends every piece with one
    return true;
}

}  // namespace kv

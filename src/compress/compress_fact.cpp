#include <cmath>

#include "abi/base62.h"
#include "compress/compressor.h"
#include "compress/fact_pieces.h"
#include "compress/text_memo.h"
#include "compress/unit_text.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/utf8.h"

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
    // at `piece`.
    bool push_status(std::string& out, std::string_view status, FactPiece piece) const {
        std::string_view code;
        if (c_.status_map.empty()) {
            code = status;  // no table: the text itself, nothing to look up
        } else if (!memo_ || !memo_->find(status_tag_, status, code)) {
            code = code_of(c_.status_map, status);
            if (memo_) memo_->store(status_tag_, status, code);
        }
        if (!piece_fits(piece, code)) return false;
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
    const FactCompressor& c_;
    TextMemo* memo_;
    uint64_t unit_tag_, status_tag_;
};

}  // namespace

bool compress_fact(const FactCompressor& c, const uint8_t* record, size_t len, std::string& out) {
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
    const CodeSource codes(c);

    // Pieces that could not be read back unchanged make the whole fact
    // refused, like a malformed record.
    if (!piece_fits(FactPiece::kHeader, device)) return false;
    out.append(device);
    out.push_back('.');
    if (!codes.push_status(out, status, FactPiece::kHeader)) return false;
    out.push_back('.');
    if (!push_timestamp(out, c, ts)) return false;
    out.push_back('|');

    for (uint32_t i = 0; i < n; ++i) {
        std::string_view id, st, unit;
        double value = 0;
        if (!read_text(r, id) || !read_text(r, st) || !r.f64(value) || !read_text(r, unit)) return false;
        if (!piece_fits(FactPiece::kSensorId, id)) return false;
        out.append(id);
        out.push_back('>');
        if (!codes.push_status(out, st, FactPiece::kSensorStatus)) return false;
        out.push_back('.');
        if (!codes.push_unit(out, unit)) return false;
        out.push_back(':');
        if (!push_value(out, c.scale, value)) return false;
        out.push_back('|');
    }

    bool present = false;
    std::string_view s;
    if (!read_optional(r, present, s)) return false;
    if (present) {
        if (!piece_fits(FactPiece::kTail, s)) return false;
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
        out.push_back('@');
        base64_url_encode(out, s);
    }
    return r.at_end();
}

}  // namespace kv

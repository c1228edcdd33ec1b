#include <cmath>

#include "abi/base62.h"
#include "compress/compressor.h"
#include "compress/unit_text.h"
#include "util/base64.h"
#include "util/bytes.h"
#include "util/utf8.h"

namespace kv {
namespace {

constexpr uint32_t kAbsent = 0xFFFFFFFFu;
constexpr double kSecondsBelow = 1e11;  // smaller timestamps are taken as seconds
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

uint64_t saturating_u64(double t) {
    if (!(t > 0)) return 0;  // negative, zero and NaN
    if (t >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(t);
}

void push_timestamp(std::string& out, const FactCompressor& c, double t) {
    if (c.seconds_to_ms && t < kSecondsBelow) t *= 1000;
    const uint64_t ms = saturating_u64(t);
    char b[6];
    for (int i = 0; i < 6; ++i) b[i] = static_cast<char>(ms >> (40 - 8 * i));
    base64_url_encode(out, std::string_view(b, 6));
}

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

    out.append(device);
    out.push_back('.');
    out.append(code_of(c.status_map, status));
    out.push_back('.');
    push_timestamp(out, c, ts);
    out.push_back('|');

    for (uint32_t i = 0; i < n; ++i) {
        std::string_view id, st, unit;
        double value = 0;
        if (!read_text(r, id) || !read_text(r, st) || !r.f64(value) || !read_text(r, unit)) return false;
        out.append(id);
        out.push_back('>');
        out.append(code_of(c.status_map, st));
        out.push_back('.');
        push_unit_text(out, c, unit);
        out.push_back(':');
        push_base62_scaled(out, c.scale, true, value);
        out.push_back('|');
    }

    bool present = false;
    std::string_view s;
    if (!read_optional(r, present, s)) return false;
    if (present) {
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

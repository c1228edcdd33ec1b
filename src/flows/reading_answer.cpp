#include "flows/reading_answer.h"

#include <charconv>
#include <cstring>

#include "flows/render.h"
#include "json/json_writer.h"
#include "util/scratch.h"

namespace kv {
namespace {

template <size_t N>
char* put(char* w, const char (&lit)[N]) {
    std::memcpy(w, lit, N - 1);
    return w + N - 1;
}

// Small numbers (sensor numbers, header fields) are the rule here; their
// digits are written inline, larger ones by the library.
char* put_uint(char* w, uint64_t v) {
    if (v >= 100000) return std::to_chars(w, w + 24, v).ptr;
    size_t n = 1;
    for (uint64_t x = v; x >= 10; x /= 10) ++n;
    for (size_t i = n; i-- > 0; v /= 10) w[i] = char('0' + v % 10);
    return w + n;
}

// The numbers 1..n in the byte order of their keys "s<k>_...": every number
// after the numbers that extend its digits (for n = 12: 10, 11, 12, 1, 2, ...,
// 9), as a walk of the decimal prefixes that visits a prefix's extensions
// first. Linear in n; the walk is at most ten digits deep.
void visit(uint64_t prefix, uint64_t n, std::vector<uint32_t>& order) {
    for (uint64_t c = prefix * 10, last = c + 9; c <= last && c <= n; ++c) visit(c, n, order);
    order.push_back(uint32_t(prefix));
}

void key_order(uint64_t n, std::vector<uint32_t>& order) {
    order.clear();
    for (uint64_t d = 1; d <= 9 && d <= n; ++d) visit(d, n, order);
}

constexpr size_t kKeyRoom = 24;  // a sensor key with its quotes, comma and colon

}  // namespace

void write_packet_meta(std::string& out, const HeaderMin& h, bool crc_ok) {
    char buf[7 * 24 + 96];
    char* w = put(buf, "{\"base_cmd\":");
    w = put_uint(w, h.base_cmd);
    w = put(w, ",\"cmd\":");
    w = put_uint(w, h.cmd);
    w = crc_ok ? put(w, ",\"crc16_ok\":true") : put(w, ",\"crc16_ok\":false");
    w = h.secure ? put(w, ",\"secure\":true") : put(w, ",\"secure\":false");
    w = put(w, ",\"source_aid\":");
    w = put_uint(w, h.source_aid);
    w = put(w, ",\"tid\":");
    w = put_uint(w, h.tid);
    w = put(w, ",\"timestamp_raw\":");
    w = put_uint(w, h.timestamp);
    *w++ = '}';
    out.append(buf, size_t(w - buf));
}

void ReadingAnswer::clear() {
    has_header_ = has_t_raw_ = has_geohash_ = has_url_ = has_msg_ = false;
    sensors_.clear();
}

void ReadingAnswer::header(std::string_view id, std::string_view status) {
    id_ = id;
    status_ = status;
    has_header_ = true;
}

void ReadingAnswer::t_raw(uint64_t t) {
    t_raw_ = t;
    has_t_raw_ = true;
}

void ReadingAnswer::sensor(unsigned, std::string_view name, std::string_view state, std::string_view unit,
                           std::string_view value) {
    sensors_.push_back(Sensor{name, state, unit, fact_fixed(value)});
}

void ReadingAnswer::url(std::string_view after_scheme) {
    url_.assign("https://");
    url_.append(after_scheme);
    has_url_ = true;
}

void ReadingAnswer::geohash(std::string_view g) {
    geohash_ = g;
    has_geohash_ = true;
}

void ReadingAnswer::msg(std::string_view m) {
    msg_.assign(m);
    has_msg_ = true;
}

size_t ReadingAnswer::write(std::string_view meta, std::string& out) {
    using json::escaped_bound;
    size_t bound = 64 + meta.size();
    if (has_header_) bound += escaped_bound(id_.size()) + escaped_bound(status_.size()) + 16;
    if (has_geohash_) bound += escaped_bound(geohash_.size()) + 16;
    if (has_msg_) bound += escaped_bound(msg_.size()) + 16;
    if (has_url_) bound += escaped_bound(url_.size()) + 16;
    if (has_t_raw_) bound += 48;
    for (const Sensor& s : sensors_)
        bound += 4 * kKeyRoom + escaped_bound(s.name.size()) + escaped_bound(s.state.size()) +
                 escaped_bound(s.unit.size()) + json::kDoubleRoom;

    // Only grown, never cut back: a string that grew would fill the room
    // with zeros again on every answer.
    if (out.size() < bound) out.resize(bound);
    char* const begin = out.data();
    char* w = put(begin, "{\"__packet_meta__\":");
    std::memcpy(w, meta.data(), meta.size());
    w += meta.size();
    if (has_geohash_) w = json::write_escaped(put(w, ",\"geohash\":"), geohash_);
    if (has_header_) w = json::write_escaped(put(w, ",\"id\":"), id_);
    if (has_msg_) w = json::write_escaped(put(w, ",\"msg\":"), msg_);
    if (has_header_) w = json::write_escaped(put(w, ",\"s\":"), status_);

    const size_t n = sensors_.size();
    if (n >= 10) key_order(n, order_);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t number = n >= 10 ? order_[i] : uint32_t(i + 1);
        const Sensor& s = sensors_[number - 1];
        // ,"s<n>_ once; the other three keys repeat its digits. It is
        // copied whole (16 bytes, within each key's room) and the writer
        // steps over its real length.
        char key[kKeyRoom + 8] = {};
        char* k = put(key, ",\"s");
        k = put_uint(k, number);
        *k++ = '_';
        const size_t key_len = size_t(k - key);
        std::memcpy(w, key, 16);
        w = json::write_escaped(put(w + key_len, "id\":"), s.name);
        std::memcpy(w, key, 16);
        w = json::write_escaped(put(w + key_len, "s\":"), s.state);
        std::memcpy(w, key, 16);
        w = json::write_escaped(put(w + key_len, "u\":"), s.unit);
        std::memcpy(w, key, 16);
        w = json::write_fixed4(put(w + key_len, "v\":"), s.fixed);
    }
    if (has_t_raw_) w = put_uint(put(w, ",\"t_raw\":"), t_raw_);
    if (has_url_) w = json::write_escaped(put(w, ",\"url\":"), url_);
    *w++ = '}';
    return size_t(w - begin);
}

void ReadingAnswer::trim() {
    trim_scratch(url_);
    trim_scratch(msg_);
    trim_scratch(sensors_);
    trim_scratch(order_);
}

}  // namespace kv

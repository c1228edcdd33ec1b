#include "flows/reading_answer.h"

#include <cstring>

#include "flows/render.h"
#include "json/json_writer.h"
#include "util/workspace.h"

namespace kv {
namespace {

template <size_t N>
char* put(char* w, const char (&lit)[N]) {
    std::memcpy(w, lit, N - 1);
    return w + N - 1;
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

// ,"s<n>_ of sensor n, in a key buffer of kKeyRoom + 8 bytes; returns its
// length. Keys are copied from it 16 bytes at a time (within each key's
// room) and the writer steps over the real length.
size_t sensor_key(char* key, uint32_t number) {
    std::memset(key, 0, kKeyRoom + 8);
    char* k = put(key, ",\"s");
    k = json::write_uint(k, number);
    *k++ = '_';
    return size_t(k - key);
}

char* write_state_unit(char* w, const char* key, size_t key_len, std::string_view state, std::string_view unit) {
    w = json::write_escaped(w, state);
    std::memcpy(w, key, 16);
    return json::write_escaped(put(w + key_len, "u\":"), unit);
}

}  // namespace

size_t state_unit_room(std::string_view state, std::string_view unit) {
    return json::escaped_bound(state.size()) + json::escaped_bound(unit.size()) + kKeyRoom;
}

char* write_state_unit(char* w, uint32_t number, std::string_view state, std::string_view unit) {
    char key[kKeyRoom + 8];
    const size_t key_len = sensor_key(key, number);
    return write_state_unit(w, key, key_len, state, unit);
}

void write_packet_meta(std::string& out, const HeaderMin& h, bool crc_ok) {
    char buf[kPacketMetaRoom];
    out.append(buf, size_t(write_packet_meta(buf, h, crc_ok) - buf));
}

char* write_packet_meta(char* w, const HeaderMin& h, bool crc_ok) {
    return write_packet_meta_tail(write_packet_meta_head(w, h, crc_ok), h);
}

char* write_packet_meta_head(char* w, const HeaderMin& h, bool crc_ok) {
    w = put(w, "{\"base_cmd\":");
    w = json::write_uint(w, h.base_cmd);
    w = put(w, ",\"cmd\":");
    w = json::write_uint(w, h.cmd);
    w = crc_ok ? put(w, ",\"crc16_ok\":true") : put(w, ",\"crc16_ok\":false");
    w = h.secure ? put(w, ",\"secure\":true") : put(w, ",\"secure\":false");
    w = put(w, ",\"source_aid\":");
    w = json::write_uint(w, h.source_aid);
    w = put(w, ",\"tid\":");
    w = json::write_uint(w, h.tid);
    return put(w, ",\"timestamp_raw\":");
}

char* write_packet_meta_tail(char* w, const HeaderMin& h) {
    w = json::write_uint(w, h.timestamp);
    *w++ = '}';
    return w;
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
    sensors_.push_back(Sensor{name, state, unit, value, fact_fixed(value)});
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

size_t ReadingAnswer::write(std::string_view meta, std::string& out) { return write_text(meta, out, nullptr); }

void ReadingAnswer::write_pieces(std::string& text, std::vector<AnswerSkeleton::Cut>& cuts) {
    cuts.clear();
    cuts.reserve(2 * sensors_.size() + 3);
    text.resize(write_text({}, text, &cuts));
}

// With `cuts`, the meta, the sensors' states, units and values and t_raw
// are left out and a cut is noted where each would go.
size_t ReadingAnswer::write_text(std::string_view meta, std::string& out, std::vector<AnswerSkeleton::Cut>* cuts) {
    using json::escaped_bound;
    using Slot = AnswerSkeleton::Slot;
    char* begin = nullptr;
    // Returns w, or with cuts, notes the slot at w and returns w unchanged.
    auto slot = [&](char* w, Slot s, uint32_t sensor, auto&& fill) {
        if (!cuts) return fill(w);
        cuts->push_back(AnswerSkeleton::Cut{uint32_t(w - begin), s, sensor});
        return w;
    };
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
    begin = out.data();
    char* w = put(begin, "{\"__packet_meta__\":");
    w = slot(w, Slot::Meta, 0, [&](char* at) {
        std::memcpy(at, meta.data(), meta.size());
        return at + meta.size();
    });
    if (has_geohash_) w = json::write_escaped(put(w, ",\"geohash\":"), geohash_);
    if (has_header_) w = json::write_escaped(put(w, ",\"id\":"), id_);
    if (has_msg_) w = json::write_escaped(put(w, ",\"msg\":"), msg_);
    if (has_header_) w = json::write_escaped(put(w, ",\"s\":"), status_);

    const size_t n = sensors_.size();
    if (n >= 10) key_order(n, order_);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t number = n >= 10 ? order_[i] : uint32_t(i + 1);
        const Sensor& s = sensors_[number - 1];
        // ,"s<n>_ once; the other three keys repeat its digits.
        char key[kKeyRoom + 8];
        const size_t key_len = sensor_key(key, number);
        std::memcpy(w, key, 16);
        w = json::write_escaped(put(w + key_len, "id\":"), s.name);
        std::memcpy(w, key, 16);
        w = slot(put(w + key_len, "s\":"), Slot::StateUnit, number - 1,
                 [&](char* at) { return write_state_unit(at, key, key_len, s.state, s.unit); });
        std::memcpy(w, key, 16);
        w = slot(put(w + key_len, "v\":"), Slot::Value, number - 1,
                 [&](char* at) { return json::write_fixed4(at, s.fixed); });
    }
    if (has_t_raw_)
        w = slot(put(w, ",\"t_raw\":"), Slot::TRaw, 0, [&](char* at) { return json::write_uint(at, t_raw_); });
    if (has_url_) w = json::write_escaped(put(w, ",\"url\":"), url_);
    *w++ = '}';
    if (cuts) cuts->push_back(AnswerSkeleton::Cut{uint32_t(w - begin), Slot::End, 0});
    return size_t(w - begin);
}

void ReadingAnswer::keep_small() {
    kv::keep_small(url_);
    kv::keep_small(msg_);
    kv::keep_small(sensors_);
    kv::keep_small(order_);
}

}  // namespace kv

#include "service/render.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "abi/base62.h"
#include "util/base64.h"
#include "util/small_vec.h"
#include "util/utf8.h"

namespace kv {
namespace {

// Decodes URL-safe Base64 that must yield valid UTF-8.
bool decode_text(std::string_view b64, std::string& out) {
    return base64_url_decode(b64, out) && utf8_valid(out);
}

// Where the rendering puts its members: a value tree for render_fact, a
// flat object for the decompression's answer. Both keep the last value of
// a key that is set twice.
struct TreeSink {
    json::Value& obj;
    void text(std::string_view key, std::string_view v) { obj.set(key, json::Value::string(v)); }
    void uint(std::string_view key, uint64_t v) { obj.set(key, json::Value::uint(v)); }
    void number(std::string_view key, double v) { obj.set(key, json::Value::number(v)); }
    void reserve(size_t, size_t) {}
};

template <class Sink>
void render_header(std::string_view header, Sink& obj) {
    std::string_view parts[3];
    size_t n = 0, start = 0;
    for (;;) {
        const size_t dot = header.find('.', start);
        parts[n++] = header.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos || n == 3) break;
        start = dot + 1;
    }
    if (n < 2) return;
    obj.text("id", parts[0]);
    obj.text("s", parts[1]);
    if (n < 3) return;
    uint8_t ts[6];
    size_t got = 0;
    if (base64_url_decode_into(parts[2], ts, sizeof ts, &got) && got == 6) {
        uint64_t t = 0;
        for (uint8_t b : ts) t = (t << 8) | b;
        obj.uint("t_raw", t);
    }
}

// The parts of a sensor segment; false when it has no reading form.
struct ReadingParts {
    std::string_view name, state, unit, value;
};

bool reading_parts(std::string_view seg, ReadingParts& r) {
    const size_t gt = seg.find('>');
    if (gt == std::string_view::npos) return false;
    const std::string_view rest = seg.substr(gt + 1);
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view state_unit = rest.substr(0, colon);
    const size_t dot = state_unit.find('.');
    r.name = seg.substr(0, gt);
    r.state = state_unit.substr(0, dot);
    r.unit = dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1);
    r.value = rest.substr(colon + 1);
    return true;
}

template <class Sink>
void render_reading(const ReadingParts& r, size_t n, Sink& obj) {
    // Keys "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v", built in place.
    char key[32] = {'s'};
    char* const tail = std::to_chars(key + 1, key + 24, n).ptr;
    *tail = '_';
    auto key_of = [&](const char* suffix, size_t len) {
        std::memcpy(tail + 1, suffix, len);
        return std::string_view(key, size_t(tail + 1 - key) + len);
    };
    obj.text(key_of("id", 2), r.name);
    obj.text(key_of("s", 1), r.state);
    obj.text(key_of("u", 1), r.unit);
    obj.number(key_of("v", 1), fact_value(r.value));
}

// Readings 1..count in the byte order of their keys: "s10_" sorts before
// "s1_" ("0" before "_"), so a number comes after all numbers that extend
// it, and those follow each other by their next digit. Handing the object
// its members in key order keeps placing each one a constant cost, however
// many readings there are.
template <class Visit>
void in_key_order(size_t count, size_t n, Visit& visit) {
    for (size_t digit = n == 0 ? 1 : 0; digit < 10; ++digit) {
        const size_t child = n * 10 + digit;
        if (child > count) break;
        in_key_order(count, child, visit);
    }
    if (n != 0) visit(n);
}

}  // namespace

double fact_value(std::string_view text) {
    bool neg = false;
    if (!text.empty() && text[0] == '-') {
        neg = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return 0.0;
    int64_t m = 0;
    for (char c : text) {
        const int d = base62_digit(static_cast<unsigned char>(c));
        if (d < 0) return 0.0;
        if (__builtin_mul_overflow(m, int64_t(62), &m) || __builtin_add_overflow(m, int64_t(d), &m))
            return 0.0;
    }
    return double(neg ? -m : m) / 10000.0;
}

namespace {

template <class Sink>
bool render_into(std::string_view text, Sink& obj, size_t max_readings) {
    const size_t at = text.find('@');
    const std::string_view main = text.substr(0, at);
    std::optional<std::string_view> message;
    if (at != std::string_view::npos) {
        std::string_view m = text.substr(at + 1);
        m = m.substr(0, m.find('@'));
        // A message that ends the text is kept as a plain segment when the
        // text is decomposed, so readings rebuilt from the template carry a
        // "|" after it. "|" is not in the Base64 alphabet, so dropping it
        // here never changes a message that would otherwise decode.
        while (!m.empty() && m.back() == '|') m.remove_suffix(1);
        message = m;
    }

    bool header_seen = false;
    SmallVec<std::string_view, 16> readings;  // sensor segments, numbered from 1
    ReadingParts parts;
    std::string decoded;
    size_t start = 0;
    while (start <= main.size()) {
        size_t bar = main.find('|', start);
        if (bar == std::string_view::npos) bar = main.size();
        const std::string_view piece = main.substr(start, bar - start);
        start = bar + 1;
        if (piece.empty()) continue;
        if (!header_seen) {
            header_seen = true;
            render_header(piece, obj);
            continue;
        }
        if (piece[0] == '#') {
            if (decode_text(piece.substr(1), decoded)) {
                std::string url = "https://";
                url += decoded;
                obj.text("url", url);
            }
        } else if (piece[0] == '&') {
            obj.text("geohash", piece.substr(1));
        } else if (reading_parts(piece, parts)) {
            if (readings.size() == max_readings) return false;
            readings.push_back(piece);
        }
    }
    if (!header_seen) return true;

    auto visit = [&](size_t n) {
        reading_parts(readings[n - 1], parts);
        render_reading(parts, n, obj);
    };
    if (readings.size() < 10) {
        for (size_t n = 1; n <= readings.size(); ++n) visit(n);
    } else {
        // Four keys of at most 16 bytes per reading, and its texts.
        obj.reserve(4 * readings.size(), 64 * readings.size() + main.size());
        in_key_order(readings.size(), 0, visit);
    }

    if (message && decode_text(*message, decoded)) obj.text("msg", decoded);
    return true;
}

}  // namespace

json::Value render_fact(std::string_view text) {
    json::Value obj = json::Value::object();
    TreeSink sink{obj};
    render_into(text, sink, SIZE_MAX);
    return obj;
}

bool render_fact(std::string_view text, json::FlatObject& obj, size_t max_readings) {
    return render_into(text, obj, max_readings);
}

}  // namespace kv

#include "flows/render.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "util/base64.h"
#include "util/utf8.h"
#include "wire/base62.h"

namespace kv {
namespace {

// Decodes URL-safe Base64 that must yield valid UTF-8.
bool decode_text(std::string_view b64, std::string& out) {
    return base64_url_decode(b64, out) && utf8_valid(out);
}

// Where the rendering puts its members: a value tree for render_fact, the
// decompression's answer writer. Both keep the last value of a member that
// is set twice.
struct TreeSink {
    json::Value& obj;
    void header(std::string_view id, std::string_view status) {
        obj.set("id", json::Value::string(id));
        obj.set("s", json::Value::string(status));
    }
    void t_raw(uint64_t t) { obj.set("t_raw", json::Value::uint(t)); }
    void sensor(unsigned n, std::string_view name, std::string_view state, std::string_view unit,
                std::string_view value) {
        // Keys "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v", built in place.
        char key[24] = {'s'};
        char* const tail = std::to_chars(key + 1, key + 16, n).ptr;
        *tail = '_';
        auto key_of = [&](const char* suffix, size_t len) {
            std::memcpy(tail + 1, suffix, len);
            return std::string_view(key, size_t(tail + 1 - key) + len);
        };
        obj.set(key_of("id", 2), json::Value::string(name));
        obj.set(key_of("s", 1), json::Value::string(state));
        obj.set(key_of("u", 1), json::Value::string(unit));
        obj.set(key_of("v", 1), json::Value::number(fact_value(value)));
    }
    void url(std::string_view after_scheme) {
        std::string url = "https://";
        url += after_scheme;
        obj.set("url", json::Value::string(url));
    }
    void geohash(std::string_view g) { obj.set("geohash", json::Value::string(g)); }
    void msg(std::string_view m) { obj.set("msg", json::Value::string(m)); }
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
    obj.header(parts[0], parts[1]);
    if (n < 3) return;
    uint8_t ts[6];
    size_t got = 0;
    if (base64_url_decode_into(parts[2], ts, sizeof ts, &got) && got == 6) {
        uint64_t t = 0;
        for (uint8_t b : ts) t = (t << 8) | b;
        obj.t_raw(t);
    }
}

// One sensor segment; false when it has no reading form.
template <class Sink>
bool render_reading(std::string_view seg, unsigned n, Sink& obj) {
    const size_t gt = seg.find('>');
    if (gt == std::string_view::npos) return false;
    const std::string_view rest = seg.substr(gt + 1);
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = seg.substr(0, gt);
    const std::string_view state_unit = rest.substr(0, colon);
    const std::string_view value = rest.substr(colon + 1);
    const size_t dot = state_unit.find('.');
    const std::string_view state = state_unit.substr(0, dot);
    const std::string_view unit = dot == std::string_view::npos ? std::string_view() : state_unit.substr(dot + 1);

    obj.sensor(n, name, state, unit, value);
    return true;
}

}  // namespace

int64_t fact_fixed(std::string_view text) {
    bool neg = false;
    if (!text.empty() && text[0] == '-') {
        neg = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    int64_t m = 0;
    if (text.size() <= 10) {
        // 62^10 - 1 is below 2^63: ten digits or fewer cannot overflow.
        for (char c : text) {
            const int d = base62_digit(static_cast<unsigned char>(c));
            if (d < 0) return 0;
            m = m * 62 + d;
        }
        return neg ? -m : m;
    }
    for (char c : text) {
        const int d = base62_digit(static_cast<unsigned char>(c));
        if (d < 0) return 0;
        if (__builtin_mul_overflow(m, int64_t(62), &m) || __builtin_add_overflow(m, int64_t(d), &m)) return 0;
    }
    return neg ? -m : m;
}

double fact_value(std::string_view text) { return double(fact_fixed(text)) / 10000.0; }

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
    unsigned reading = 1;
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
            if (decode_text(piece.substr(1), decoded)) obj.url(decoded);
        } else if (piece[0] == '&') {
            obj.geohash(piece.substr(1));
        } else if (render_reading(piece, reading, obj)) {
            if (reading > max_readings) return false;
            ++reading;
        }
    }
    if (!header_seen) return true;

    if (message && decode_text(*message, decoded)) obj.msg(decoded);
    return true;
}

}  // namespace

json::Value render_fact(std::string_view text) {
    json::Value obj = json::Value::object();
    TreeSink sink{obj};
    render_into(text, sink, SIZE_MAX);
    return obj;
}

bool render_fact(std::string_view text, ReadingAnswer& answer, size_t max_readings) {
    return render_into(text, answer, max_readings);
}

}  // namespace kv

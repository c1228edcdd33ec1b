// The rendering of a compact fact text, for any sink of its members: the
// decompression's answer writer (render.cpp) and the value tree the tests
// check it against. A sink has header(id, status), t_raw(t), sensor(n, name,
// state, unit, value), url(after_scheme), geohash(g) and msg(m); texts it
// is given are views of the rendered text or of a buffer the rendering
// reuses, so a sink copies what must outlive the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/base64.h"
#include "util/utf8.h"

namespace kv {
namespace render_detail {

// Decodes URL-safe Base64 that must yield valid UTF-8.
inline bool decode_text(std::string_view b64, std::string& out) {
    return base64_url_decode(b64, out) && utf8_valid(out);
}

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

}  // namespace render_detail

// Never fails on malformed parts: they are left out. False, with the sink
// incomplete, when the text holds more than max_readings sensor readings.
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
            render_detail::render_header(piece, obj);
            continue;
        }
        if (piece[0] == '#') {
            if (render_detail::decode_text(piece.substr(1), decoded)) obj.url(decoded);
        } else if (piece[0] == '&') {
            obj.geohash(piece.substr(1));
        } else if (render_detail::render_reading(piece, reading, obj)) {
            if (reading > max_readings) return false;
            ++reading;
        }
    }
    if (!header_seen) return true;

    if (message && render_detail::decode_text(*message, decoded)) obj.msg(decoded);
    return true;
}

}  // namespace kv

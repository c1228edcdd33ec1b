// Which bytes each piece of the compressed fact text may hold.
//
// Nothing in the fact text is escaped: its readers (decomposition, the
// template filler and the rendering of a received reading) find the pieces
// again by splitting at separator bytes. A piece that holds a byte its
// readers split on at that place would come back cut differently, so the
// compression refuses such a fact instead of sending a reading that arrives
// wrong.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "util/utf8.h"

namespace kv {

enum class FactPiece : uint8_t {
    kHeader,        // device id and device status code: "id.status.ts|"
    kSensorId,      // before the segment's first ">"
    kSensorStatus,  // between ">" and the "." before the unit
    kTail,          // unit text and geohash: cut only where a segment ends
};

namespace fact_pieces_detail {

constexpr uint8_t bit(FactPiece p) { return uint8_t(1u << static_cast<unsigned>(p)); }

// Per byte, the pieces it may not appear in. "|" ends every segment, "@"
// starts the message part, the first ";" anywhere ends a source prefix and
// 0x01 is the value slot of a template, so these four are refused
// everywhere. "." splits the header and ends a sensor's status; ">" ends a
// sensor's name.
inline constexpr std::array<uint8_t, 256> kRefused = [] {
    constexpr uint8_t all = bit(FactPiece::kHeader) | bit(FactPiece::kSensorId) | bit(FactPiece::kSensorStatus) |
                            bit(FactPiece::kTail);
    std::array<uint8_t, 256> t{};
    for (unsigned char c : {'|', '@', ';', '\x01'}) t[c] = all;
    t['.'] = bit(FactPiece::kHeader) | bit(FactPiece::kSensorStatus);
    t['>'] = bit(FactPiece::kSensorId);
    return t;
}();

}  // namespace fact_pieces_detail

// The rules beyond single bytes.
inline bool piece_rule(FactPiece piece, std::string_view text) noexcept {
    switch (piece) {
        case FactPiece::kHeader:
            // The first "{TS}" of a template is where the timestamp goes back.
            return text.find("{TS}") == std::string_view::npos;
        case FactPiece::kSensorId:
            // A segment starting with "#" or "&" is read as the link or the geohash.
            return text.empty() || (text[0] != '#' && text[0] != '&');
        default:
            return true;
    }
}

// True when `text` can stand as that piece and be read back unchanged.
// Inline: it runs on every field of every fact, mostly on a few bytes.
inline bool piece_fits(FactPiece piece, std::string_view text) noexcept {
    const uint8_t b = fact_pieces_detail::bit(piece);
    for (char c : text)
        if (fact_pieces_detail::kRefused[static_cast<unsigned char>(c)] & b) return false;
    return piece_rule(piece, text);
}

// piece_fits and utf8_valid in one: a text of ASCII bytes (nearly every id
// and name) is read once for both.
inline bool text_fits(FactPiece piece, std::string_view text) noexcept {
    constexpr uint8_t kWide = 0x80;  // a byte of a multi-byte character
    static_assert((fact_pieces_detail::bit(FactPiece::kTail) & kWide) == 0);
    uint8_t seen = 0;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        seen |= fact_pieces_detail::kRefused[u] | (u & kWide);
    }
    if (seen & fact_pieces_detail::bit(piece)) return false;
    if ((seen & kWide) && !utf8_valid(text)) return false;
    return piece_rule(piece, text);
}

}  // namespace kv

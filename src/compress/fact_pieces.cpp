#include "compress/fact_pieces.h"

#include <array>

namespace kv {
namespace {

constexpr uint8_t bit(FactPiece p) { return uint8_t(1u << static_cast<unsigned>(p)); }
constexpr uint8_t kAll = bit(FactPiece::kHeader) | bit(FactPiece::kSensorId) | bit(FactPiece::kSensorStatus) |
                         bit(FactPiece::kTail);

// Per byte, the pieces it may not appear in. "|" ends every segment, "@"
// starts the message part, the first ";" anywhere ends a source prefix and
// 0x01 is the value slot of a template, so these four are refused
// everywhere. "." splits the header and ends a sensor's status; ">" ends a
// sensor's name.
constexpr std::array<uint8_t, 256> kRefused = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned char c : {'|', '@', ';', '\x01'}) t[c] = kAll;
    t['.'] = bit(FactPiece::kHeader) | bit(FactPiece::kSensorStatus);
    t['>'] = bit(FactPiece::kSensorId);
    return t;
}();

}  // namespace

bool piece_fits(FactPiece piece, std::string_view text) noexcept {
    const uint8_t b = bit(piece);
    for (char c : text)
        if (kRefused[static_cast<unsigned char>(c)] & b) return false;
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

}  // namespace kv

// Which bytes each piece of the compressed fact text may hold.
//
// Nothing in the fact text is escaped: its readers (decomposition, the
// template filler and the rendering of a received reading) find the pieces
// again by splitting at separator bytes. A piece that holds a byte its
// readers split on at that place would come back cut differently, so the
// compression refuses such a fact instead of sending a reading that arrives
// wrong.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

enum class FactPiece : uint8_t {
    kHeader,        // device id and device status code: "id.status.ts|"
    kSensorId,      // before the segment's first ">"
    kSensorStatus,  // between ">" and the "." before the unit
    kTail,          // unit text and geohash: cut only where a segment ends
};

// True when `text` can stand as that piece and be read back unchanged.
bool piece_fits(FactPiece piece, std::string_view text) noexcept;

}  // namespace kv

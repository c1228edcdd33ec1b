// Minimal parse of a packet header and its CRC-16 trailer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

struct HeaderMin {
    uint64_t cmd;
    uint64_t base_cmd;
    uint64_t secure;
    uint64_t route_count;
    uint64_t tid_offset;
    uint64_t source_aid;
    uint64_t tid;
    uint64_t timestamp;
    uint64_t crc_ok;
};
static_assert(sizeof(HeaderMin) == 9 * sizeof(uint64_t));

// False when the bytes are fewer than KVX_PACKET_HEADER_MIN or than
// kvx_packet_min_len(n) (n = route count).
bool parse_header_min(const uint8_t* data, size_t len, HeaderMin& h);

}  // namespace kv

/*
 * Reads a packet's header fields into HeaderMin at offsets set by its route count, and checks the
 * CRC-16 trailer.
 */
#include "wire/header.h"

#include "util/bytes.h"
#include "wire/commands.h"
#include "wire/crc.h"
#include "wire/layout.h"

namespace kv {

bool parse_header_min(const uint8_t* data, size_t len, HeaderMin& h) {
    if (data == nullptr || len < KVX_PACKET_HEADER_MIN) return false;
    const size_t n = data[KVX_PACKET_ROUTE_COUNT_AT];
    // Later offsets all depend on n, so the length is rechecked against n.
    if (len < kvx_packet_min_len(n)) return false;
    const uint8_t cmd = data[KVX_PACKET_CMD_AT];
    h.cmd = cmd;
    h.base_cmd = static_cast<uint64_t>(cmd_normalize(cmd));
    h.secure = cmd_is_secure(cmd) ? 1 : 0;
    h.route_count = n;
    h.tid_offset = kvx_packet_tid_at(n);
    // No route means no source id; it reads as 0.
    h.source_aid = n ? load_u32be(data + kvx_packet_source_at(n)) : 0;
    h.tid = data[kvx_packet_tid_at(n)];
    uint64_t ts = 0;
    for (size_t i = 0; i < KVX_PACKET_TIMESTAMP_BYTES; ++i) ts = (ts << 8) | data[kvx_packet_timestamp_at(n) + i];
    h.timestamp = ts;
    const size_t crc_at = len - KVX_PACKET_CRC16_BYTES;
    const uint16_t stored = static_cast<uint16_t>((data[crc_at] << 8) | data[crc_at + 1]);
    // A checksum mismatch only clears crc_ok; the parse still succeeds.
    h.crc_ok = crc16_packet(data, crc_at) == stored ? 1 : 0;
    return true;
}

}  // namespace kv

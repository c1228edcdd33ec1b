#include "wire/header.h"

#include "util/bytes.h"
#include "wire/commands.h"
#include "wire/crc.h"

namespace kv {

bool parse_header_min(const uint8_t* data, size_t len, HeaderMin& h) {
    if (data == nullptr || len < 5) return false;
    const uint64_t n = data[1];
    if (len < 4 * n + 12) return false;
    h.cmd = data[0];
    h.base_cmd = static_cast<uint64_t>(cmd_normalize(data[0]));
    h.secure = cmd_is_secure(data[0]) ? 1 : 0;
    h.route_count = n;
    h.tid_offset = 2 + 4 * n;
    h.source_aid = n ? load_u32be(data + 4 * n - 2) : 0;
    h.tid = data[2 + 4 * n];
    uint64_t ts = 0;
    for (size_t i = 0; i < 6; ++i) ts = (ts << 8) | data[3 + 4 * n + i];
    h.timestamp = ts;
    const uint16_t stored = static_cast<uint16_t>((data[len - 2] << 8) | data[len - 1]);
    h.crc_ok = crc16_packet(data, len - 2) == stored ? 1 : 0;
    return true;
}

}  // namespace kv

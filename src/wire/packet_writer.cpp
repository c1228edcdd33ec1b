/*
 * Builds packets in place at the end of a string: write_packet validates the template id and
 * timestamp text, then append_packet writes the header, one-entry route, body and both checksums.
 */
#include "wire/packet_writer.h"

#include <cstring>

#include "util/base64.h"
#include "util/bytes.h"
#include "wire/crc.h"

namespace kv {

bool packet_timestamp(std::string_view ts_text, uint8_t (&ts)[kTimestampBytes]) {
    size_t n = 0;
    // Eight characters of 6 bits make 48 bits, exactly six bytes; the length test rejects other
    // texts before decoding.
    return ts_text.size() == 8 && base64_url_decode_into(ts_text, ts, kTimestampBytes, &n) && n == kTimestampBytes;
}

void append_packet(std::string& out, uint8_t cmd, uint32_t aid, uint8_t tid, const uint8_t (&ts)[kTimestampBytes],
                   std::string_view body_head, std::string_view body_tail) {
    const size_t body_len = body_head.size() + body_tail.size();
    const size_t start = out.size();
    // One resize up front lets every field be stored through p, past whatever out already held.
    out.resize(start + body_len + kPacketOverhead);
    auto* p = reinterpret_cast<uint8_t*>(out.data() + start);
    p[KVX_PACKET_CMD_AT] = cmd;
    p[KVX_PACKET_ROUTE_COUNT_AT] = 1;
    store_u32be(p + KVX_PACKET_ROUTE_AT, aid);
    p[kvx_packet_tid_at(1)] = tid;
    std::memcpy(p + kvx_packet_timestamp_at(1), ts, kTimestampBytes);
    uint8_t* body = p + kvx_packet_body_at(1);
    // A DIFF's body is a few bytes: copied in place rather than by a call.
    copy_short(reinterpret_cast<char*>(body), body_head.data(), body_head.size());
    copy_short(reinterpret_cast<char*>(body) + body_head.size(), body_tail.data(), body_tail.size());
    const size_t crc8_at = kvx_packet_body_at(1) + body_len;
    p[crc8_at] = crc8_packet(body, body_len);
    // The CRC-16 covers the CRC-8 byte too, so that byte must be written first; the result is
    // stored big-endian.
    const uint16_t c16 = crc16_packet(p, crc8_at + 1);
    p[crc8_at + 1] = uint8_t(c16 >> 8);
    p[crc8_at + 2] = uint8_t(c16);
}

bool write_packet(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid,
                  std::string_view ts_text, std::string_view body) {
    uint8_t ts[kTimestampBytes];
    if (tid > 255 || !packet_timestamp(ts_text, ts)) return false;
    append_packet(out, cmd, aid, uint8_t(tid), ts, body);
    return true;
}

}  // namespace kv

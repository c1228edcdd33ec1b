/*
 * Appends one packet to the end of out: a 13-byte header, the body, a CRC-8 of the body, and a
 * big-endian CRC-16 over everything before it.
 */
#include "abi/packet_writer.h"

#include "abi/crc.h"
#include "util/base64.h"

namespace kv {

bool write_packet(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid,
                  std::string_view ts_text, std::string_view body) {
    if (tid > 255) return false;
    uint8_t ts[6];
    size_t ts_len = 0;
    // Eight Base64 characters decode to exactly 6 bytes. All checks run before out is resized, so
    // a refusal leaves out untouched.
    if (ts_text.size() != 8 || !base64_url_decode_into(ts_text, ts, sizeof ts, &ts_len) || ts_len != 6)
        return false;

    const size_t start = out.size();
    // 16 = 13 header bytes + 1 CRC-8 byte + 2 CRC-16 bytes.
    out.resize(start + body.size() + kPacketOverhead);
    auto* p = reinterpret_cast<uint8_t*>(out.data() + start);
    p[0] = cmd;
    p[1] = 1;
    p[2] = uint8_t(aid >> 24);
    p[3] = uint8_t(aid >> 16);
    p[4] = uint8_t(aid >> 8);
    p[5] = uint8_t(aid);
    p[6] = uint8_t(tid);
    for (int i = 0; i < 6; ++i) p[7 + i] = ts[i];
    if (!body.empty()) __builtin_memcpy(p + 13, body.data(), body.size());
    const size_t crc8_at = 13 + body.size();
    p[crc8_at] = crc8_packet(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    const uint16_t c16 = crc16_packet(p, crc8_at + 1);
    p[crc8_at + 1] = uint8_t(c16 >> 8);
    p[crc8_at + 2] = uint8_t(c16);
    return true;
}

}  // namespace kv

// Assembles finished packets with a route of one source id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

inline constexpr size_t kPacketOverhead = 16;  // header, route of one, CRC-8, CRC-16

// Appends command, route count 1, aid, tid byte, the 6 timestamp bytes that
// ts_text encodes (URL-safe Base64, exactly 8 characters), body, CRC-8 of the
// body and CRC-16 of the packet to `out`. Returns false and appends nothing
// when tid exceeds 255 or ts_text is not such a text.
bool write_packet(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid,
                  std::string_view ts_text, std::string_view body);

}  // namespace kv

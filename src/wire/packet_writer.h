// Assembles finished packets with a route of one source id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/layout.h"

namespace kv {

// The 6 timestamp bytes that ts_text encodes: exactly 8 characters of
// URL-safe Base64 without padding. False for any other text.
bool packet_timestamp(std::string_view ts_text, uint8_t (&ts)[kTimestampBytes]);

// Appends command, route count 1, aid, tid byte, the timestamp bytes, the
// body (the two pieces back to back), CRC-8 of the body and CRC-16 of the
// packet to `out`. Cannot fail.
void append_packet(std::string& out, uint8_t cmd, uint32_t aid, uint8_t tid, const uint8_t (&ts)[kTimestampBytes],
                   std::string_view body_head, std::string_view body_tail = {});

// The same from a template id and timestamp text. Returns false and appends
// nothing when tid exceeds 255 or ts_text is not a timestamp text.
bool write_packet(std::string& out, uint8_t cmd, uint32_t aid, uint32_t tid,
                  std::string_view ts_text, std::string_view body);

}  // namespace kv

// The packet checksums. The two parameter sets used by packets (CRC-16
// 0x1021/0xFFFF and CRC-8 0x07/0x00) run table-driven, eight bytes per step; other polynomials go
// through the generic bitwise loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

uint16_t crc16(const uint8_t* data, size_t len, uint16_t poly, uint16_t init);
uint8_t crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init);

// Packet parameters, table-driven.
uint16_t crc16_packet(const uint8_t* data, size_t len, uint16_t init = 0xFFFF);
uint8_t crc8_packet(const uint8_t* data, size_t len);

}  // namespace kv

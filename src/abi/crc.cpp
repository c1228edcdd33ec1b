/*
 * Computes MSB-first CRC-16 and CRC-8 checksums with no final XOR and no bit reflection. Each
 * width has a 256-entry table built at compile time for one fixed polynomial, plus a bit-by-bit
 * loop for any other polynomial. crc16_packet and crc8_packet always use the tables. crc16 and
 * crc8 take the polynomial and start value, send the table's polynomial to the table path, and
 * return init unchanged for null or empty input.
 */
#include "abi/crc.h"

#include <array>

namespace kv {
namespace {

// Entry i is the register after the byte i, placed in the top eight bits, has been shifted out one
// bit at a time, with poly XORed in whenever a set top bit leaves.
constexpr std::array<uint16_t, 256> make_crc16_table(uint16_t poly) {
    std::array<uint16_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ poly) : static_cast<uint16_t>(c << 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint8_t, 256> make_crc8_table(uint8_t poly) {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 0x80) ? static_cast<uint8_t>((c << 1) ^ poly) : static_cast<uint8_t>(c << 1);
        t[i] = c;
    }
    return t;
}

constexpr auto kCrc16Table = make_crc16_table(0x1021);
constexpr auto kCrc8Table = make_crc8_table(0x07);

}  // namespace

uint16_t crc16_packet(const uint8_t* data, size_t len, uint16_t init) {
    uint16_t crc = init;
    // One table lookup replaces the eight bit steps of the loop in crc16: the index is the
    // register's top byte XOR the data byte, and the register moves up eight bits.
    for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[(crc >> 8) ^ data[i]]);
    return crc;
}

uint8_t crc8_packet(const uint8_t* data, size_t len) {
    // Always starts from 0; crc8 with the table polynomial and init 0 gives the same value.
    uint8_t crc = 0;
    for (size_t i = 0; i < len; ++i) crc = kCrc8Table[crc ^ data[i]];
    return crc;
}

uint16_t crc16(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) {
    if (data == nullptr || len == 0) return init;
    // The table path yields the same value as the bit loop below for this polynomial.
    if (poly == 0x1021) return crc16_packet(data, len, init);
    uint16_t crc = init;
    for (size_t i = 0; i < len; ++i) {
        crc = static_cast<uint16_t>(crc ^ (uint16_t(data[i]) << 8));
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ poly) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint8_t crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) {
    if (data == nullptr || len == 0) return init;
    if (poly == 0x07) {
        uint8_t crc = init;
        for (size_t i = 0; i < len; ++i) crc = kCrc8Table[crc ^ data[i]];
        return crc;
    }
    uint8_t crc = init;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ poly) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

}  // namespace kv

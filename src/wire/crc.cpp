/*
 * Computes CRC-16 with polynomial 0x1021 and CRC-8 with polynomial 0x07, most significant bit
 * first, with no reflection and no final XOR. The lookup tables for both are built at compile
 * time. The generic crc16 and crc8 accept any polynomial: they use the tables when the polynomial
 * matches and a bit-by-bit loop otherwise. crc16_packet continues from a running checksum given by
 * the caller, while crc8_packet always starts from zero.
 */
#include "wire/crc.h"

#include <array>

namespace kv {
namespace {

// Slicing by eight: table k holds the checksum contribution of a byte
// followed by k zero bytes, so eight input bytes take eight independent
// lookups instead of a chain of eight dependent ones.
using Crc16Tables = std::array<std::array<uint16_t, 256>, 8>;
using Crc8Tables = std::array<std::array<uint8_t, 256>, 8>;

constexpr Crc16Tables make_crc16_tables(uint16_t poly) {
    Crc16Tables t{};
    for (int i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i << 8);
        for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ poly) : static_cast<uint16_t>(c << 1);
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i)
            t[k][i] = static_cast<uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr Crc8Tables make_crc8_tables(uint8_t poly) {
    Crc8Tables t{};
    for (int i = 0; i < 256; ++i) {
        uint8_t c = static_cast<uint8_t>(i);
        for (int k = 0; k < 8; ++k) c = (c & 0x80) ? static_cast<uint8_t>((c << 1) ^ poly) : static_cast<uint8_t>(c << 1);
        t[0][i] = c;
    }
    for (int k = 1; k < 8; ++k)
        for (int i = 0; i < 256; ++i) t[k][i] = t[0][t[k - 1][i]];
    return t;
}

constexpr Crc16Tables kCrc16 = make_crc16_tables(0x1021);
constexpr Crc8Tables kCrc8 = make_crc8_tables(0x07);

uint8_t crc8_table(const uint8_t* p, size_t len, uint8_t crc) {
    for (; len >= 8; p += 8, len -= 8) {
        // The one-byte state XORs into the first input byte only, and that byte goes through the
        // table covering seven further bytes.
        crc = static_cast<uint8_t>(kCrc8[7][crc ^ p[0]] ^ kCrc8[6][p[1]] ^ kCrc8[5][p[2]] ^ kCrc8[4][p[3]] ^
                                   kCrc8[3][p[4]] ^ kCrc8[2][p[5]] ^ kCrc8[1][p[6]] ^ kCrc8[0][p[7]]);
    }
    for (; len > 0; ++p, --len) crc = kCrc8[0][crc ^ *p];
    return crc;
}

}  // namespace

uint16_t crc16_packet(const uint8_t* p, size_t len, uint16_t crc) {
    for (; len >= 8; p += 8, len -= 8) {
        // The two-byte state XORs into the first two input bytes: the high byte into p[0] and the
        // low byte into p[1].
        crc = static_cast<uint16_t>(kCrc16[7][(crc >> 8) ^ p[0]] ^ kCrc16[6][(crc & 0xFF) ^ p[1]] ^
                                    kCrc16[5][p[2]] ^ kCrc16[4][p[3]] ^ kCrc16[3][p[4]] ^ kCrc16[2][p[5]] ^
                                    kCrc16[1][p[6]] ^ kCrc16[0][p[7]]);
    }
    // Bytes left over after the last group of eight go through one at a time with table 0.
    for (; len > 0; ++p, --len) crc = static_cast<uint16_t>((crc << 8) ^ kCrc16[0][(crc >> 8) ^ *p]);
    return crc;
}

uint8_t crc8_packet(const uint8_t* data, size_t len) { return crc8_table(data, len, 0); }

uint16_t crc16(const uint8_t* data, size_t len, uint16_t poly, uint16_t init) {
    // For null or empty input, init comes back unchanged.
    if (data == nullptr || len == 0) return init;
    // The tables exist only for 0x1021, so every other polynomial takes the bitwise loop below.
    if (poly == 0x1021) return crc16_packet(data, len, init);
    uint16_t crc = init;
    for (size_t i = 0; i < len; ++i) {
        // Each byte XORs into the high byte of the state, and then eight shifts reduce it.
        crc = static_cast<uint16_t>(crc ^ (uint16_t(data[i]) << 8));
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ poly) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

uint8_t crc8(const uint8_t* data, size_t len, uint8_t poly, uint8_t init) {
    if (data == nullptr || len == 0) return init;
    // The tables exist only for 0x07, so every other polynomial takes the bitwise loop below.
    if (poly == 0x07) return crc8_table(data, len, init);
    uint8_t crc = init;
    for (size_t i = 0; i < len; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? static_cast<uint8_t>((crc << 1) ^ poly) : static_cast<uint8_t>(crc << 1);
    }
    return crc;
}

}  // namespace kv

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "korvantessel_tamrel.h"
#include "wire/crc.h"

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// Bit-by-bit reference, straight from the definition.
uint16_t crc16_reference(const uint8_t* d, size_t n, uint16_t poly, uint16_t crc) {
    // Bits are handled MSB-first, unreflected, with no final XOR. Each byte enters the top of the
    // register, and eight shifts fold in the polynomial whenever a set top bit leaves.
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint16_t(d[i] << 8);
        for (int k = 0; k < 8; ++k) crc = (crc & 0x8000) ? uint16_t((crc << 1) ^ poly) : uint16_t(crc << 1);
    }
    return crc;
}

uint8_t crc8_reference(const uint8_t* d, size_t n, uint8_t poly, uint8_t crc) {
    for (size_t i = 0; i < n; ++i) {
        crc ^= d[i];
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80) ? uint8_t((crc << 1) ^ poly) : uint8_t(crc << 1);
    }
    return crc;
}

TEST(Crc, PublishedCheckValues) {
    EXPECT_EQ(kv_crc16_ccitt(kCheck, 9, 0x1021, 0xFFFF), 0x29B1u);
    EXPECT_EQ(kv_crc16_ccitt_pub(kCheck, 9, 0x1021, 0xFFFF), 0x29B1u);
    EXPECT_EQ(kv_crc8(kCheck, 9, 0x07, 0x00), 0xF4u);
}

TEST(Crc, EmptyInputReturnsStartValue) {
    // A null pointer returns the start value even when the length is nine.
    EXPECT_EQ(kv_crc16_ccitt(nullptr, 9, 0x1021, 0xFFFF), 0xFFFFu);
    EXPECT_EQ(kv_crc16_ccitt(kCheck, 0, 0x1021, 0x1234), 0x1234u);
    EXPECT_EQ(kv_crc8(nullptr, 9, 0x07, 0x5A), 0x5Au);
    EXPECT_EQ(kv_crc8(kCheck, 0, 0x07, 0x00), 0x00u);
    // Only the low bits of the start value count.
    EXPECT_EQ(kv_crc16_ccitt(nullptr, 0, 0x1021, 0x1FFFF), 0xFFFFu);
}

TEST(Crc, TableAndGenericPathsAgreeWithTheDefinition) {
    std::mt19937 rng(7);
    for (int round = 0; round < 90; ++round) {
        // Every short length (whole eight-byte steps and every tail), then random ones.
        std::vector<uint8_t> d(round < 40 ? size_t(round) + 1 : rng() % 300);
        for (auto& b : d) b = uint8_t(rng());
        // Fresh start values each round put the start register under test as well.
        const uint16_t init16 = uint16_t(rng());
        const uint8_t init8 = uint8_t(rng());
        for (uint16_t poly : {uint16_t(0x1021), uint16_t(0x8005), uint16_t(0x3D65)}) {
            if (d.empty()) continue;
            EXPECT_EQ(kv_crc16_ccitt(d.data(), d.size(), poly, init16),
                      crc16_reference(d.data(), d.size(), poly, init16));
        }
        for (uint8_t poly : {uint8_t(0x07), uint8_t(0x31), uint8_t(0x9B)}) {
            if (d.empty()) continue;
            EXPECT_EQ(kv_crc8(d.data(), d.size(), poly, init8), crc8_reference(d.data(), d.size(), poly, init8));
        }
    }
}

}  // namespace

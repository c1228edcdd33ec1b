/*
 * Checks both CRC-16 entry points and the CRC-8 function against the standard check values for the
 * ASCII digits 1 to 9.
 */
#include <gtest/gtest.h>

#include "korvantessel_tamrel.h"

namespace {

const uint8_t kCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

TEST(Crc, PublishedCheckValues) {
    EXPECT_EQ(kv_crc16_ccitt(kCheck, 9, 0x1021, 0xFFFF), 0x29B1u);
    EXPECT_EQ(kv_crc16_ccitt_pub(kCheck, 9, 0x1021, 0xFFFF), 0x29B1u);
    EXPECT_EQ(kv_crc8(kCheck, 9, 0x07, 0x00), 0xF4u);
}

}  // namespace

// Small helpers the services' tests share: a simulated fleet's packets and
// a file's bytes.
#pragma once

#include "../gateway/fleet.h"
#include "../gateway/fleet_batch.h"

#include <korvantessel_tamrel.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvs::test {

// The packets `rounds` rounds of a fleet make, in the order a gateway
// publishes them (FULLs first, then DIFFs and HEARTs).
inline std::vector<std::vector<uint8_t>> fleet_packets(uint32_t first_aid, uint32_t sources, unsigned sensors,
                                                       uint64_t seed, uint64_t rounds, uint64_t ctx) {
    const std::vector<uint8_t> cfg = kvs::compressor_config();
    const uint64_t comp = kv_compressor_create_v1(cfg.data(), cfg.size());
    EXPECT_NE(comp, 0u);
    auto fleet = kvs::make_fleet(first_aid, sources, sensors, seed);
    std::vector<std::vector<uint8_t>> packets;
    kvs::RoundBatch batch;
    std::string err;
    for (uint64_t round = 0; round < rounds; ++round) {
        kvs::step_fleet(fleet);
        EXPECT_TRUE(kvs::encode_round(comp, ctx, fleet, round, {}, batch, err)) << err;
        for (const auto &p : batch.packets) packets.emplace_back(p.data, p.data + p.len);
    }
    kv_compressor_free_v1(comp);
    return packets;
}

inline std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace kvs::test

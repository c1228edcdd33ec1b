// A simulated sensor fleet for the benchmarks: every source reports every
// 5 seconds, each of its sensors has a realistic unit and a value that moves
// as a small random walk, statuses change rarely. The whole stream is built
// from a fixed seed before anything is measured, so every program and every
// peer format sees exactly the same readings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvbench {

struct Sensor {
    std::string id;
    std::string status;
    std::string unit;
    double value = 0;
};

struct Fact {
    uint32_t aid = 0;        // source id
    std::string device;      // node name
    std::string status;      // node status
    uint64_t ts_ms = 0;      // milliseconds since the epoch
    std::vector<Sensor> sensors;
    std::string geohash;     // where the node stands; constant per source
};

struct FleetOptions {
    uint32_t sources = 200;
    uint32_t sensors = 8;          // per source
    uint32_t ticks = 100;          // readings per source, one every 5 s
    uint64_t seed = 20240611;
    double change_p = 0.3;         // chance that a value moves in one reading
    double sensor_status_p = 0.002;
    double node_status_p = 0.001;
};

// Readings in the order a gateway sees them: tick by tick, and within a tick
// source by source (reading i belongs to tick i / sources).
struct Fleet {
    FleetOptions opt;
    std::vector<Fact> readings;
};

Fleet make_fleet(const FleetOptions& opt);

// Configuration blob of the compressor every library path uses: the given
// precision, seconds-to-milliseconds on, codes for the fleet's units and
// statuses.
std::string compressor_config(uint32_t precision);

// Appends the binary fact record of f.
void append_fact_record(std::string& out, const Fact& f);

// Batch request: header for n items, then items appended one by one.
void append_batch_header(std::string& out, uint64_t compressor, uint64_t ctx_id, uint32_t n,
                         std::string_view registry_root);
void append_batch_item(std::string& out, uint32_t aid, uint8_t strategy, const Fact& f);

// Splits a batch result into its packets (views into `result`); an item
// without a packet gives an empty view. False when the blob is malformed.
bool split_batch_result(std::string_view result, std::vector<std::string_view>& packets);

// Standard padded Base64, and a JSON string body (no quotes) with the
// escapes a strict reader needs.
void append_base64(std::string& out, std::string_view in);
void append_json_escaped(std::string& out, std::string_view in);

// Command byte of a packet, as a kind name ("FULL", "DIFF", "HEART", "?").
const char* packet_kind(std::string_view packet);

}  // namespace kvbench

// A simulated fleet: sources whose sensor values drift as small random walks
// and whose statuses change now and then, one reading per source and round,
// written as the library's fact records, plus the compressor configuration
// that goes with them and the rendering a receiver must produce.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvs {

struct FleetSensor {
    std::string id;
    const char *unit;
    int64_t hundredths;  // the value in 1/100 units, so it renders exactly
    int status;          // index into the status names
};

struct FleetSource {
    uint32_t aid;
    std::string device;
    std::vector<FleetSensor> sensors;
    uint64_t rng;
};

std::vector<FleetSource> make_fleet(uint32_t first_aid, uint32_t count, unsigned sensors, uint64_t seed);

// Moves every source one round on.
void step_fleet(std::vector<FleetSource> &fleet);

// Timestamp of a round, in whole seconds (one reading every 5 s).
double round_seconds(uint64_t round);

// The compressor configuration blob: precision 4, timestamps in seconds
// turned into milliseconds, unit and status codes.
std::vector<uint8_t> compressor_config();

// The longest unit or status code of that configuration (it widens the
// bound of a fact's compressed text).
uint64_t longest_code();

// Appends the fact record of a source's current reading.
void append_fact_record(std::vector<uint8_t> &out, const FleetSource &src, uint64_t round);

// The JSON object a receiver's rendering of this reading must equal (without
// its packet meta), with the source id under "aid".
std::string expected_rendering(const FleetSource &src, uint64_t round);

// Big-endian writers shared with the batch request.
void put_u32(std::vector<uint8_t> &b, uint32_t v);
void put_u64(std::vector<uint8_t> &b, uint64_t v);
void put_text(std::vector<uint8_t> &b, const std::string &s);

}  // namespace kvs

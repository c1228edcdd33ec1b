// Builders for compressor configurations and fact records in tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bytes.h"

namespace kvtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Writes the precision as a u32, the flag as one byte, then for units and then statuses a u32
// count followed by each key and value through put_lp. With no pairs the blob is 13 bytes.
inline std::string config_blob(uint32_t precision, uint8_t seconds_to_ms, const Pairs& units, const Pairs& statuses) {
    std::string b;
    kv::put_u32(b, precision);
    kv::put_u8(b, seconds_to_ms);
    for (const Pairs* ps : {&units, &statuses}) {
        kv::put_u32(b, static_cast<uint32_t>(ps->size()));
        for (const auto& [k, v] : *ps) {
            kv::put_lp(b, k);
            kv::put_lp(b, v);
        }
    }
    return b;
}

struct Sensor {
    std::string id, status;
    double value;
    std::string unit;
};

struct Fact {
    std::string device = "dev", status = "OK";
    double ts = 0;
    std::vector<Sensor> sensors;
    std::optional<std::string> geohash, url, msg;
};

// Writes the fields in order: device, status, timestamp, a u32 sensor count, then each sensor's
// id, status, value and unit, then geohash, url and msg.
inline std::string record(const Fact& f) {
    std::string b;
    kv::put_lp(b, f.device);
    kv::put_lp(b, f.status);
    kv::put_f64(b, f.ts);
    kv::put_u32(b, static_cast<uint32_t>(f.sensors.size()));
    for (const Sensor& s : f.sensors) {
        kv::put_lp(b, s.id);
        kv::put_lp(b, s.status);
        kv::put_f64(b, s.value);
        kv::put_lp(b, s.unit);
    }
    // An absent optional is written as the u32 0xFFFFFFFF where a length-prefixed string would
    // stand.
    for (const auto* o : {&f.geohash, &f.url, &f.msg}) {
        if (*o) kv::put_lp(b, **o);
        else kv::put_u32(b, 0xFFFFFFFFu);
    }
    return b;
}

// Views a string's bytes as uint8_t for the C entry points; the pointer is valid only while the
// string lives unchanged.
inline const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The compressor of the worked example.
inline std::string example_config() {
    return config_blob(2, 1, {{"cel", "C"}, {"kpa", "P"}}, {{"ok", "U"}});
}

// Names mix letter case ("Cel", "kPa", "ok") to exercise lower-cased lookup, while "ERR", "1500W",
// "m/s2" and "unknown" have no entry in example_config.
inline Fact example_fact() {
    Fact f;
    f.device = "dev1";
    f.status = "OK";
    f.ts = 1700000000.0;
    f.sensors = {{"t1", "OK", 21.5, "Cel"},
                 {"p1", "ok", 101.3, "kPa"},
                 {"w1", "OK", 3.0, "1500W"},
                 {"a1", "ERR", -0.5, "m/s2"},
                 {"x", "OK", 0.0, "unknown"}};
    f.geohash = "u4pruyd";
    f.url = "https://x/a";
    f.msg = "hi";
    return f;
}

// The exact text that compressing example_fact with example_config must yield; tests compare whole
// strings against it.
inline constexpr char kExampleText[] =
    "dev1.U.AYvP5WgA|t1>U.C:yG|p1>U.P:2Do|w1>U.2q,daW:4Q|a1>ERR.m/s2:-O|x>U.Z:0|&u4pruyd|#eC9h|@aGk";

}  // namespace kvtest

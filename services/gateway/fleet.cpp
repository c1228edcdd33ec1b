/*
 * Simulates a fleet of sensor devices. make_fleet seeds each device's generator from the run seed
 * and its aid, and step_fleet moves values and statuses by one round. append_fact_record writes a
 * device's current readings with the record library's builder, and expected_rendering gives the
 * JSON such a record should render as. compressor_config and longest_code describe the unit and
 * status code tables that rendering uses. The same seed and aids give the same fleet and steps.
 */
#include "fleet.h"

#include <korvantessel_tamrel_ext.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvs {

namespace {

// base and step are in hundredths: temp's base 2100 is 21.00 and its step 20 is 0.20.
struct Kind {
    const char *name;
    const char *unit;
    int64_t base;  // hundredths
    int64_t step;  // largest move per change, hundredths
};
// Sensor k takes kKinds[k % 6] in both make_fleet and step_fleet, so kinds repeat every six
// sensors.
constexpr Kind kKinds[] = {{"temp", "Cel", 2100, 20}, {"pres", "kPa", 10130, 5}, {"hum", "%", 4500, 50},
                           {"light", "lx", 30000, 500}, {"co2", "ppm", 42000, 300}, {"volt", "V", 330, 1}};
// Names and codes are parallel by index, and a sensor's status is always 0, 1 or 2.
constexpr const char *kStatusNames[] = {"ok", "warn", "fail"};
constexpr const char *kStatusCodes[] = {"U", "W", "F"};
struct UnitCode {
    const char *unit;
    const char *code;
};
// Keys are lower case because unit_code lowers the unit first: "Cel" finds "C", while "V" has no
// entry and stays "V".
constexpr UnitCode kUnitCodes[] = {{"cel", "C"}, {"kpa", "P"}, {"%", "H"}, {"lx", "L"}, {"ppm", "M"}};

// Every call advances s; a state of 0 stays 0.
uint64_t next(uint64_t &s) {  // xorshift64*
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
}

// The code the compressor writes for a unit: looked up in lower case, the
// unit itself when it has none.
const char *unit_code(const char *unit) {
    char lower[16] = {0};
    // Only the first 15 characters are lowered and compared, and a longer unit is matched on that
    // prefix.
    for (size_t i = 0; unit[i] != '\0' && i + 1 < sizeof lower; ++i)
        lower[i] = static_cast<char>(unit[i] >= 'A' && unit[i] <= 'Z' ? unit[i] + 32 : unit[i]);
    for (const auto &u : kUnitCodes)
        if (std::strcmp(u.unit, lower) == 0) return u.code;
    return unit;
}

// The shortest text that reads back as the same double (what the rendering
// holds is that double).
void shortest(char *out, size_t cap, double v) {
    // Tries 15, 16 and 17 significant digits and keeps the first that parses back equal, so 21.5
    // prints as "21.5". If none matches, the 17-digit text stays in out.
    for (int digits = 15; digits <= 17; ++digits) {
        std::snprintf(out, cap, "%.*g", digits, v);
        if (std::strtod(out, nullptr) == v) return;
    }
}

}  // namespace

// Big-endian, so 4 is written as 00 00 00 04.
void put_u32(std::vector<uint8_t> &b, uint32_t v) {
    for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<uint8_t> &b, uint64_t v) {
    for (int i = 7; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A 32-bit big-endian length, then the raw bytes with no terminator.
void put_text(std::vector<uint8_t> &b, const std::string &s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

std::vector<FleetSource> make_fleet(uint32_t first_aid, uint32_t count, unsigned sensors, uint64_t seed) {
    std::vector<FleetSource> fleet;
    fleet.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        FleetSource src;
        src.aid = first_aid + i;
        src.device = "node" + std::to_string(src.aid);
        // Seed and aid are mixed with different odd multipliers, so devices of one run get
        // different sequences.
        src.rng = (seed * 0x9E3779B97F4A7C15ULL) ^ (uint64_t{src.aid} * 0xD1B54A32D192ED03ULL) ^ 1;
        for (unsigned k = 0; k < sensors; ++k) {
            const Kind &kind = kKinds[k % (sizeof kKinds / sizeof kKinds[0])];
            // Jitter is -100..100 hundredths, so each sensor starts within 1.00 of its kind's base
            // with status 0.
            const int64_t jitter = static_cast<int64_t>(next(src.rng) % 201) - 100;
            src.sensors.push_back({kind.name + std::to_string(k), kind.unit, kind.base + jitter, 0});
        }
        fleet.push_back(std::move(src));
    }
    return fleet;
}

void step_fleet(std::vector<FleetSource> &fleet) {
    for (auto &src : fleet) {
        for (size_t k = 0; k < src.sensors.size(); ++k) {
            auto &sen = src.sensors[k];
            const Kind &kind = kKinds[k % (sizeof kKinds / sizeof kKinds[0])];
            // Each round a sensor has a 3-in-10 chance to move by a uniform amount in
            // -step..+step; temp's step 20 gives span 41. Values are never bounded.
            if (next(src.rng) % 10 < 3) {
                const int64_t span = 2 * kind.step + 1;
                sen.hundredths += static_cast<int64_t>(next(src.rng) % static_cast<uint64_t>(span)) - kind.step;
            }
            // A 1-in-100 chance per sensor and round picks a random status, which may equal the
            // old one.
            if (next(src.rng) % 100 == 0) sen.status = static_cast<int>(next(src.rng) % 3);
        }
    }
}

// Rounds are 5 s apart from a fixed second, so round 2 is 1700000010.0.
double round_seconds(uint64_t round) { return 1700000000.0 + 5.0 * static_cast<double>(round); }

// Layout: u32 4, a byte 1, the unit pair count and its text pairs, then the status pair count and
// its pairs, all through put_u32 and put_text.
std::vector<uint8_t> compressor_config() {
    std::vector<uint8_t> b;
    put_u32(b, 4);
    b.push_back(1);
    put_u32(b, sizeof kUnitCodes / sizeof kUnitCodes[0]);
    for (const auto &u : kUnitCodes) {
        put_text(b, u.unit);
        put_text(b, u.code);
    }
    put_u32(b, 3);
    for (int i = 0; i < 3; ++i) {
        put_text(b, kStatusNames[i]);
        put_text(b, kStatusCodes[i]);
    }
    return b;
}

// The length of the longest code across both tables, which is 1 for the tables shown.
uint64_t longest_code() {
    size_t n = 0;
    for (const auto &u : kUnitCodes) n = std::max(n, std::strlen(u.code));
    for (const char *code : kStatusCodes) n = std::max(n, std::strlen(code));
    return n;
}

void append_fact_record(std::vector<uint8_t> &out, const FleetSource &src, uint64_t round) {
    // The library's record builder: the size first, then the fields.
    size_t len = kvx_record_size_head(src.device.size(), 2) + 3 * kvx_record_size_optional(nullptr, 0);
    for (const auto &sen : src.sensors)
        len += kvx_record_size_sensor(sen.id.size(), std::strlen(kStatusNames[sen.status]), std::strlen(sen.unit));
    const size_t at = out.size();
    out.resize(at + len);
    // The head writes into the space just reserved at the end of out, and p advances through it.
    uint8_t *p = kvx_record_head(out.data() + at, src.device.data(), src.device.size(), "ok", 2,
                                 round_seconds(round), static_cast<uint32_t>(src.sensors.size()));
    for (const auto &sen : src.sensors) {
        const char *status = kStatusNames[sen.status];
        p = kvx_record_sensor(p, sen.id.data(), sen.id.size(), status, std::strlen(status),
                              static_cast<double>(sen.hundredths) / 100.0, sen.unit, std::strlen(sen.unit));
    }
    for (int i = 0; i < 3; ++i) p = kvx_record_optional(p, nullptr, 0);  // no geohash, url, message
}

std::string expected_rendering(const FleetSource &src, uint64_t round) {
    char num[64];
    // The device status is always "U", matching the "ok" the head writes. Sensor keys count from
    // 1, as in "s1_id".
    std::string out = "{\"aid\":" + std::to_string(src.aid) + ",\"id\":\"" + src.device + "\",\"s\":\"U\"";
    // Round 0 gives t_raw 1700000000000 ms. The cast truncates, which is exact for these
    // whole-second times.
    std::snprintf(num, sizeof num, "%lld", static_cast<long long>(round_seconds(round) * 1000.0));
    out += ",\"t_raw\":";
    out += num;
    for (size_t k = 0; k < src.sensors.size(); ++k) {
        const auto &sen = src.sensors[k];
        const std::string key = ",\"s" + std::to_string(k + 1);
        out += key + "_id\":\"" + sen.id + "\"";
        out += key + "_s\":\"" + kStatusCodes[sen.status] + "\"";
        out += key + "_u\":\"" + unit_code(sen.unit) + "\"";
        // Formats the same double the record was given, hundredths / 100, so a sensor at 2150
        // shows 21.5.
        shortest(num, sizeof num, static_cast<double>(sen.hundredths) / 100.0);
        out += key + "_v\":" + num;
    }
    out += "}";
    return out;
}

}  // namespace kvs

/*
 * Builds a deterministic fleet of sensor readings and the byte layouts the library reads.
 * make_fleet draws everything from one seeded generator, keeps each sensor as an integer random
 * walk, and emits the readings tick by tick. compressor_config, append_batch_header and
 * append_batch_item write big-endian length-prefixed records, and a batch is one header followed
 * by exactly the item count it states. split_batch_result parses the reply of a batch. The base64,
 * JSON-escape and packet_kind helpers serve the peers that encode or classify the same readings.
 */
#include "fleet.h"

#include "korvantessel_tamrel_ext.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace kvbench {
namespace {

// splitmix64: small, fast and identical on every platform, unlike the
// standard distributions, whose results differ between library versions.
struct Rng {
    // The whole generator state; the same seed always yields the same sequence.
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // The top 53 bits fit a double's mantissa exactly, so scaling by 2^-53 never rounds up to 1.
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    // Result is in [0, n) because uniform() stays below 1; for example, below(32) gives 0 to 31.
    uint32_t below(uint32_t n) { return uint32_t(uniform() * n); }
};

// One kind of sensor: its unit, plausible range, resolution and the largest
// move between two readings, in resolution steps.
struct Kind {
    const char* id;
    const char* unit;
    double lo, hi, res;
    int max_step;
};

// Sensor j of a node uses entry (first + j) % kKindCount, so reordering this table changes which
// kinds share a node and changes every fleet made from a given seed.
constexpr Kind kKinds[] = {
    {"t", "Cel", 18, 28, 0.01, 5},       // air temperature
    {"rh", "%", 30, 70, 0.1, 5},         // relative humidity
    {"p", "hPa", 980, 1040, 0.1, 3},     // air pressure
    {"vb", "V", 3.3, 4.2, 0.001, 3},     // battery voltage
    {"i", "mA", 10, 400, 0.1, 20},       // supply current
    {"lx", "lx", 0, 2000, 1, 15},        // illuminance
    {"co2", "ppm", 400, 1600, 1, 10},    // carbon dioxide
    {"ws", "m/s", 0, 15, 0.1, 5},        // wind speed
    {"pm", "ug/m3", 0, 80, 0.1, 10},     // particulate matter
    {"snd", "dB", 30, 90, 0.1, 10},      // sound level
};
constexpr uint32_t kKindCount = sizeof kKinds / sizeof kKinds[0];

// Holds 32 characters, matched by the below(32) draw that indexes it.
constexpr char kGeohashAlphabet[] = "0123456789bcdefghjkmnpqrstuvwxyz";
constexpr uint64_t kStartMs = 1700000000000ULL;
constexpr uint64_t kPeriodMs = 5000;

void put_u32(std::string& out, uint32_t v) {
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
    put_u32(out, uint32_t(v >> 32));
    put_u32(out, uint32_t(v));
}

void put_str(std::string& out, std::string_view s) {
    put_u32(out, uint32_t(s.size()));
    out.append(s);
}

// Reads four bytes big-endian; the caller must check that they exist.
uint32_t get_u32(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct SensorWalk {
    const Kind* kind;
    int64_t steps;  // value = steps * resolution, kept integral so it never drifts
    // Toggled at random; while set, the sensor reports "warn" instead of "ok".
    bool warn;
};

}  // namespace

Fleet make_fleet(const FleetOptions& opt) {
    Fleet fleet;
    fleet.opt = opt;
    // Every draw below comes from this one stream, so adding, removing or reordering any rng call
    // shifts all later values.
    Rng rng{opt.seed};

    // Current state of each source, changed in place each tick and copied into readings.
    std::vector<Fact> nodes(opt.sources);
    std::vector<std::vector<SensorWalk>> walks(opt.sources);
    for (uint32_t s = 0; s < opt.sources; ++s) {
        Fact& f = nodes[s];
        f.aid = 1000 + s;
        char name[32];
        // For s = 7 this gives "node0007".
        std::snprintf(name, sizeof name, "node%04u", s);
        f.device = name;
        f.status = "online";
        for (int i = 0; i < 7; ++i) f.geohash.push_back(kGeohashAlphabet[rng.below(32)]);
        // Each node carries a run of distinct kinds from a random start.
        const uint32_t first = rng.below(kKindCount);
        for (uint32_t j = 0; j < opt.sensors; ++j) {
            const Kind& k = kKinds[(first + j) % kKindCount];
            Sensor sensor;
            sensor.id = k.id;
            // With more sensors than kinds, the kinds repeat and get a suffix: with 12 sensors, j
            // = 10 becomes the first kind's id plus "2", since 10 / 10 + 1 = 2.
            if (j >= kKindCount) sensor.id += std::to_string(j / kKindCount + 1);
            sensor.unit = k.unit;
            sensor.status = "ok";
            f.sensors.push_back(sensor);
            // Range ends in resolution steps: for "t", 18 / 0.01 = 1800 and 28 / 0.01 = 2800, and
            // the walk starts uniformly between them.
            const int64_t lo = std::llround(k.lo / k.res), hi = std::llround(k.hi / k.res);
            walks[s].push_back({&k, lo + int64_t(rng.uniform() * double(hi - lo)), false});
        }
    }

    fleet.readings.reserve(size_t(opt.sources) * opt.ticks);
    // Tick-major order: reading t * sources + s belongs to source s at tick t, so the first
    // `sources` readings form tick 0.
    for (uint32_t t = 0; t < opt.ticks; ++t) {
        for (uint32_t s = 0; s < opt.sources; ++s) {
            Fact& f = nodes[s];
            // Sources report on their own phase within the 5 s period.
            f.ts_ms = kStartMs + uint64_t(t) * kPeriodMs + (uint64_t(s) * 997) % kPeriodMs;
            // At t = 0 the condition short-circuits before drawing, so tick 0 consumes no draws
            // for status or value changes.
            if (t > 0 && rng.uniform() < opt.node_status_p)
                f.status = f.status == "online" ? "degraded" : "online";
            for (size_t j = 0; j < f.sensors.size(); ++j) {
                SensorWalk& w = walks[s][j];
                const Kind& k = *w.kind;
                if (t > 0 && rng.uniform() < opt.change_p) {
                    // The magnitude is 1 to max_step, and the sign is then chosen by a coin flip.
                    int64_t step = 1 + int64_t(rng.below(uint32_t(k.max_step)));
                    if (rng.uniform() < 0.5) step = -step;
                    const int64_t lo = std::llround(k.lo / k.res), hi = std::llround(k.hi / k.res);
                    // Reflect at the range ends so the walk stays plausible.
                    if (w.steps + step < lo || w.steps + step > hi) step = -step;
                    w.steps += step;
                }
                if (t > 0 && rng.uniform() < opt.sensor_status_p) w.warn = !w.warn;
                f.sensors[j].status = w.warn ? "warn" : "ok";
                // The value is recomputed from the integer step count on every reading, even when
                // nothing moved.
                f.sensors[j].value = double(w.steps) * k.res;
            }
            // Pushes a copy, so later changes to nodes leave the stored readings untouched.
            fleet.readings.push_back(f);
        }
    }
    return fleet;
}

// Layout: precision as u32, one flag byte, then a u32 count and length-prefixed pairs for units,
// then the same for statuses.
std::string compressor_config(uint32_t precision) {
    static const char* const kUnits[][2] = {{"cel", "C"}, {"hpa", "h"}, {"ppm", "q"}, {"lx", "L"},
                                            {"ma", "I"},  {"db", "D"},  {"ug", "g"}};
    static const char* const kStatus[][2] = {{"ok", "U"}, {"warn", "W"}, {"online", "O"}, {"degraded", "D"}};
    std::string c;
    put_u32(c, precision);
    c.push_back(1);  // timestamps below 10^11 are seconds
    put_u32(c, sizeof kUnits / sizeof kUnits[0]);
    for (auto& p : kUnits) put_str(c, p[0]), put_str(c, p[1]);
    put_u32(c, sizeof kStatus / sizeof kStatus[0]);
    for (auto& p : kStatus) put_str(c, p[0]), put_str(c, p[1]);
    return c;
}

namespace {

// Like put_u32 but writes into memory that is already sized and returns the position just past it.
char* store_u32(char* p, uint32_t v) {
    p[0] = char(v >> 24), p[1] = char(v >> 16), p[2] = char(v >> 8), p[3] = char(v);
    return p + 4;
}

// A fact record is written the way a careful host writes it: its size
// first, the buffer grown once, then every field stored through the
// library's record builder.
size_t fact_record_size(const Fact& f) {
    // Must match store_fact_record field for field and in the same order, including the three
    // optional slots for geohash, link and message; otherwise the buffer is the wrong size.
    size_t n = kvx_record_size_head(f.device.size(), f.status.size());
    for (const Sensor& s : f.sensors) n += kvx_record_size_sensor(s.id.size(), s.status.size(), s.unit.size());
    return n + kvx_record_size_optional(f.geohash.data(), f.geohash.size()) + 2 * kvx_record_size_optional(nullptr, 0);
}

void store_fact_record(char* out, const Fact& f) {
    uint8_t* p = reinterpret_cast<uint8_t*>(out);
    p = kvx_record_head(p, f.device.data(), f.device.size(), f.status.data(), f.status.size(), double(f.ts_ms),
                        uint32_t(f.sensors.size()));
    for (const Sensor& s : f.sensors)
        p = kvx_record_sensor(p, s.id.data(), s.id.size(), s.status.data(), s.status.size(), s.value, s.unit.data(),
                              s.unit.size());
    p = kvx_record_optional(p, f.geohash.data(), f.geohash.size());
    p = kvx_record_optional(p, nullptr, 0);  // no link
    kvx_record_optional(p, nullptr, 0);      // no message
}

}  // namespace

// The buffer is grown first because store_fact_record writes through a raw pointer into space that
// must already exist.
void append_fact_record(std::string& out, const Fact& f) {
    const size_t at = out.size();
    out.resize(at + fact_record_size(f));
    store_fact_record(out.data() + at, f);
}

// Layout: u64 compressor handle, u64 context id, u32 item count, then the registry root as a
// length-prefixed string.
void append_batch_header(std::string& out, uint64_t compressor, uint64_t ctx_id, uint32_t n,
                         std::string_view registry_root) {
    put_u64(out, compressor);
    put_u64(out, ctx_id);
    put_u32(out, n);
    put_str(out, registry_root);
}

// 9 header bytes: a 4-byte aid, 1 strategy byte and a 4-byte record length, followed by the record
// itself.
void append_batch_item(std::string& out, uint32_t aid, uint8_t strategy, const Fact& f) {
    const size_t len = fact_record_size(f), at = out.size();
    out.resize(at + 9 + len);
    char* p = store_u32(out.data() + at, aid);
    *p++ = char(strategy);
    store_fact_record(store_u32(p, uint32_t(len)), f);
}

// The reply is a u32 count, then per packet a u32 length and its bytes. The function returns false
// on truncation or leftover bytes. The packets are views into result and are valid only while
// result's storage lives.
bool split_batch_result(std::string_view result, std::vector<std::string_view>& packets) {
    packets.clear();
    if (result.size() < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(result.data());
    const uint32_t n = get_u32(p);
    size_t at = 4;
    for (uint32_t i = 0; i < n && at < result.size(); ++i) {
        if (result.size() - at < 4) return false;
        const uint32_t e = get_u32(p + at);
        at += 4;
        if (result.size() - at < e) return false;
        packets.push_back(result.substr(at, e));
        at += e;
    }
    return at == result.size();
}

// Standard padded base64 with 4 output characters per started 3 input bytes; 4 input bytes give
// one full group plus two characters and "==".
void append_base64(std::string& out, std::string_view in) {
    static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        const char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], kAlpha[(v >> 6) & 63], kAlpha[v & 63]};
        out.append(q, 4);
    }
    if (const size_t rest = in.size() - i; rest) {
        const uint32_t v = uint32_t(p[i]) << 16 | (rest == 2 ? uint32_t(p[i + 1]) << 8 : 0);
        const char q[4] = {kAlpha[v >> 18], kAlpha[(v >> 12) & 63], rest == 2 ? kAlpha[(v >> 6) & 63] : '=',
                           '='};
        out.append(q, 4);
    }
}

void append_json_escaped(std::string& out, std::string_view in) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            const char e[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(e, 6);
        } else {
            out.push_back(ch);
        }
    }
}

// Classifies by the first byte only; an empty packet or an unlisted byte gives "?".
const char* packet_kind(std::string_view packet) {
    if (packet.empty()) return "?";
    switch (static_cast<unsigned char>(packet[0])) {
        case 63: return "FULL";
        case 170: return "DIFF";
        case 127: return "HEART";
        default: return "?";
    }
}

}  // namespace kvbench

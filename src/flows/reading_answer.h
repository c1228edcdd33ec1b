// The decompression's answer: the members of a rendered reading and the
// packet's header fields, written straight to compact JSON text.
//
// A rendered reading has few kinds of members and their keys are known, so
// their byte order is fixed ahead instead of sorted per answer:
// "__packet_meta__", "geohash", "id", "msg", "s", the sensors, "t_raw",
// "url". Sensor n has "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v", and sensors
// follow the byte order of those keys, in which "s10_" sorts before "s1_"
// (a digit sorts before "_"). The text is the one the value tree of
// render_fact gives with the meta member added; a member set twice keeps
// its last value, as there.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/header.h"

namespace kv {

// Appends the packet's header fields as the object every answer carries
// under "__packet_meta__".
void write_packet_meta(std::string& out, const HeaderMin& h, bool crc_ok);

class ReadingAnswer {
public:
    void clear();

    // What the rendering finds. Texts given as views must outlive write();
    // sensors come numbered 1, 2, ... in order.
    void header(std::string_view id, std::string_view status);
    void t_raw(uint64_t t);
    void sensor(unsigned n, std::string_view name, std::string_view state, std::string_view unit,
                std::string_view value);
    void url(std::string_view after_scheme);  // copied: the caller's buffer is reused
    void geohash(std::string_view g);
    void msg(std::string_view m);             // copied, as url

    // Writes {"__packet_meta__":<meta>, ...the members} at the start of
    // `buf` and returns its length. `buf` is only a buffer: it is grown when
    // too small and keeps its size otherwise (bytes past the length are
    // left over).
    size_t write(std::string_view meta, std::string& buf);

    // Lets go of buffers that one unusually large reading grew.
    void trim();

private:
    struct Sensor {
        std::string_view name, state, unit;
        int64_t fixed;  // the value times 10^4
    };

    std::string_view id_, status_, geohash_;
    uint64_t t_raw_ = 0;
    bool has_header_ = false, has_t_raw_ = false, has_geohash_ = false, has_url_ = false, has_msg_ = false;
    std::string url_, msg_;
    std::vector<Sensor> sensors_;
    std::vector<uint32_t> order_;  // sensor numbers in key order, for ten sensors or more
};

}  // namespace kv

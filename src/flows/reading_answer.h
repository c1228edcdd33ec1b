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

#include "flows/answer_skeleton.h"
#include "wire/header.h"

namespace kv {

// Appends the packet's header fields as the object every answer carries
// under "__packet_meta__"; the second form writes them at w, which has
// kPacketMetaRoom bytes, and returns the end.
void write_packet_meta(std::string& out, const HeaderMin& h, bool crc_ok);
inline constexpr size_t kPacketMetaRoom = 7 * 24 + 96;
char* write_packet_meta(char* w, const HeaderMin& h, bool crc_ok);
// The meta as two parts: everything before the timestamp's digits, and
// the digits with the closing brace.
char* write_packet_meta_head(char* w, const HeaderMin& h, bool crc_ok);
char* write_packet_meta_tail(char* w, const HeaderMin& h);

// Sensor `number`'s state text, its unit key and its unit text, as they
// follow its state key; w has state_unit_room(state, unit) bytes.
char* write_state_unit(char* w, uint32_t number, std::string_view state, std::string_view unit);
size_t state_unit_room(std::string_view state, std::string_view unit);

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
    // The same text without the meta, the sensors' states and units (from
    // write_state_unit), values and t_raw: `text` gets the pieces between them, `cuts` where each
    // piece ends and what follows it (cleared first).
    void write_pieces(std::string& text, std::vector<AnswerSkeleton::Cut>& cuts);

    // Lets go of buffers that one unusually large reading grew (the
    // workspace's rule, util/workspace.h).
    void keep_small();

    struct Sensor {
        std::string_view name, state, unit, value;
        int64_t fixed;  // the value times 10^4
    };
    // What the rendering found, for a caller that checks where the texts
    // came from.
    const std::vector<Sensor>& sensors() const { return sensors_; }
    bool has_header() const { return has_header_; }
    bool has_t_raw() const { return has_t_raw_; }
    std::string_view status() const { return status_; }

private:
    size_t write_text(std::string_view meta, std::string& out, std::vector<AnswerSkeleton::Cut>* cuts);


    std::string_view id_, status_, geohash_;
    uint64_t t_raw_ = 0;
    bool has_header_ = false, has_t_raw_ = false, has_geohash_ = false, has_url_ = false, has_msg_ = false;
    std::string url_, msg_;
    std::vector<Sensor> sensors_;
    std::vector<uint32_t> order_;  // sensor numbers in key order, for ten sensors or more
};

}  // namespace kv

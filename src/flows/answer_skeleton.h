// The decompression's answer to a HEART or DIFF from the source's answer
// skeleton instead of a rebuilt reading text.
//
// A skeleton is what a receiver keeps per source so that the JSON answer to
// a HEART or DIFF of the source's latest template is a few copies: the
// answer's text with everything that only changes with the template already
// escaped and in key order (the sensors' states and units too, rewritten in
// place when they change), cut where the packet meta, the timestamp and the
// values go. The source state holds them without knowing their type (its
// SourceCache); only this file's code builds, reads and writes them.
//
// It checks itself instead of being told about changes: it is used only for
// the template id, template bytes and value count it was built from, so a
// FULL that reuses an id, a registry load or an encode on the same state
// can never make it answer for something else. At most kAnswerSkeletons
// per source, each about the size of one answer plus its template.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wire/header.h"

namespace kv {

struct ReceivedValues;  // fusion/decoder.h

inline constexpr size_t kAnswerSkeletons = 2;

struct AnswerSkeleton {
    enum class Slot : uint8_t { Meta, StateUnit, Value, TRaw, End };
    // A piece of `text` ends at `end`; what `slot` names comes after it.
    struct Cut {
        uint32_t end;
        Slot slot;
        uint32_t sensor;  // for StateUnit and Value
    };
    // Texts are kept with kPad spare bytes after their end, so that short
    // pieces are copied in whole 16-byte steps.
    static constexpr size_t kPad = 16;
    // A sensor's texts. The JSON of its state-and-unit value (escaped state,
    // unit key, escaped unit) stands in `text` at [at, at + len): that value
    // rarely changes, and when it does the text is rewritten there. The JSON
    // of its reading value is kept beside the value it was written for (a
    // value of up to 8 bytes whose JSON fits 16): most values repeat from
    // one packet to the next, and the JSON follows from the value alone.
    struct Sensor {
        static constexpr uint8_t kNoValue = 0xFF;
        std::string raw;
        uint32_t at = 0, len = 0;
        char value[8] = {};
        char value_json[16] = {};
        uint8_t value_len = kNoValue, value_json_len = 0;
    };

    // The packet meta up to its timestamp, for the last packet of each
    // kind (HEART, DIFF) that was answered: it depends only on the header
    // fields compared here.
    struct MetaText {
        uint64_t cmd = ~uint64_t(0), source_aid = 0, tid = 0;
        std::string json;  // padded
        size_t len = 0;
    };
    MetaText meta[2];

    uint32_t tid = 0;
    size_t values = 0;
    std::string tmpl;
    // False when the template's answer has no fixed pieces (the text path
    // answers); kept so that the template is not examined again.
    bool usable = false;
    std::string text;  // padded
    std::vector<Cut> cuts;
    std::vector<Sensor> sensors;
};

// The skeletons of one source, the latest used first. Two, because a source
// whose node status flips alternates between two templates.
struct AnswerSkeletons {
    std::array<std::unique_ptr<AnswerSkeleton>, kAnswerSkeletons> kept;
};

// Writes the answer for the values `v` read for template `tid` at the start
// of `out` (grown when too small, otherwise only overwritten) and returns
// its length: the same bytes as rendering the rebuilt reading. Builds the
// source's skeleton first when it has none for this template. Returns 0,
// with the text path left to answer, when the template's answer has no
// fixed pieces or the values would move them (a value holding a separator);
// what it wrote to `out` by then is left to be overwritten. Caller holds the
// state's lock.
size_t answer_from_skeleton(const ReceivedValues& v, uint32_t tid, const HeaderMin& h, std::string_view ts_text,
                            std::string& out);

}  // namespace kv

#include "flows/answer_skeleton.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "flows/json_calls.h"
#include "flows/reading_answer.h"
#include "flows/render.h"
#include "fusion/decoder.h"
#include "json/json_writer.h"
#include "util/same_bytes.h"
#include "util/utf8.h"
#include "util/workspace.h"
#include "wire/base62.h"
#include "wire/commands.h"
#include "wire/template_marks.h"

namespace kv {
namespace {

// A state-and-unit value may hold anything but the bytes that cut a reading
// into segments, end its main part, drop a routing prefix or mark a slot:
// with those absent, the value stays one piece of its segment.
bool state_unit_fits(std::string_view s) {
    for (char c : s)
        if (c == '|' || c == '@' || c == ';' || c == kSlot) return false;
    return utf8_valid(s);
}

// A reading value: Base62 digits and signs only (the value then also holds
// no ':', which would move the cut between state and value).
bool value_fits(std::string_view s) {
    int64_t m;
    return fact_fixed_checked(s, m);
}

bool values_fit(const ReceivedValues& v) {
    for (size_t i = 0; i < v.size(); ++i)
        if (!(i % 2 ? value_fits(v.value(i)) : state_unit_fits(v.value(i)))) return false;
    return true;
}

struct Span {
    size_t begin = 0, end = 0;
};

// The buffers of a skeleton build.
struct BuildWork {
    std::string room, text, pieces;
    std::vector<Span> at;
    std::vector<AnswerSkeleton::Cut> cuts;
    ReadingAnswer reading;
    void keep_small() {
        kv::keep_small(room);
        kv::keep_small(text);
        kv::keep_small(pieces);
        kv::keep_small(at);
        kv::keep_small(cuts);
        reading.keep_small();
    }
};

// Sensor `number`'s JSON for a state-and-unit value, split as the rendering
// splits it (at the first "."), in the thread's workspace.
std::string_view state_unit_json(uint32_t number, std::string_view raw) {
    const size_t dot = raw.find('.');
    const std::string_view state = raw.substr(0, dot);
    const std::string_view unit = dot == std::string_view::npos ? std::string_view() : raw.substr(dot + 1);
    std::string& room = thread_work<BuildWork>().room;
    room.resize(state_unit_room(state, unit));
    return {room.data(), size_t(write_state_unit(room.data(), number, state, unit) - room.data())};
}

// Sensor j's state and unit changed to `raw`: its JSON in the text is
// replaced, and every position after it moves by the difference.
void set_state_unit(AnswerSkeleton& sk, size_t j, std::string_view raw) {
    AnswerSkeleton::Sensor& su = sk.sensors[j];
    const std::string_view json = state_unit_json(uint32_t(j + 1), raw);
    const uint32_t at = su.at, old_len = su.len;
    sk.text.replace(at, old_len, json);
    su.raw.assign(raw);
    su.len = uint32_t(json.size());
    auto moved = [&](uint32_t pos) { return pos > at ? uint32_t(pos - old_len + su.len) : pos; };
    for (AnswerSkeleton::Sensor& other : sk.sensors) other.at = moved(other.at);
    for (AnswerSkeleton::Cut& c : sk.cuts) c.end = moved(c.end);
}

// Copies n bytes in 16-byte steps; both sides have kPad bytes past n.
inline char* copy_padded(char* w, const char* from, size_t n) {
    for (size_t k = 0; k < n; k += 16) std::memcpy(w + k, from + k, 16);
    return w + n;
}


// The template's answer as fixed pieces, found by rendering the reading
// these values give and checking that every value, and the timestamp, ended
// up where a slot can stand in for it: each state-and-unit and value pair
// as one sensor's, in template order, the timestamp as the header's t_raw.
// Anything else (a value inside the header, a URL or the message, a second
// reading form in plain text) leaves the skeleton unusable.
void build(AnswerSkeleton& sk, uint32_t tid, const ReceivedValues& v, std::string_view ts) {
    const std::string& tmpl = *v.tmpl;
    const size_t n = v.size();
    sk.tid = tid;
    sk.values = n;
    sk.tmpl.assign(tmpl);
    sk.usable = false;
    sk.text.clear();
    sk.cuts.clear();
    sk.sensors.clear();
    if (n % 2 != 0 || n / 2 > reading_sensor_limit()) return;

    // The reading, filled as the decoder fills it when no value holds a slot
    // byte, noting where each value and the timestamp went.
    const size_t ts_at = tmpl.find(kTsMarker);
    if (ts_at == std::string::npos) return;
    // Kept in the thread's workspace: a build happens once per source and
    // template, but a receiver meets many of those.
    BuildWork& work = thread_work<BuildWork>();
    std::string& text = work.text;
    std::vector<Span>& at = work.at;
    ReadingAnswer& reading = work.reading;
    text.clear();
    at.assign(n, Span{});
    Span ts_span;
    size_t i = 0;
    for (size_t p = 0; p < tmpl.size();) {
        if (p == ts_at) {
            ts_span = {text.size(), text.size() + ts.size()};
            text.append(ts);
            p += kTsMarker.size();
        } else if (tmpl[p] == kSlot && i < n) {
            at[i].begin = text.size();
            text.append(v.value(i));
            at[i++].end = text.size();
            ++p;
        } else {
            text.push_back(tmpl[p++]);
        }
    }
    if (i != n || text.find(';') != std::string::npos || !utf8_valid(text)) return;

    reading.clear();
    if (!render_fact(text, reading, reading_sensor_limit())) return;
    const char* const base = text.data();
    if (!reading.has_header() || !reading.has_t_raw() ||
        reading.status().data() + reading.status().size() + 1 != base + ts_span.begin)
        return;
    const auto& sensors = reading.sensors();
    if (sensors.size() != n / 2) return;
    for (size_t j = 0; j < sensors.size(); ++j) {
        const Span su = at[2 * j], val = at[2 * j + 1];
        if (sensors[j].state.data() != base + su.begin || su.end + 1 != val.begin ||
            sensors[j].value.data() != base + val.begin || sensors[j].value.size() != val.end - val.begin)
            return;
    }

    // The states and units go into the text: they rarely change, and the
    // answer then has only the meta, the values and t_raw to fill in.
    std::string& pieces = work.pieces;
    std::vector<AnswerSkeleton::Cut>& cuts = work.cuts;
    reading.write_pieces(pieces, cuts);
    sk.sensors.resize(n / 2);
    size_t from = 0;
    for (const AnswerSkeleton::Cut& c : cuts) {
        sk.text.append(pieces, from, c.end - from);
        from = c.end;
        if (c.slot != AnswerSkeleton::Slot::StateUnit) {
            sk.cuts.push_back(AnswerSkeleton::Cut{uint32_t(sk.text.size()), c.slot, c.sensor});
            continue;
        }
        AnswerSkeleton::Sensor& su = sk.sensors[c.sensor];
        su.raw.assign(v.value(2 * size_t(c.sensor)));
        const std::string_view json = state_unit_json(c.sensor + 1, su.raw);
        su.at = uint32_t(sk.text.size());
        su.len = uint32_t(json.size());
        sk.text.append(json);
    }
    sk.text.append(AnswerSkeleton::kPad, '\0');
    sk.text.shrink_to_fit();
    sk.cuts.shrink_to_fit();
    sk.usable = true;
}

}  // namespace

size_t answer_from_skeleton(const ReceivedValues& v, uint32_t tid, const HeaderMin& h, std::string_view ts_text,
                            std::string& out) {
    // The skeleton kept for tid, or the least recently used one to rebuild,
    // moved to the front.
    auto& kept = v.src->answers.get<AnswerSkeletons>().kept;
    size_t at = 0;
    while (at + 1 < kept.size() && !(kept[at] && kept[at]->tid == tid)) ++at;
    std::rotate(kept.begin(), kept.begin() + std::ptrdiff_t(at), kept.begin() + std::ptrdiff_t(at) + 1);
    std::unique_ptr<AnswerSkeleton>& held = kept[0];
    if (!held || held->tid != tid || held->values != v.size() || held->tmpl != *v.tmpl) {
        // Values that do not fit say nothing about the template: try again
        // with the next packet's.
        if (!values_fit(v)) return 0;
        if (!held) held = std::make_unique<AnswerSkeleton>();
        build(*held, tid, v, ts_text);
    }
    AnswerSkeleton& sk = *held;
    if (!sk.usable) return 0;

    for (size_t j = 0; j < sk.sensors.size(); ++j) {
        const std::string_view raw = v.value(2 * j);
        if (!same_bytes(raw, sk.sensors[j].raw)) {
            if (!state_unit_fits(raw)) return 0;
            set_state_unit(sk, j, raw);
        }
    }
    const size_t bound = sk.text.size() + kPacketMetaRoom + 24 + sk.sensors.size() * json::kDoubleRoom;

    // Only grown, as the text path's buffer.
    if (out.size() < bound) out.resize(bound);
    // The packet meta's timestamp and t_raw are the same number: its digits
    // are written once and copied to both, 16 bytes at a time (it has at
    // most 15, as it fits 48 bits).
    char ts_digits[24] = {};
    const size_t ts_len = size_t(json::write_uint(ts_digits, h.timestamp) - ts_digits);
    char* const begin = out.data();
    char* w = begin;
    const char* const text = sk.text.data();
    size_t from = 0;
    for (const AnswerSkeleton::Cut& c : sk.cuts) {
        w = copy_padded(w, text + from, c.end - from);
        from = c.end;
        switch (c.slot) {
            case AnswerSkeleton::Slot::Meta: {
                AnswerSkeleton::MetaText& m = sk.meta[h.base_cmd == kDiff];
                if (m.cmd != h.cmd || m.source_aid != h.source_aid || m.tid != h.tid) {
                    char head[kPacketMetaRoom + AnswerSkeleton::kPad] = {};
                    m.len = size_t(write_packet_meta_head(head, h, true) - head);
                    m.json.assign(head, m.len + AnswerSkeleton::kPad);
                    m.cmd = h.cmd;
                    m.source_aid = h.source_aid;
                    m.tid = h.tid;
                }
                w = copy_padded(w, m.json.data(), m.len);
                w = copy_padded(w, ts_digits, ts_len);
                *w++ = '}';  // as write_packet_meta_tail ends it
                break;
            }
            case AnswerSkeleton::Slot::Value: {
                AnswerSkeleton::Sensor& s = sk.sensors[c.sensor];
                const std::string_view value = v.value(2 * size_t(c.sensor) + 1);
                if (s.value_len <= sizeof s.value && value.size() == s.value_len &&
                    same_bytes(value, std::string_view(s.value, s.value_len))) {
                    std::memcpy(w, s.value_json, sizeof s.value_json);
                    w += s.value_json_len;
                    break;
                }
                // A value that is not all digits and signs could move the
                // cuts of the rebuilt reading: the text path answers.
                int64_t m;
                if (!fact_fixed_checked(value, m)) return 0;
                char* const at = w;
                w = json::write_fixed4(w, m);
                s.value_len = AnswerSkeleton::Sensor::kNoValue;
                if (value.size() <= sizeof s.value && size_t(w - at) <= sizeof s.value_json) {
                    std::memcpy(s.value, value.data(), value.size());
                    s.value_len = uint8_t(value.size());
                    std::memcpy(s.value_json, at, sizeof s.value_json);
                    s.value_json_len = uint8_t(w - at);
                }
                break;
            }
            case AnswerSkeleton::Slot::TRaw:
                w = copy_padded(w, ts_digits, ts_len);
                break;
            case AnswerSkeleton::Slot::StateUnit:  // in the text
            case AnswerSkeleton::Slot::End:
                break;
        }
    }
    return size_t(w - begin);
}

}  // namespace kv

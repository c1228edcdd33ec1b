// The one road from a decomposed reading to its packet, shared by the JSON
// run and the batch: registry load, encoding on one-byte template ids,
// registry save, packet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/encoder.h"
#include "fusion/fusion_state.h"

namespace kv {

struct OutgoingReading {
    uint32_t aid = 0;
    bool full = false;  // the full strategy: every packet FULL
    std::string_view tmpl;
    std::span<const std::string_view> values;
    std::string_view ts_text;
    // The body of a FULL packet, in two pieces sent back to back: the JSON
    // run sends its raw input as given, the batch "<aid>;" (aid_head: written
    // here, only for a packet that is FULL) and the fact text.
    std::string_view full_head;
    std::string_view full_tail;
    bool aid_head = false;
    // The 6 timestamp bytes that ts_text decodes to, when the caller wrote
    // that text itself and still has them (null: decoded from ts_text).
    const uint8_t* ts_bytes = nullptr;
    // The source's record, when the caller already found it in the state
    // (it is in memory, so nothing is loaded from the registry).
    SourceState* src = nullptr;
    // With src: what the fact compression through src's own memo found
    // repeated (see fusion_encode_source).
    const MemoRepeat* repeat = nullptr;
};

// Why a reading did not become a packet.
enum class SendOutcome : uint8_t {
    kSent,
    kRefused,         // a timestamp text that is not 8 URL-safe Base64 characters, or values the encoder refuses
    kPacketTooLarge,  // its FULL packet would exceed kMaxPacketBytes
    kTooManySensors,  // more sensor segments than reading_sensor_limit()
};

// Appends the packet of `r` to `out`, under the caller's hold of state.lock
// and with `root` as the registry directory (empty: none). When the reading
// cannot travel (see SendOutcome) nothing was encoded, saved or appended, so
// the next valid reading of the template goes out as the receiver needs it
// (FULL for a template it never saw). A reading past the receiver's limits
// is refused whatever packet it would make now: its FULL could never be
// received, so neither could a DIFF or HEART that builds on it. `frame` is
// the caller's reusable scratch and holds the encoder's answer afterwards.
//
// A reading that changes its source's state saves the source's registry
// file right away, or, when `deferred_saves` is given, appends the source id
// there instead: a caller that hands out its packets only when it returns
// (the batch) saves each changed source once at its end with save_registry,
// still under the lock, and leaves the same files.
SendOutcome reading_to_packet(FusionState& state, std::string_view root, const OutgoingReading& r,
                              FusionFrame& frame, std::string& out, std::vector<uint32_t>* deferred_saves = nullptr);

}  // namespace kv

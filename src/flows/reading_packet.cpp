#include "flows/reading_packet.h"

#include <charconv>
#include <cstring>

#include "context/registry.h"
#include "fusion/reading_limits.h"
#include "wire/packet_writer.h"

namespace kv {

SendOutcome reading_to_packet(FusionState& state, std::string_view root, const OutgoingReading& r,
                              FusionFrame& frame, std::string& out, std::vector<uint32_t>* deferred_saves) {
    // Everything the packet writer or a receiver could refuse is settled
    // before the state moves: the template id cannot, as one-byte ids are
    // reused.
    uint8_t ts[kTimestampBytes];
    if (r.ts_bytes != nullptr)
        std::memcpy(ts, r.ts_bytes, kTimestampBytes);
    else if (!packet_timestamp(r.ts_text, ts))
        return SendOutcome::kRefused;
    // Two values per sensor segment, as the receiver counts them; the head
    // of a batch FULL body is the decimal source id and ";".
    if (r.values.size() / 2 > reading_sensor_limit()) return SendOutcome::kTooManySensors;
    char head[11];
    if (const size_t body = r.full_head.size() + r.full_tail.size(); kPacketOverhead + body + 11 > kMaxPacketBytes) {
        const size_t head_len = r.aid_head ? size_t(std::to_chars(head, head + 10, r.aid).ptr - head) + 1 : 0;
        if (kPacketOverhead + body + head_len > kMaxPacketBytes) return SendOutcome::kPacketTooLarge;
    }

    if (r.src != nullptr) {
        if (!fusion_encode_source(*r.src, r.full, r.tmpl, r.values, frame, TemplateIds::kOneByte, r.repeat))
            return SendOutcome::kRefused;
    } else {
        load_registry(state, r.aid, root);
        if (!fusion_encode(state, r.aid, r.full, r.tmpl, r.values, frame, TemplateIds::kOneByte))
            return SendOutcome::kRefused;
    }
    if ((frame.flags & (kFlagNewTemplate | kFlagValuesChanged)) && !root.empty()) {
        if (deferred_saves)
            deferred_saves->push_back(r.aid);
        else
            save_registry(state, r.aid, root);
    }

    if (frame.flags & kFlagFull) {
        std::string_view full_head = r.full_head;
        if (r.aid_head) {
            char* end = std::to_chars(head, head + 10, r.aid).ptr;
            *end++ = ';';
            full_head = std::string_view(head, size_t(end - head));
        }
        append_packet(out, frame.cmd, r.aid, uint8_t(frame.tid), ts, full_head, r.full_tail);
    } else {
        append_packet(out, frame.cmd, r.aid, uint8_t(frame.tid), ts, frame.payload_view());
    }
    return SendOutcome::kSent;
}

}  // namespace kv

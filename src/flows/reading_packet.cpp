#include "flows/reading_packet.h"

#include <charconv>
#include <cstring>

#include "context/registry.h"
#include "wire/packet_writer.h"

namespace kv {

bool reading_to_packet(FusionState& state, std::string_view root, const OutgoingReading& r, FusionFrame& frame,
                       std::string& out, std::vector<uint32_t>* deferred_saves) {
    // Everything the packet writer could refuse is settled before the state
    // moves: the template id cannot, as one-byte ids are reused.
    uint8_t ts[kTimestampBytes];
    if (r.ts_bytes != nullptr)
        std::memcpy(ts, r.ts_bytes, kTimestampBytes);
    else if (!packet_timestamp(r.ts_text, ts))
        return false;

    if (r.src != nullptr) {
        if (!fusion_encode_source(*r.src, r.full, r.tmpl, r.values, frame, TemplateIds::kOneByte, r.repeat)) return false;
    } else {
        load_registry(state, r.aid, root);
        if (!fusion_encode(state, r.aid, r.full, r.tmpl, r.values, frame, TemplateIds::kOneByte)) return false;
    }
    if ((frame.flags & (kFlagNewTemplate | kFlagValuesChanged)) && !root.empty()) {
        if (deferred_saves)
            deferred_saves->push_back(r.aid);
        else
            save_registry(state, r.aid, root);
    }

    if (frame.flags & kFlagFull) {
        char head[11];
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
    return true;
}

}  // namespace kv

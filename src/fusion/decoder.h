// Applies a received HEART or DIFF body to the receiver state and rebuilds
// the reading text from the stored template.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fusion/fusion_state.h"

namespace kv {

// Caller holds state.lock. On success `out` holds the rebuilt text. On
// failure returns false and the stored values are exactly as they were.
bool fusion_decode(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                   std::string_view ts_text, std::string_view body, std::string& out);

// The receive blob of the handle interface: aid u32, command u8, tid u32,
// timestamp text (u32 length + bytes), body (u32 length + bytes), nothing
// after. Views point into the caller's bytes.
struct ReceiveRequest {
    uint32_t aid = 0;
    uint8_t cmd = 0;
    uint32_t tid = 0;
    std::string_view ts_text;
    std::string_view body;
};
bool parse_receive_blob(const uint8_t* data, size_t len, ReceiveRequest& req);

}  // namespace kv

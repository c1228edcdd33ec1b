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

}  // namespace kv

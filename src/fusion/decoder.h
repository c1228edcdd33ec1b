// Applies a received HEART or DIFF body to the receiver state and rebuilds
// the reading text from the stored template.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fusion/change_mask.h"
#include "fusion/fusion_state.h"
#include "util/small_vec.h"

namespace kv {

// The values a HEART or DIFF body leaves for its template, read but not yet
// stored, so that a caller can answer from them before it commits.
struct ReceivedValues {
    SourceState* src = nullptr;
    const std::string* tmpl = nullptr;
    std::vector<std::string>* stored = nullptr;
    bool diff = false;
    ChangeMask changed;                                 // DIFF only
    SmallVec<std::string_view, kMaxDiffPositions> now;  // DIFF only: views of the body or of the stored values

    size_t size() const { return stored->size(); }
    std::string_view value(size_t i) const { return diff ? now[i] : std::string_view((*stored)[i]); }
};

// Caller holds state.lock. False, with nothing changed, when the source,
// template or values are unknown or the body does not hold the values.
bool fusion_read_values(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid, std::string_view body,
                        ReceivedValues& v);
// The reading text the values give in their template; false when the
// template cannot take them.
bool fusion_rebuild(const ReceivedValues& v, std::string_view ts_text, std::string& out);
// Stores the values a DIFF changed; the views in `v` are spent.
void fusion_store(ReceivedValues& v);

// Caller holds state.lock. On success `out` holds the rebuilt text. On
// failure returns false and the stored values are exactly as they were.
bool fusion_decode(FusionState& state, uint32_t aid, uint8_t cmd, uint32_t tid,
                   std::string_view ts_text, std::string_view body, std::string& out);

}  // namespace kv

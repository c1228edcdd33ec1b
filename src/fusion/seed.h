// Building a source's memory from a seed blob, before it replaces what a
// state knew about that source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fusion/fusion_state.h"

namespace kv {

// Seed blob: aid u32, entry count K u32, then K entries of tid u32, template
// (u32 length + bytes), value count u32, values (u32 length + bytes each),
// nothing after. Later entries replace earlier ones with the same template or
// id; next_tid becomes the largest id plus one (saturating), 1 when K = 0.
// Needs no lock: the record is built apart from any state. On false, `out`
// holds nothing the caller should use.
bool parse_seed_blob(const uint8_t* data, size_t len, uint32_t& aid, SourceState& out);

}  // namespace kv

// The two JSON calls of the service layer, on a given context cache (the
// entry points pass the process-wide one). Results follow the library's size
// negotiation rule; the request bytes are read in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "context/context_cache.h"

namespace kv {

// A JSON request naming a reading to the wire packet that sends it.
int32_t fusion_run_json(ContextCache& cache, std::string_view request, uint8_t* out, size_t out_cap);

// What a receiver accepts: packets of at most kMaxPacketBytes (so a Base64
// text of at most 4/3 of that) carrying readings of at most
// kMaxReadingSensors sensor segments. Larger ones are answered
// {"error":"fusion_receive_apply_failed"} and change nothing. Together they
// bound the work and memory of one call whatever a peer sends.
inline constexpr size_t kMaxPacketBytes = size_t(1) << 20;
inline constexpr size_t kMaxReadingSensors = size_t(1) << 18;

// A JSON request holding a Base64 packet to the rendered JSON object of the
// reading it carries.
int32_t fusion_decompress_json(ContextCache& cache, std::string_view request, uint8_t* out, size_t out_cap);

// The source id a reading names before its first ";" (0 when it names none).
uint32_t source_id_prefix(std::string_view raw);

}  // namespace kv

// The two JSON calls, on a given context cache (the entry points pass the
// process-wide one). The request bytes are read in place. A call answers
// its JSON text, which is a fixed text or lies in the calling thread's
// workspace (valid until the call ends), or nothing when it fails without
// an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "context/context_cache.h"
#include "fusion/reading_limits.h"

namespace kv {

using JsonAnswer = std::optional<std::string_view>;

// A JSON request naming a reading to the wire packet that sends it.
JsonAnswer run_json(ContextCache& cache, std::string_view request);

// A JSON request holding a Base64 packet to the rendered JSON object of the
// reading it carries.
JsonAnswer decompress_json(ContextCache& cache, std::string_view request);

// The source id a reading names before its first ";" (0 when it names none).
uint32_t source_id_prefix(std::string_view raw);

}  // namespace kv

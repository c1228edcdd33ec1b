// The JSON calls under the size negotiation of the C interface, on a given
// context cache: what the entry points run on the process-wide one, and what
// tests and fuzzers run on caches of their own. Each is a whole call: its
// workspace is released as the entry points release it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flows/json_calls.h"

namespace kv {

int32_t fusion_run_json(ContextCache& cache, std::string_view request, uint8_t* out, size_t out_cap);
int32_t fusion_decompress_json(ContextCache& cache, std::string_view request, uint8_t* out, size_t out_cap);

}  // namespace kv

// Per-thread buffers reused from call to call on the JSON paths, so a steady
// stream of requests does not allocate for templates, packets or answers.
#pragma once

#include <string>

namespace kv {

// Releases a buffer that one unusually large call grew, so a thread does not
// keep megabytes around for the rest of its life.
inline void trim_scratch(std::string& s) {
    constexpr size_t kKeep = size_t(1) << 20;
    if (s.capacity() > kKeep) std::string().swap(s);
}

}  // namespace kv

// Per-thread buffers reused from call to call, and the one rule that keeps
// them small: a buffer that one call grew beyond kScratchKeepBytes is let go
// when that call ends. A steady stream of ordinary requests therefore does
// not allocate, while one huge request costs its memory only while it runs
// (no thread keeps megabytes for the rest of its life).
#pragma once

#include <cstddef>

namespace kv {

inline constexpr size_t kScratchKeepBytes = size_t(1) << 20;

// For std::string and std::vector.
template <class Buffer>
void trim_scratch(Buffer& b) {
    if (b.capacity() * sizeof(typename Buffer::value_type) > kScratchKeepBytes) Buffer().swap(b);
}

}  // namespace kv

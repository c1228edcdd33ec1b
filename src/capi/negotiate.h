// The one rule by which every byte-producing entry point hands its result to
// the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv {

inline constexpr size_t kMaxResult = size_t(1) << 31;

// Returns the length after copying, the negated length when out is null or
// too small (nothing written), or 0 when the result cannot be expressed.
inline int32_t negotiate(const void* data, size_t len, uint8_t* out, size_t out_cap) {
    if (len >= kMaxResult) return 0;
    if (out == nullptr || out_cap < len) return -static_cast<int32_t>(len);
    // memmove: a result that views the caller's input may go to a buffer that
    // overlaps it.
    if (len) std::memmove(out, data, len);
    return static_cast<int32_t>(len);
}

inline int32_t negotiate(std::string_view s, uint8_t* out, size_t out_cap) {
    return negotiate(s.data(), s.size(), out, out_cap);
}

}  // namespace kv

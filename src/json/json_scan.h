// Word-at-a-time test shared by the JSON reader and writer: whether any of
// eight bytes ends or escapes a plain string run.
#pragma once

#include <cstdint>

namespace kv::json {

// True when one of the eight bytes of w needs an escape: below 0x20, a
// double quote or a backslash. Exact for "any byte" (the classic zero-byte
// tests), so a false answer lets eight bytes pass without looking at each.
inline bool needs_escape8(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    const uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
    const uint64_t quote = (q - kOnes) & ~q, backslash = (b - kOnes) & ~b;
    return ((below_space | quote | backslash) & kHigh) != 0;
}

}  // namespace kv::json

// Word-at-a-time test shared by the JSON reader and writer: whether any of
// eight bytes ends or escapes a plain string run.
#pragma once

#include <cstdint>

#include "util/bytes.h"

namespace kv::json {

// The high bit of each of the eight bytes of w that needs an escape: below
// 0x20, a double quote or a backslash (the classic zero-byte tests). Exact
// for "any byte"; a borrow may also mark a byte above a real match.
inline uint64_t escape_marks8(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    const uint64_t below_space = (w - kOnes * 0x20) & ~w;
    const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
    const uint64_t quote = (q - kOnes) & ~q, backslash = (b - kOnes) & ~b;
    return (below_space | quote | backslash) & kHigh;
}

// True when one of the eight bytes of w needs an escape, so a false answer
// lets eight bytes pass without looking at each.
inline bool needs_escape8(uint64_t w) { return escape_marks8(w) != 0; }

// The first byte at or after p (or end) that ends or escapes a plain string
// run, eight bytes at a time. The word is read with its first byte lowest, so
// a borrow only marks bytes after a real match and the lowest mark is a real
// one, on machines of either byte order.
inline const char* plain_run_end(const char* p, const char* end) {
    while (end - p >= 8) {
        if (const uint64_t marks = escape_marks8(load_u64le(p))) return p + (__builtin_ctzll(marks) >> 3);
        p += 8;
    }
    while (p < end && uint8_t(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    return p;
}

}  // namespace kv::json

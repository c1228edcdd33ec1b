// Equality of short byte strings (values, codes, statuses: a few bytes),
// compared in place, as a library call costs more than the comparison itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/bytes.h"

namespace kv {

namespace same_bytes_detail {
template <class T>
T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
}  // namespace same_bytes_detail

// From 4 bytes on by two overlapping words; longer than 16 by the library.
// Inlined everywhere: it runs on every value and code, mostly on a few bytes.
[[gnu::always_inline]] inline bool same_bytes(std::string_view a, std::string_view b) {
    using same_bytes_detail::load;
    const size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    // The first, middle and last byte cover all of one to three.
    if (n < 4) return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
    if (n < 8) return load<uint32_t>(p) == load<uint32_t>(q) && load<uint32_t>(p + n - 4) == load<uint32_t>(q + n - 4);
    if (n <= 16) return load<uint64_t>(p) == load<uint64_t>(q) && load<uint64_t>(p + n - 8) == load<uint64_t>(q + n - 8);
    return a == b;
}

// Equality of two runs of n bytes: up to 64 in place by words (a record's
// field with its length, a sensor's bytes), longer ones by the library.
inline bool same_run(const void* a, const void* b, size_t n) {
    using same_bytes_detail::load;
    const auto* p = static_cast<const char*>(a);
    const auto* q = static_cast<const char*>(b);
    if (n <= 16) return same_bytes(std::string_view(p, n), std::string_view(q, n));
    if (n > 64) return std::memcmp(p, q, n) == 0;
    uint64_t d = load<uint64_t>(p + n - 8) ^ load<uint64_t>(q + n - 8);
    for (size_t i = 0; i + 8 < n; i += 8) d |= load<uint64_t>(p + i) ^ load<uint64_t>(q + i);
    return d == 0;
}

// How many leading bytes of a and b (n each) are equal: sixteen at a time
// where SSE2 is there, then eight (the first differing byte of a word is its
// lowest in memory order), then one.
inline size_t common_prefix(const char* a, const char* b, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const auto differ = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
        if (differ) return i + size_t(__builtin_ctz(differ));
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const uint64_t x = load_u64le(a + i) ^ load_u64le(b + i);
        if (x) return i + size_t(__builtin_ctzll(x) >> 3);
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

}  // namespace kv

// The set of changed value positions of a DIFF, as the 128-bit number that
// travels big-endian at the front of the body (cut to its last M bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"

namespace kv {

inline constexpr size_t kMaxDiffPositions = 128;
inline constexpr size_t kMaxMaskBytes = 16;
inline constexpr size_t kMaxDiffValueLen = 255;

// Mask bytes a DIFF carries for a template of n values.
inline size_t mask_bytes_for(size_t n) {
    size_t m = (n + 7) / 8;
    return m < kMaxMaskBytes ? m : kMaxMaskBytes;
}

struct ChangeMask {
    uint64_t lo = 0;  // positions 0..63
    uint64_t hi = 0;  // positions 64..127

    void set(size_t i) {
        if (i < 64) lo |= uint64_t(1) << i;
        else hi |= uint64_t(1) << (i - 64);
    }
    bool test(size_t i) const {
        if (i < 64) return (lo >> i) & 1;
        if (i < 128) return (hi >> (i - 64)) & 1;
        return false;
    }
    bool any() const { return (lo | hi) != 0; }

    // Calls f(i) for every set position i below n, in increasing order,
    // while f returns true; false when it stopped early.
    template <class F>
    bool for_each_below(size_t n, F f) const {
        const uint64_t words[2] = {lo, hi};
        for (size_t k = 0; k < 2 && 64 * k < n; ++k) {
            uint64_t bits = words[k];
            if (n - 64 * k < 64) bits &= (uint64_t(1) << (n - 64 * k)) - 1;
            for (; bits != 0; bits &= bits - 1)
                if (!f(64 * k + size_t(__builtin_ctzll(bits)))) return false;
        }
        return true;
    }

    // All 16 bytes, most significant first; a body keeps the last M of them.
    void to_bytes(uint8_t out[16]) const {
        store_u64be(out, hi);
        store_u64be(out + 8, lo);
    }

    // Reads m <= 16 big-endian bytes.
    static ChangeMask from_bytes(const uint8_t* p, size_t m) {
        ChangeMask mask;
        for (size_t k = 0; k < m; ++k) {
            mask.hi = (mask.hi << 8) | (mask.lo >> 56);
            mask.lo = (mask.lo << 8) | p[k];
        }
        return mask;
    }
};

}  // namespace kv

// Command bytes of the packet format.
#pragma once

#include <cstdint>

namespace kv {

enum Command : uint8_t {
    kFull = 63,
    kFullSecure = 64,
    kHeart = 127,
    kHeartSecure = 128,
    kDiff = 170,
    kDiffSecure = 171,
};

constexpr bool cmd_is_data(int64_t c) {
    return c == kFull || c == kFullSecure || c == kHeart || c == kHeartSecure || c == kDiff ||
           c == kDiffSecure;
}

constexpr int64_t cmd_normalize(int64_t c) {
    return (c == kFullSecure || c == kHeartSecure || c == kDiffSecure) ? c - 1 : c;
}

constexpr int64_t cmd_secure_variant(int64_t c) {
    return (c == kFull || c == kHeart || c == kDiff) ? c + 1 : c;
}

constexpr bool cmd_is_secure(int64_t c) {
    return c == kFullSecure || c == kHeartSecure || c == kDiffSecure;
}

}  // namespace kv

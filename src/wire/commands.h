// Command bytes of the packet format.
#pragma once

#include <cstdint>

#include "korvantessel_tamrel.h"

namespace kv {

// The values come from the C header. The helpers below treat each secure command as one more than
// its plain one.
enum Command : uint8_t {
    kFull = KV_CMD_FULL,
    kFullSecure = KV_CMD_FULL_SECURE,
    kHeart = KV_CMD_HEART,
    kHeartSecure = KV_CMD_HEART_SECURE,
    kDiff = KV_CMD_DIFF,
    kDiffSecure = KV_CMD_DIFF_SECURE,
};

constexpr bool cmd_is_data(int64_t c) {
    return c == kFull || c == kFullSecure || c == kHeart || c == kHeartSecure || c == kDiff ||
           c == kDiffSecure;
}

// Each secure command maps to the value one below it, and every other value passes through
// unchanged.
constexpr int64_t cmd_normalize(int64_t c) {
    return (c == kFullSecure || c == kHeartSecure || c == kDiffSecure) ? c - 1 : c;
}

// The inverse of cmd_normalize for the three plain commands; every other value passes through
// unchanged.
constexpr int64_t cmd_secure_variant(int64_t c) {
    return (c == kFull || c == kHeart || c == kDiff) ? c + 1 : c;
}

constexpr bool cmd_is_secure(int64_t c) {
    return c == kFullSecure || c == kHeartSecure || c == kDiffSecure;
}

}  // namespace kv

// Strict UTF-8 validation shared by every part of the library that turns
// outside bytes into text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kv {

// True when the bytes are well-formed UTF-8: no overlong forms, no UTF-16
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool utf8_valid_general(const char* data, size_t len);

// The same answer. Most texts checked on hot paths are a few ASCII bytes
// (ids, statuses, units); those are recognised here, inline, by OR-ing two
// possibly overlapping loads that together cover the text.
[[gnu::always_inline]] inline bool utf8_valid(const char* data, size_t len) {
    uint64_t seen;
    if (len < 4) {
        if (len == 0) return true;
        const auto* u = reinterpret_cast<const unsigned char*>(data);
        seen = u[0] | u[len / 2] | u[len - 1];
    } else if (len < 8) {
        uint32_t a, b;
        std::memcpy(&a, data, 4);
        std::memcpy(&b, data + len - 4, 4);
        seen = a | b;
    } else if (len <= 16) {
        uint64_t a, b;
        std::memcpy(&a, data, 8);
        std::memcpy(&b, data + len - 8, 8);
        seen = a | b;
    } else {
        return utf8_valid_general(data, len);
    }
    return (seen & 0x8080808080808080ULL) == 0 || utf8_valid_general(data, len);
}
[[gnu::always_inline]] inline bool utf8_valid(std::string_view s) { return utf8_valid(s.data(), s.size()); }

// Length in bytes of the Unicode White_Space character that starts at s[i],
// or 0 when none does. Used for trimming.
size_t unicode_space_at(std::string_view s, size_t i);
// Length of the White_Space character that ends right before s[end], or 0.
size_t unicode_space_before(std::string_view s, size_t end);
// s without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kv

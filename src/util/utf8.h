// Strict UTF-8 validation shared by every part of the library that turns
// outside bytes into text.
#pragma once

#include <cstddef>
#include <string_view>

namespace kv {

// True when the bytes are well-formed UTF-8: no overlong forms, no UTF-16
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
bool utf8_valid(const char* data, size_t len);
inline bool utf8_valid(std::string_view s) { return utf8_valid(s.data(), s.size()); }

// Length in bytes of the Unicode White_Space character that starts at s[i],
// or 0 when none does. Used for trimming.
size_t unicode_space_at(std::string_view s, size_t i);
// Length of the White_Space character that ends right before s[end], or 0.
size_t unicode_space_before(std::string_view s, size_t end);
// s without leading and trailing Unicode White_Space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace kv

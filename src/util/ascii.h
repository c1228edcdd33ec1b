// ASCII-only text helpers: the library's keywords, codes and numbers are
// ASCII, and treating other bytes as themselves keeps UTF-8 intact.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// An optional "+" and one or more decimal digits (leading zeros allowed)
// naming at most 4294967295; anything else is refused.
inline bool parse_decimal_u32(std::string_view s, uint32_t& out) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > UINT32_MAX) return false;
    }
    out = uint32_t(v);
    return true;
}

}  // namespace kv

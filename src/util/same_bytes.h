// Equality of short byte strings (values, codes, statuses: a few bytes),
// compared in place, as a library call costs more than the comparison itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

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
inline bool same_bytes(std::string_view a, std::string_view b) {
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

}  // namespace kv

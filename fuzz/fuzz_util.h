// Helpers shared by the fuzz harnesses: splitting one input into several
// steps, invariant checks that abort (so libFuzzer records the input), and a
// private scratch directory for harnesses that touch the file system.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kvfuzz {

// Multi-step harnesses cut their input at this marker; each piece is one
// request, blob or reading. The dictionaries carry it so mutations keep it.
inline constexpr std::string_view kSep = "\xfe\xed\xfa\xce";

inline std::vector<std::string_view> split_steps(const uint8_t* data, size_t size, size_t max_steps = 64) {
    std::vector<std::string_view> out;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (out.size() + 1 < max_steps) {
        size_t at = in.find(kSep);
        if (at == std::string_view::npos) break;
        out.push_back(in.substr(0, at));
        in.remove_prefix(at + kSep.size());
    }
    out.push_back(in);
    return out;
}

inline const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant violated at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // namespace kvfuzz

#define KV_CHECK(cond) \
    do { \
        if (!(cond)) ::kvfuzz::fail(#cond, __FILE__, __LINE__); \
    } while (0)

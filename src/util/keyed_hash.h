// Hash maps whose keys come from outside the process (templates, source ids,
// template ids, context numbers, code-table keys). The hash is SipHash-1-3
// keyed with random bytes drawn once per process, so a peer that crafts keys
// cannot predict collisions and degrade lookups to linear scans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv {

uint64_t keyed_hash_bytes(const void* data, size_t len);
uint64_t keyed_hash_u64(uint64_t v);

// Transparent: a map keyed by std::string can be probed with a string_view
// of the caller's bytes, without copying them.
struct KeyedHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return keyed_hash_bytes(s.data(), s.size()); }
    size_t operator()(const std::string& s) const { return keyed_hash_bytes(s.data(), s.size()); }
    size_t operator()(uint64_t v) const { return keyed_hash_u64(v); }
    size_t operator()(uint32_t v) const { return keyed_hash_u64(v); }
};

}  // namespace kv

// libstdc++ keeps each node's hash beside it only for hashers it takes to
// be slow. Without the kept hash, a lookup hashes the key of every node it
// passes again to learn its bucket, and a keyed hash costs tens of
// instructions for a number and hundreds for a template.
#if defined(__GLIBCXX__)
template <>
struct std::__is_fast_hash<kv::KeyedHash> : std::false_type {};
#endif

namespace kv {

struct KeyEqual {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return a == b; }
};

template <class K, class V>
using KeyedMap = std::unordered_map<K, V, KeyedHash, KeyEqual>;

}  // namespace kv

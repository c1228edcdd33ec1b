#include "wire/session_key.h"

#include <openssl/sha.h>

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kv {

void derive_session_key(uint64_t a, uint64_t b, uint8_t out[32]) {
    char text[20];
    const uint64_t p = a * b;  // wraps modulo 2^64 by definition
    auto r = std::to_chars(text, text + sizeof text, p);
    SHA256(reinterpret_cast<const unsigned char*>(text), static_cast<size_t>(r.ptr - text), out);
}

void xor_payload(const uint8_t* in, size_t in_len, const uint8_t* key, size_t key_len,
                 int32_t offset, uint8_t* out) {
    if (out == nullptr || in == nullptr || in_len == 0) return;
    if (key == nullptr || key_len == 0) {
        if (out != in) std::memmove(out, in, in_len);
        return;
    }
    // Any overlap works: a key that the output would overwrite is read from
    // a copy, and an output that starts inside the input is filled from its
    // end, so every input byte is read before it is overwritten.
    const auto at = [](const uint8_t* p) { return reinterpret_cast<uintptr_t>(p); };
    const bool key_overlaps = at(key) < at(out) + in_len && at(out) < at(key) + key_len;
    std::vector<uint8_t> key_copy;
    if (key_overlaps) {
        key_copy.assign(key, key + key_len);
        key = key_copy.data();
    }
    const uint32_t k = static_cast<uint32_t>(offset) & 31u;
    if (at(out) > at(in) && at(out) < at(in) + in_len) {
        size_t j = (k + (in_len - 1) % key_len) % key_len;
        for (size_t i = in_len; i-- > 0;) {
            out[i] = static_cast<uint8_t>(in[i] ^ k ^ key[j]);
            j = j == 0 ? key_len - 1 : j - 1;
        }
        return;
    }
    size_t j = k % key_len;
    for (size_t i = 0; i < in_len; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ k ^ key[j]);
        if (++j == key_len) j = 0;
    }
}

}  // namespace kv

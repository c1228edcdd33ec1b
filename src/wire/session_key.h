// Session keys and payload masking for the secure command variants.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

void derive_session_key(uint64_t a, uint64_t b, uint8_t out[32]);
void xor_payload(const uint8_t* in, size_t in_len, const uint8_t* key, size_t key_len,
                 int32_t offset, uint8_t* out);

}  // namespace kv

// Standard Base64 (with padding) through OpenSSL's block codec.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvs {

// Appends the Base64 text of the bytes to out.
void base64_append(std::string &out, const uint8_t *data, size_t len);

// Decodes one Base64 text; false when it is not canonical padded Base64.
bool base64_decode(std::string_view text, std::vector<uint8_t> &out);

}  // namespace kvs

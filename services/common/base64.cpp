/*
 * Encodes and decodes standard padded Base64 through OpenSSL's block functions, writing into
 * caller-owned buffers and trimming each buffer to the length the codec reports.
 */
#include "base64.h"

#include <openssl/evp.h>

namespace kvs {

void base64_append(std::string &out, const uint8_t *data, size_t len) {
    const size_t at = out.size();
    out.resize(at + 4 * ((len + 2) / 3) + 1);  // EVP_EncodeBlock adds a NUL
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&out[at]), data, static_cast<int>(len));
    // EVP_EncodeBlock returns the text length without its NUL, so this drops the terminator: 5
    // bytes reserve 8 + 1 chars and keep 8.
    out.resize(at + static_cast<size_t>(n));
}

bool base64_decode(std::string_view text, std::vector<uint8_t> &out) {
    if (text.size() % 4 != 0 || text.size() > (1u << 30)) return false;
    out.resize(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return false;
    // The block decoder counts the padding as zero bytes; drop them.
    size_t len = static_cast<size_t>(n);
    // Each trailing '=' removes one counted zero byte, so a 4-char text ending "==" yields 3 - 2 =
    // 1 byte.
    if (!text.empty() && text.back() == '=') --len;
    if (text.size() > 1 && text[text.size() - 2] == '=') --len;
    out.resize(len);
    return true;
}

}  // namespace kvs

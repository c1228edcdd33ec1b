// RFC 4648 Base64 in the two forms the library speaks: the standard alphabet
// with canonical "=" padding (registry files, packets inside JSON requests),
// and the URL-safe alphabet without padding (timestamps, links, messages).
// Both decoders are strict: no white space, no stray bytes, and the unused
// low bits of the last symbol must be zero, so every text has one decoding
// and every byte string one text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

// Appends the encoding of `in` to `out`.
void base64_std_encode(std::string& out, std::string_view in);   // with padding
void base64_url_encode(std::string& out, std::string_view in);   // no padding
// The URL-safe encoding of n bytes written at out, which must have room for
// (n + 2) / 3 * 4 bytes; returns the end of what was written.
char* base64_url_encode_to(char* out, const uint8_t* in, size_t n);
// Standard encoding with padding of n bytes at out, which holds
// (n + 2) / 3 * 4 bytes; the end of what was written.
char* base64_std_encode_to(char* out, const uint8_t* in, size_t n);
// The URL-safe encoding of the low 48 bits of v as 6 big-endian bytes (a
// packet timestamp): 8 characters at out.
void base64_url_encode_48(char* out, uint64_t v);

// Decoded size bound for a text of n characters.
constexpr size_t base64_decoded_max(size_t n) { return n / 4 * 3 + 2; }

// Replace `out` with the decoding; false (out unspecified) on any violation.
bool base64_std_decode(std::string_view in, std::string& out);
bool base64_url_decode(std::string_view in, std::string& out);

// Standard decoding into a buffer of cap >= base64_decoded_max(in.size())
// bytes (false otherwise, or when the text is invalid); *n holds the
// decoded length. A caller that keeps its buffer from call to call decodes
// without sizing a string each time.
bool base64_std_decode_into(std::string_view in, uint8_t* buf, size_t cap, size_t* n);
// URL-safe decoding into a fixed buffer: false when the text is invalid or
// decodes to more than `cap` bytes; otherwise *n holds the decoded length.
bool base64_url_decode_into(std::string_view in, uint8_t* buf, size_t cap, size_t* n);

}  // namespace kv

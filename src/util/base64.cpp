/*
 * Encodes and decodes Base64 in the standard and URL-safe alphabets through two shared routines.
 * encode_to writes whole 3-byte groups and then a 1- or 2-byte tail. decode_symbols turns unpadded
 * symbols back into bytes through a 256-entry table, built at compile time for each alphabet. The
 * string forms size their output to a bound first and shrink it to what was written; the buffer
 * forms check the caller's capacity before any byte is written. Only the standard forms emit and
 * accept padding.
 */
#include "util/base64.h"

#include <array>

namespace kv {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The table starts as all zeros, so the first loop is needed: without it every byte outside the
// alphabet would decode as 'A' (0) instead of -1.
constexpr std::array<int8_t, 256> make_table(const char* alpha) {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto kStdDec = make_table(kStd);
constexpr auto kUrlDec = make_table(kUrl);

// Writes the encoding of n bytes at o; returns the end of what it wrote.
char* encode_to(char* o, const uint8_t* s, size_t n, const char* alpha, bool pad) {
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        *o++ = alpha[(v >> 6) & 63];
        *o++ = alpha[v & 63];
    }
    // One leftover byte yields two symbols and two leftover bytes yield three; padding fills the
    // group up to four.
    size_t rest = n - i;
    if (rest == 1) {
        uint32_t v = uint32_t(s[i]) << 16;
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        if (pad) { *o++ = '='; *o++ = '='; }
    } else if (rest == 2) {
        uint32_t v = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8);
        *o++ = alpha[v >> 18];
        *o++ = alpha[(v >> 12) & 63];
        *o++ = alpha[(v >> 6) & 63];
        if (pad) *o++ = '=';
    }
    return o;
}

void encode(std::string& out, std::string_view in, const char* alpha, bool pad) {
    size_t base = out.size();
    // Room for a padded result; without padding fewer bytes are written and the second resize
    // drops the rest, e.g. 1 input byte reserves 4 and keeps 2.
    out.resize(base + (in.size() + 2) / 3 * 4);
    char* o = encode_to(out.data() + base, reinterpret_cast<const uint8_t*>(in.data()), in.size(), alpha, pad);
    out.resize(static_cast<size_t>(o - out.data()));
}

// Decodes `n` symbols (no padding among them) into buf; the caller has
// checked that n % 4 != 1 and that buf holds the result.
bool decode_symbols(const char* in, size_t n, const std::array<int8_t, 256>& dec, uint8_t* buf,
                    size_t* out_n) {
    size_t o = 0, i = 0;
    for (; i + 4 <= n; i += 4) {
        // A byte outside the alphabet reads as -1, whose shifted bits
        // reach the sign of the group's value.
        const int32_t v = int32_t(dec[uint8_t(in[i])]) << 18 | int32_t(dec[uint8_t(in[i + 1])]) << 12 |
                          int32_t(dec[uint8_t(in[i + 2])]) << 6 | int32_t(dec[uint8_t(in[i + 3])]);
        if (v < 0) return false;
        buf[o++] = uint8_t(v >> 16);
        buf[o++] = uint8_t(v >> 8);
        buf[o++] = uint8_t(v);
    }
    // Two leftover symbols carry 12 bits for one byte and three carry 18 bits for two; the bits
    // that do not fit must be zero, so each byte string has one text. A single leftover symbol
    // holds too few bits for a byte and is refused.
    size_t rest = n - i;
    if (rest == 2) {
        int a = dec[uint8_t(in[i])], b = dec[uint8_t(in[i + 1])];
        if ((a | b) < 0 || (b & 0x0F)) return false;
        buf[o++] = uint8_t((a << 2) | (b >> 4));
    } else if (rest == 3) {
        int a = dec[uint8_t(in[i])], b = dec[uint8_t(in[i + 1])], c = dec[uint8_t(in[i + 2])];
        if ((a | b | c) < 0 || (c & 0x03)) return false;
        buf[o++] = uint8_t((a << 2) | (b >> 4));
        buf[o++] = uint8_t(((b & 0x0F) << 4) | (c >> 2));
    } else if (rest != 0) {
        return false;
    }
    *out_n = o;
    return true;
}

}  // namespace

void base64_std_encode(std::string& out, std::string_view in) { encode(out, in, kStd, true); }
void base64_url_encode(std::string& out, std::string_view in) { encode(out, in, kUrl, false); }

char* base64_url_encode_to(char* out, const uint8_t* in, size_t n) { return encode_to(out, in, n, kUrl, false); }

char* base64_std_encode_to(char* out, const uint8_t* in, size_t n) { return encode_to(out, in, n, kStd, true); }

void base64_url_encode_48(char* out, uint64_t v) {
    // Six bytes are two whole groups: the 48 bits in 6-bit steps from the top.
    for (int i = 0; i < 8; ++i) out[i] = kUrl[(v >> (42 - 6 * i)) & 63];
}

bool base64_std_decode_into(std::string_view in, uint8_t* buf, size_t cap, size_t* n) {
    size_t len = in.size();
    if (len % 4 != 0 || base64_decoded_max(len) > cap) return false;
    // Canonical padding: at most two "=" and only at the very end.
    if (len && in[len - 1] == '=') {
        --len;
        // Example: "QQ==" shrinks to "QQ", both symbols are 16, 16 has no low four bits set, and
        // the byte is 16 << 2 | 16 >> 4 = 65.
        if (len && in[len - 1] == '=') --len;
    }
    if (len % 4 == 1) return false;
    return decode_symbols(in.data(), len, kStdDec, buf, n);
}

bool base64_std_decode(std::string_view in, std::string& out) {
    out.resize(base64_decoded_max(in.size()));
    size_t got = 0;
    if (!base64_std_decode_into(in, reinterpret_cast<uint8_t*>(out.data()), out.size(), &got)) {
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

bool base64_url_decode(std::string_view in, std::string& out) {
    out.clear();
    // Nothing strips "=" here: it is not in the URL alphabet, so a padded text fails in
    // decode_symbols.
    if (in.size() % 4 == 1) return false;
    out.resize(base64_decoded_max(in.size()));
    size_t got = 0;
    if (!decode_symbols(in.data(), in.size(), kUrlDec, reinterpret_cast<uint8_t*>(out.data()), &got)) {
        out.clear();
        return false;
    }
    out.resize(got);
    return true;
}

bool base64_url_decode_into(std::string_view in, uint8_t* buf, size_t cap, size_t* n) {
    size_t len = in.size();
    if (len % 4 == 1) return false;
    // The exact decoded size: four symbols give three bytes and a tail of r symbols gives r - 1,
    // so an 8-symbol timestamp needs exactly 6.
    size_t need = len / 4 * 3 + (len % 4 ? len % 4 - 1 : 0);
    if (need > cap) return false;
    return decode_symbols(in.data(), len, kUrlDec, buf, n);
}

}  // namespace kv

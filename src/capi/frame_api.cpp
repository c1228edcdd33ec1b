// Entry points of the frame: version, reserved calls, commands, checksums,
// header parse, session keys, masking and Base62. None of them allocates.
#include "korvantessel_tamrel.h"

#include "capi/negotiate.h"
#include "wire/base62.h"
#include "wire/commands.h"
#include "wire/crc.h"
#include "wire/header.h"
#include "wire/session_key.h"

#include <cstring>

namespace {

constexpr char kVersion[] = KV_TAMREL_VERSION_TEXT;

template <size_t N>
int32_t fixed_answer(const char (&text)[N], uint8_t* out, size_t out_cap) {
    // N - 1 leaves out the literal's terminating NUL, so only the text itself is negotiated.
    return kv::negotiate(text, N - 1, out, out_cap);
}

}  // namespace

extern "C" {

int32_t kv_tamrel_version(char* out, size_t out_cap) noexcept {
    // The copy includes the NUL and needs room for all of it. The result is 1 or 0, never a
    // length, so this call offers no size query.
    if (out == nullptr || out_cap < sizeof kVersion) return 0;
    std::memcpy(out, kVersion, sizeof kVersion);
    return 1;
}

// Reserved entry points ignore their input and always answer the same fixed JSON error text
// through negotiate.
int32_t kv_handshake_negotiate_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return fixed_answer("{\"ok\":false,\"error\":\"kv_handshake_negotiate_v1_not_implemented\"}", out, out_cap);
}
int32_t kv_node_dispatch_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return fixed_answer("{\"ok\":false,\"error\":\"kv_node_dispatch_json_v1_not_implemented\"}", out, out_cap);
}
int32_t kv_node_ensure_id_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return fixed_answer("{\"ok\":false,\"error\":\"kv_node_ensure_id_json_v1_not_implemented\"}", out, out_cap);
}
int32_t kv_node_transmit_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return fixed_answer("{\"ok\":false,\"error\":\"kv_node_transmit_json_v1_not_implemented\"}", out, out_cap);
}
int32_t kv_transporter_listen_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return fixed_answer("{\"ok\":false,\"error\":\"kv_transporter_listen_v1_not_implemented\"}", out, out_cap);
}
int32_t kv_transporter_send_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return fixed_answer("{\"ok\":false,\"error\":\"kv_transporter_send_v1_not_implemented\"}", out, out_cap);
}
// Always answers the two-byte text {}.
int32_t kv_standardize_json_v1(const uint8_t*, size_t, uint8_t* out, size_t out_cap) noexcept {
    return fixed_answer("{}", out, out_cap);
}

int32_t kv_cmd_is_data(int32_t cmd) noexcept { return kv::cmd_is_data(cmd) ? 1 : 0; }
int32_t kv_cmd_normalize_data(int32_t cmd) noexcept { return static_cast<int32_t>(kv::cmd_normalize(cmd)); }
int32_t kv_cmd_secure_variant(int32_t cmd) noexcept { return static_cast<int32_t>(kv::cmd_secure_variant(cmd)); }

uint32_t kv_crc16_ccitt(const uint8_t* data, size_t len, uint32_t poly, uint32_t init) noexcept {
    // The casts keep only the low 16 bits of poly and init. For example, poly 0x11021 becomes
    // 0x1021 and takes the table path.
    return kv::crc16(data, len, static_cast<uint16_t>(poly), static_cast<uint16_t>(init));
}

// A second exported name of the same function.
uint32_t kv_crc16_ccitt_pub(const uint8_t* data, size_t len, uint32_t poly, uint32_t init) noexcept
    __attribute__((alias("kv_crc16_ccitt")));

uint32_t kv_crc8(const uint8_t* data, size_t len, uint32_t poly, uint32_t init) noexcept {
    // Only the low 8 bits of poly and init are used.
    return kv::crc8(data, len, static_cast<uint8_t>(poly), static_cast<uint8_t>(init));
}

int32_t kv_parse_header_min(const uint8_t* data, size_t len, uint64_t* out, size_t out_cap) noexcept {
    // An out_cap below 9 is refused. On success the parsed HeaderMin is copied byte for byte into
    // out, so the caller reads it in that struct's layout.
    if (out == nullptr || out_cap < 9) return 0;
    kv::HeaderMin h;
    if (!kv::parse_header_min(data, len, h)) return 0;
    std::memcpy(out, &h, sizeof h);
    return 1;
}

void kv_derive_session_key(uint64_t a, uint64_t b, uint8_t* out) noexcept {
    // A null out leaves nothing written and returns at once.
    if (out == nullptr) return;
    kv::derive_session_key(a, b, out);
}

void kv_xor_payload(const uint8_t* in, size_t in_len, const uint8_t* key, size_t key_len,
                    int32_t offset, uint8_t* out) noexcept {
    // All arguments pass straight through; this layer adds no checks.
    kv::xor_payload(in, in_len, key, key_len, offset, out);
}

int32_t kv_b62_encode_i64(int64_t value, char* out, size_t out_cap) noexcept {
    return kv::b62_encode(value, out, out_cap) ? 1 : 0;
}

// ok may be null. When it is given, ok is 0 unless the decode succeeds. The value is returned
// either way, so only ok tells a failure from a decoded value.
int64_t kv_b62_decode_i64(const char* text, int32_t* ok) noexcept {
    bool good = false;
    if (ok) *ok = 0;
    int64_t v = kv::b62_decode(text, good);
    if (ok && good) *ok = 1;
    return v;
}

}  // extern "C"

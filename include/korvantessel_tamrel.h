/*
 * korvantessel_tamrel — C interface of the sensor-reading fusion library.
 *
 * Conventions shared by every entry point
 * ---------------------------------------
 * - The caller owns every buffer it passes. Input bytes are (pointer, size)
 *   pairs, read only during the call and never required to be NUL-terminated.
 *   Output buffers are (pointer, capacity) pairs; the library writes at most
 *   `capacity` bytes and never hands out memory the caller must free.
 * - Size negotiation: byte-producing functions return a signed 32-bit count.
 *     > 0   the result was written to `out` and is that many bytes long;
 *     < 0   `out` was NULL or too small: the result needs -n bytes, nothing
 *           was written; call again with a buffer of at least -n bytes;
 *       0   failure (bad arguments, malformed input, or a result of 2^31
 *           bytes or more).
 *   State-changing functions change their state before they look at `out`:
 *   a negative answer has already taken effect, and calling again re-runs the
 *   operation on the updated state. Offer a large enough buffer up front.
 * - Yes/no functions return 1 or 0. Creators return a non-zero 64-bit handle,
 *   or 0 on failure. Handles are never reused; 0 never names an object.
 * - Binary blobs are big-endian, unpadded, with 32-bit length prefixes, and
 *   must be consumed exactly (trailing bytes make them invalid).
 * - Every function may be called from any thread. No function ever aborts on
 *   bad input; only memory exhaustion ends the process.
 * - Overlapping buffers: an output may overlap any input of the same call, in
 *   whole or in part (out == in included), for every entry point and every
 *   input (kv_xor_payload's key too); the result is the one that separate
 *   buffers would give.
 * - Limits of a receiver (kv_fusion_decompress_json_v1): a packet of at most
 *   1,048,576 bytes (1 MiB) carrying a reading of at most 262,144 sensor
 *   segments. Larger ones are answered {"error":"fusion_receive_apply_failed"}
 *   and change nothing. Within them the cost of a packet grows at most as
 *   n log n with its size n, whatever its shape.
 * - Memory of a context (the JSON calls and the batch): at most 65,536
 *   sources. A call that takes it past that lets the least recently used
 *   quarter of them leave memory when it ends. With a registry_root they
 *   come back from their files on next use; without one the receiver answers
 *   a HEART or DIFF for them with {"error":"fusion_receive_apply_failed"}
 *   until the sender's next FULL, and a sender sends FULL for them again.
 *   A source takes about 550 bytes plus its templates, a template about 200
 *   bytes plus twice its text and 32 bytes per value (plus the value's bytes
 *   beyond 15): a source with one 8-sensor template about 1.45 KB, a full
 *   context of such sources about 95 MB. Fusion-state handles keep every
 *   source until freed.
 * - Working buffers that a call grows beyond 1 MiB are released when the
 *   call ends; no thread keeps a huge buffer for later calls.
 * - Security: the session key and payload masking (kv_derive_session_key,
 *   kv_xor_payload, the "secure" command variants) are an obfuscation that
 *   both ends must speak, NOT encryption and NOT authentication: the key is a
 *   hash of a product (key(2,3) == key(6,1)), the mask a repeating 32-byte
 *   XOR (two packets under one key reveal each other), flipped bits pass, and
 *   the CRCs have no key. For secrecy and integrity carry packets over a
 *   secure transport (TLS or similar).
 */
#ifndef KORVANTESSEL_TAMREL_H
#define KORVANTESSEL_TAMREL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define KV_API __attribute__((visibility("default")))
#else
#define KV_API
#endif

/* C++ callers see every entry point as noexcept: no exception ever crosses
 * the boundary. */
#ifdef __cplusplus
#define KV_NOEXCEPT noexcept
#else
#define KV_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Frame ------------------------------------------------------------ */

/* Writes "korvantessel_tamrel/1.2.0" and a NUL (26 bytes) to out.
 * Returns 1, or 0 (nothing written) when out is NULL or out_cap < 26. */
KV_API int32_t kv_tamrel_version(char *out, size_t out_cap) KV_NOEXCEPT;

/* Reserved entry points. They ignore their input (neither pointer nor size is
 * looked at) and answer a fixed {"ok":false,"error":"<name>_not_implemented"}
 * text under size negotiation; no NUL is written. */
KV_API int32_t kv_handshake_negotiate_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
KV_API int32_t kv_node_dispatch_json_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
KV_API int32_t kv_node_ensure_id_json_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
KV_API int32_t kv_node_transmit_json_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
KV_API int32_t kv_transporter_listen_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
KV_API int32_t kv_transporter_send_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* Ignores its input and writes the two bytes "{}" (size negotiation). */
KV_API int32_t kv_standardize_json_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* ---- Commands, checksums, header ---------------------------------------- */

/* Data commands: FULL 63, HEART 127, DIFF 170; secure variants 64, 128, 171. */
#define KV_CMD_FULL 63
#define KV_CMD_FULL_SECURE 64
#define KV_CMD_HEART 127
#define KV_CMD_HEART_SECURE 128
#define KV_CMD_DIFF 170
#define KV_CMD_DIFF_SECURE 171

/* 1 when cmd is one of the six data commands, else 0. */
KV_API int32_t kv_cmd_is_data(int32_t cmd) KV_NOEXCEPT;
/* Secure data command to its base command; every other value unchanged. */
KV_API int32_t kv_cmd_normalize_data(int32_t cmd) KV_NOEXCEPT;
/* Base data command to its secure variant; every other value unchanged. */
KV_API int32_t kv_cmd_secure_variant(int32_t cmd) KV_NOEXCEPT;

/* CRC-16, most significant bit first, no reflection, no final XOR, with the
 * low 16 bits of poly and init. Packets use poly 0x1021, init 0xFFFF.
 * NULL data or len 0 returns init. kv_crc16_ccitt_pub is the same function. */
KV_API uint32_t kv_crc16_ccitt(const uint8_t *data, size_t len, uint32_t poly, uint32_t init) KV_NOEXCEPT;
KV_API uint32_t kv_crc16_ccitt_pub(const uint8_t *data, size_t len, uint32_t poly, uint32_t init) KV_NOEXCEPT;
/* CRC-8, MSB first, with the low 8 bits of poly and init (packets: 0x07, 0x00). */
KV_API uint32_t kv_crc8(const uint8_t *data, size_t len, uint32_t poly, uint32_t init) KV_NOEXCEPT;

/* Minimal packet-header parse. On success writes nine words to out:
 * cmd, base_cmd, secure, route_count, tid_offset, source_aid, tid,
 * timestamp (48 bit), crc_ok; returns 1. Returns 0 and writes nothing when
 * data is NULL, len < 5, out is NULL, out_cap < 9 words, or the packet is
 * shorter than its route count requires (4 * n + 12 bytes). */
KV_API int32_t kv_parse_header_min(const uint8_t *data, size_t len, uint64_t *out, size_t out_cap) KV_NOEXCEPT;

/* ---- Session keys and masking ------------------------------------------- */

/* out (32 bytes) = SHA-256 of the decimal text of a * b (mod 2^64).
 * Does nothing when out is NULL. */
KV_API void kv_derive_session_key(uint64_t a, uint64_t b, uint8_t *out) KV_NOEXCEPT;
/* out[i] = in[i] ^ k ^ key[(k + i) % key_len] with k = offset & 31.
 * Its own inverse; out may equal in. With a NULL or empty key the input is
 * copied; with NULL in/out or in_len 0 nothing is written. */
KV_API void kv_xor_payload(const uint8_t *in, size_t in_len, const uint8_t *key, size_t key_len,
                           int32_t offset, uint8_t *out) KV_NOEXCEPT;

/* ---- Base62 ---------------------------------------------------------------- */

/* Writes the Base62 text of value ("0"-"9", "a"-"z", "A"-"Z", optional "-")
 * and a NUL. Returns 1, or 0 (nothing written) when it does not fit. */
KV_API int32_t kv_b62_encode_i64(int64_t value, char *out, size_t out_cap) KV_NOEXCEPT;
/* Reads a NUL-terminated Base62 text. *ok (if given) is set to 1 on success
 * and 0 on failure; the result is 0 on failure. Long texts wrap mod 2^64. */
KV_API int64_t kv_b62_decode_i64(const char *text, int32_t *ok) KV_NOEXCEPT;

/* ---- Fusion states (handles from 1000000) --------------------------------- */

/* New empty fusion state; never returns 0. */
KV_API uint64_t kv_fusion_state_create_v1(void) KV_NOEXCEPT;
/* Releases a state; 1 if the handle named one, else 0. Calls already using
 * the state finish normally. */
KV_API int32_t kv_fusion_state_free_v1(uint64_t handle) KV_NOEXCEPT;
/* Encodes one reading. in: aid u32, strategy u8 (0 normal, else full),
 * template (u32 length + bytes), value count u32, values (u32 length + bytes).
 * out receives the frame: cmd u8, tid u32, flags u8 (1 new template,
 * 2 values changed, 4 full body needed), payload length u32, payload.
 * Size negotiation; the state advances even on a negative answer. A buffer of
 * 32794 bytes always suffices. */
KV_API int32_t kv_fusion_state_apply_v1(uint64_t handle, const uint8_t *in, size_t in_len,
                                        uint8_t *out, size_t out_cap) KV_NOEXCEPT;
/* Applies a received HEART or DIFF body and writes the rebuilt reading text.
 * in: aid u32, cmd u8 (127 or 170), tid u32, timestamp text (u32 length +
 * bytes), body (u32 length + bytes). Size negotiation; a DIFF's update stands
 * even on a negative answer. */
KV_API int32_t kv_fusion_state_receive_apply_v1(uint64_t handle, const uint8_t *in, size_t in_len,
                                                uint8_t *out, size_t out_cap) KV_NOEXCEPT;
/* Replaces the memory of one source. in: aid u32, template count u32, then per
 * template: tid u32, template (u32 length + bytes), value count u32, values.
 * Returns 1 when installed, 0 otherwise (state untouched). */
KV_API int32_t kv_fusion_state_seed_v1(uint64_t handle, const uint8_t *in, size_t in_len) KV_NOEXCEPT;

/* ---- Decomposition --------------------------------------------------------- */

/* Splits a raw reading ("[prefix;]node.ts|name>v1:v2|...") into the blob:
 * T u32, L u32, N u32, timestamp text, template, N x (u32 length + value).
 * Size negotiation; 0 for NULL/empty/invalid UTF-8/unstructured input. */
KV_API int32_t kv_auto_decompose_input(const uint8_t *raw, size_t raw_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* ---- Fact compressors (handles from 1) ------------------------------------- */

/* Creates a compressor from its configuration: precision u32 (0-18),
 * seconds_to_ms u8, unit pair count u32, unit pairs (two u32-prefixed UTF-8
 * strings each), status pair count u32, status pairs. Returns the handle or 0.
 * Refused (0): a unit code holding "|", "@", ";" or byte 0x01, a status code
 * holding any of those, "." or "{TS}" (the fact text is not escaped). */
KV_API uint64_t kv_compressor_create_v1(const uint8_t *config, size_t config_len) KV_NOEXCEPT;
/* Releases a compressor; 1 if the handle named one, else 0. */
KV_API int32_t kv_compressor_free_v1(uint64_t handle) KV_NOEXCEPT;
/* Compresses one binary fact record into the compact fact text (no NUL).
 * Size negotiation; 0 for an unknown handle, a malformed record, or a fact
 * the text cannot carry unchanged: "|", "@", ";" or byte 0x01 in any text
 * field, "." or "{TS}" in the device id or status, "." in a sensor status,
 * ">" in a sensor id or one starting with "#" or "&"; a sensor value that is
 * not finite or whose scaled form (value x 10^precision) reaches 2^63 in
 * magnitude; a timestamp (in ms, after seconds_to_ms) that is negative, not
 * finite or at least 2^48. */
KV_API int32_t kv_compress_fact_v1(uint64_t handle, const uint8_t *fact, size_t fact_len,
                                   uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* ---- JSON service layer ------------------------------------------------------ */

/* Registry files (registry_root) are written whole through a temporary
 * ".<aid>.json.tmp" beside them. When a save fails (a full disk, say), the
 * source's file is removed rather than left holding older values, so a later
 * load starts the source fresh and the sender's next packet is FULL. A
 * temporary that a killed writer left is taken over by the next save of its
 * source and removed when the source is next loaded.
 *
 * JSON request {"ctx_id", "raw_input", "strategy", "src_aid", "registry_root"}
 * (or the same fields as an array) to one wire packet. Answers the fixed texts
 * {"error":"invalid_json"} and {"error":"auto_decompose_failed"} for bad
 * requests. Size negotiation; the context state advances even on a negative
 * answer. A FULL packet is 16 bytes longer than raw_input. */
KV_API int32_t kv_fusion_run_json_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
/* Identical to kv_fusion_run_json_v1. */
KV_API int32_t kv_fusion_relay_json_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;
/* JSON request {"ctx_id", "packet_b64", "registry_root"} to the rendered JSON
 * object of the packet's reading with "__packet_meta__", or a fixed
 * {"error":"..."} text. Size negotiation; FULL and DIFF packets update the
 * context state even on a negative answer. */
KV_API int32_t kv_fusion_decompress_json_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

/* ---- Batch pipeline ------------------------------------------------------------ */

/* Binary batch: compressor handle u64, ctx_id u64, item count N u32, registry
 * root (u32 length + UTF-8), then N items: aid u32, strategy u8, fact record
 * (u32 length + bytes). Result: N u32, then per item a u32 length and that
 * many packet bytes (0 = no packet). Size negotiation; the context state
 * advances even on a negative answer. */
KV_API int32_t kv_pipeline_batch_v1(const uint8_t *in, size_t in_len, uint8_t *out, size_t out_cap) KV_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* KORVANTESSEL_TAMREL_H */

/*
 * Reads and writes the link layer's byte formats: the envelope (version byte, 4-byte big-endian
 * sequence, then the packet) and the resync and resend requests, which share one header of a
 * version byte and a 4-byte count. Each reader checks for no bytes, then the version byte, then
 * the length, and returns the first error it finds. The writers check nothing: the caller sizes
 * out with kEnvelopeOverhead + len, resync_size or resend_size.
 */
#include "link/envelope.h"

#include "util/bytes.h"

namespace kv {

LinkFormatError read_envelope(const uint8_t* data, size_t len, EnvelopeView& out) {
    if (data == nullptr || len == 0) return LinkFormatError::kEmpty;
    if (data[0] != kLinkVersion) return LinkFormatError::kVersion;
    // An envelope without a packet carries nothing a receiver could apply.
    if (len <= kEnvelopeOverhead) return LinkFormatError::kTruncated;
    out.sequence = load_u32be(data + 1);
    // The packet is not copied: the view points into data and is only usable while data stays
    // alive.
    out.packet = data + kEnvelopeOverhead;
    out.packet_len = len - kEnvelopeOverhead;
    return LinkFormatError::kNone;
}

void write_envelope(uint32_t sequence, const uint8_t* packet, size_t len, uint8_t* out) {
    out[0] = kLinkVersion;
    store_u32be(out + 1, sequence);
    for (size_t i = 0; i < len; ++i) out[kEnvelopeOverhead + i] = packet[i];
}

namespace {

// The header both requests share: version, then a count whose entries of
// entry_size bytes must fill the rest exactly.
LinkFormatError read_request_header(const uint8_t* data, size_t len, uint8_t version, size_t entry_size,
                                    uint32_t& count) {
    // The empty check comes first, so data[0] is never read from a null or zero-length buffer.
    if (data == nullptr || len == 0) return LinkFormatError::kEmpty;
    if (data[0] != version) return LinkFormatError::kVersion;
    if (len < kResyncHeader) return LinkFormatError::kTruncated;
    const uint32_t n = load_u32be(data + 1);
    // Compared in 64 bits: a count near 2^32 must not wrap the expected size.
    if (static_cast<uint64_t>(len) != kResyncHeader + static_cast<uint64_t>(entry_size) * n)
        return LinkFormatError::kLengthMismatch;
    count = n;
    return LinkFormatError::kNone;
}

}  // namespace

LinkFormatError read_resync(const uint8_t* data, size_t len, std::span<uint32_t> ids, uint32_t& count) {
    uint32_t n = 0;
    const LinkFormatError e = read_request_header(data, len, kLinkVersion, 4, n);
    if (e != LinkFormatError::kNone) return e;
    count = n;
    // Spans that are too small still return kNone with count set, so a first call with empty spans
    // learns the size and a second call fills them.
    if (ids.size() >= n)
        for (uint32_t i = 0; i < n; ++i) ids[i] = load_u32be(data + kResyncHeader + 4 * static_cast<size_t>(i));
    return LinkFormatError::kNone;
}

size_t resync_size(size_t count) { return kResyncHeader + 4 * count; }

// The count written is ids.size(), so resync_size(ids.size()) bytes are needed at out.
void write_resync(std::span<const uint32_t> ids, uint8_t* out) {
    out[0] = kLinkVersion;
    store_u32be(out + 1, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) store_u32be(out + kResyncHeader + 4 * i, ids[i]);
}

LinkFormatError read_resend(const uint8_t* data, size_t len, std::span<uint32_t> ids, std::span<uint32_t> froms,
                            uint32_t& count) {
    uint32_t n = 0;
    const LinkFormatError e = read_request_header(data, len, kResendVersion, kResendEntry, n);
    if (e != LinkFormatError::kNone) return e;
    count = n;
    if (ids.size() >= n && froms.size() >= n)
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* entry = data + kResyncHeader + kResendEntry * static_cast<size_t>(i);
            ids[i] = load_u32be(entry);
            froms[i] = load_u32be(entry + 4);
        }
    return LinkFormatError::kNone;
}

size_t resend_size(size_t count) { return kResyncHeader + kResendEntry * count; }

// froms is indexed like ids, so it needs at least ids.size() entries.
void write_resend(std::span<const uint32_t> ids, std::span<const uint32_t> froms, uint8_t* out) {
    // With this version byte, read_resync refuses a resend request with kVersion instead of
    // misreading its pairs as ids.
    out[0] = kResendVersion;
    store_u32be(out + 1, static_cast<uint32_t>(ids.size()));
    for (size_t i = 0; i < ids.size(); ++i) {
        store_u32be(out + kResyncHeader + kResendEntry * i, ids[i]);
        store_u32be(out + kResyncHeader + kResendEntry * i + 4, froms[i]);
    }
}

}  // namespace kv

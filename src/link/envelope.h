// The link layer's byte formats: the envelope that numbers a source's
// packets (version byte, 4-byte big-endian sequence, the packet unchanged)
// and the requests a receiver sends back: a resync request (version byte 1,
// 4-byte count, that many 4-byte source ids: send a FULL packet) and a
// resend request (version byte 2, 4-byte count, that many pairs of 4-byte
// source id and 4-byte sequence: send your envelopes again from that
// sequence on). The resend request has its own version byte so that a
// source that only knows FULL requests refuses it rather than misreading
// it; the receiver then falls back to a FULL request. The packet format
// itself has no room for a sequence number, so the numbering lives around
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/layout.h"  // kLinkVersion, kEnvelopeOverhead, kResyncHeader

namespace kv {

// The resend request (version 2) asks a source for its envelopes again from
// a sequence on: a count, then per source its id and that sequence.
inline constexpr uint8_t kResendVersion = KVX_LINK_RESEND_VERSION;
inline constexpr size_t kResendEntry = 8;

// Why an envelope or resync request could not be read. The values are the
// negative results of the extension calls, so they are fixed.
enum class LinkFormatError : int32_t {
    kNone = 0,
    kEmpty = -1,           // no bytes at all
    kVersion = -2,         // first byte is not the version this code reads
    kTruncated = -3,       // shorter than its header (plus one packet byte)
    kLengthMismatch = -4,  // a request's count disagrees with its size
};

struct EnvelopeView {
    uint32_t sequence = 0;
    const uint8_t* packet = nullptr;
    size_t packet_len = 0;
};

LinkFormatError read_envelope(const uint8_t* data, size_t len, EnvelopeView& out);
// Writes the envelope into out (kEnvelopeOverhead + len bytes).
void write_envelope(uint32_t sequence, const uint8_t* packet, size_t len, uint8_t* out);

// On success count holds the number of ids; they are copied into ids when
// it has room for all of them (ids may be empty to ask for the count).
LinkFormatError read_resync(const uint8_t* data, size_t len, std::span<uint32_t> ids, uint32_t& count);
size_t resync_size(size_t count);
void write_resync(std::span<const uint32_t> ids, uint8_t* out);

// A resend request: ids[i] asks for its envelopes from froms[i] on. Read as
// read_resync (both spans need room for all entries to get them).
LinkFormatError read_resend(const uint8_t* data, size_t len, std::span<uint32_t> ids, std::span<uint32_t> froms,
                            uint32_t& count);
size_t resend_size(size_t count);
void write_resend(std::span<const uint32_t> ids, std::span<const uint32_t> froms, uint8_t* out);

}  // namespace kv

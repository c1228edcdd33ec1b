// The link layer's byte formats: the envelope that numbers a source's
// packets (version byte, 4-byte big-endian sequence, the packet unchanged)
// and the resync request a receiver sends back (version byte, 4-byte count,
// that many 4-byte source ids). The packet format itself has no room for a
// sequence number, so the numbering lives around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/layout.h"  // kLinkVersion, kEnvelopeOverhead, kResyncHeader

namespace kv {

// Why an envelope or resync request could not be read. The values are the
// negative results of the extension calls, so they are fixed.
enum class LinkFormatError : int32_t {
    kNone = 0,
    kEmpty = -1,           // no bytes at all
    kVersion = -2,         // first byte is not the version this code reads
    kTruncated = -3,       // shorter than its header (plus one packet byte)
    kLengthMismatch = -4,  // a resync request's count disagrees with its size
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

}  // namespace kv

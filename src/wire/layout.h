// The byte layouts of the library's formats under the names the library's
// code uses. Every offset, size and code is defined once, in the public
// extension header (its "Byte layouts and size bounds" block), because hosts
// and the Python package read the same numbers from there; these are only
// the C++ spellings of the ones used all over.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvantessel_tamrel_ext.h"

namespace kv {

inline constexpr size_t kPacketOverhead = KVX_PACKET_OVERHEAD;  // header, route of one, CRC-8, CRC-16
inline constexpr size_t kTimestampBytes = KVX_PACKET_TIMESTAMP_BYTES;
// A whole packet, header and checksums included (so a Base64 text of at most
// 4/3 of it).
inline constexpr size_t kMaxPacketBytes = KVX_PACKET_MAX_BYTES;

inline constexpr uint8_t kLinkVersion = KVX_LINK_VERSION;
inline constexpr size_t kEnvelopeOverhead = KVX_LINK_ENVELOPE_OVERHEAD;
inline constexpr size_t kResyncHeader = KVX_LINK_RESYNC_HEAD_BYTES;

}  // namespace kv

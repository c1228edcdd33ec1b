// CRC-32C (Castagnoli, reflected, polynomial 0x82F63B78): the check of each
// journal record. Chosen over the packets' CRC-16 because a journal record
// can be megabytes long, where 16 bits miss too many damaged records.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Continues `crc` (0 to start) over n bytes.
uint32_t crc32c(uint32_t crc, const void* data, size_t n);

}  // namespace kv

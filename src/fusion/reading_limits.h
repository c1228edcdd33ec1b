// What one reading and its packet may hold, on both ends. A receiver takes
// packets from peers it does not control, so these bound the work and memory
// of one packet; a sender applies the same bounds, so it never builds a
// packet its own receiver refuses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/layout.h"  // kMaxPacketBytes

namespace kv {

// Sensor segments of one reading (two values each). The host may set the
// limit anywhere from 1 to the ceiling; the default is what a real fleet
// needs with room to spare, and low enough that the costliest packet shape
// within it stays near the cost of a plain packet of the same size.
inline constexpr size_t kReadingSensorsCeiling = size_t(1) << 18;
inline constexpr size_t kDefaultReadingSensors = 4096;

// The limit in force (process-wide; any thread may read or set it).
size_t reading_sensor_limit() noexcept;
// False, changing nothing, for 0 or a value past the ceiling.
bool set_reading_sensor_limit(size_t sensors) noexcept;

}  // namespace kv

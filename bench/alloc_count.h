// Counts heap allocations made through operator new (the benchmark programs
// replace the global operator new with a counting one), so a measurement
// can report allocations per item next to its time.
#pragma once

#include <cstdint>

namespace kvbench {

uint64_t allocations();

}  // namespace kvbench

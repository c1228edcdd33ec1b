/*
 * Keeps the process-wide sensor limit in one atomic with relaxed loads and stores, so any thread
 * may read or change it; out-of-range values leave it unchanged.
 */
#include "fusion/reading_limits.h"

#include <atomic>

namespace kv {
namespace {

std::atomic<size_t> g_sensor_limit{kDefaultReadingSensors};

}  // namespace

size_t reading_sensor_limit() noexcept { return g_sensor_limit.load(std::memory_order_relaxed); }

bool set_reading_sensor_limit(size_t sensors) noexcept {
    if (sensors == 0 || sensors > kReadingSensorsCeiling) return false;
    g_sensor_limit.store(sensors, std::memory_order_relaxed);
    return true;
}

}  // namespace kv

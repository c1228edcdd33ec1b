// Extension entry points: what the registry met on the calling thread, and
// the reading limit both ends apply.
#include "korvantessel_tamrel_ext.h"

#include <string>

#include "capi/negotiate.h"
#include "context/registry_report.h"
#include "fusion/reading_limits.h"
#include "util/workspace.h"

namespace {

struct FailureText {
    std::string text;
    void keep_small() { kv::keep_small(text); }
};

}  // namespace

extern "C" {

uint64_t kvx_registry_failure_count(void) noexcept { return kv::last_registry_failure().count; }

int32_t kvx_registry_last_failure(uint8_t* out, size_t out_cap) noexcept {
    const kv::RegistryFailure& f = kv::last_registry_failure();
    if (f.count == 0) return 0;
    kv::CallScope call;
    std::string& text = kv::thread_work<FailureText>().text;
    text.clear();
    kv::registry_failure_json(f, text);
    return kv::negotiate(text, out, out_cap);
}

uint32_t kvx_reading_sensor_limit(void) noexcept { return static_cast<uint32_t>(kv::reading_sensor_limit()); }

int32_t kvx_set_reading_sensor_limit(uint32_t sensors) noexcept {
    return kv::set_reading_sensor_limit(sensors) ? 1 : 0;
}

}  // extern "C"

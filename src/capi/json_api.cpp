// Entry points of the JSON calls.
#include "korvantessel_tamrel.h"

#include "capi/json_calls.h"
#include "capi/negotiate.h"
#include "util/bytes.h"
#include "util/workspace.h"

namespace kv {
namespace {

// An empty answer gives 0, as a refused request does. Otherwise the bytes go through negotiate,
// which returns their length when copied or the negated length when out is null or short.
int32_t answered(const JsonAnswer& answer, uint8_t* out, size_t out_cap) {
    return answer ? negotiate(*answer, out, out_cap) : 0;
}

}  // namespace

int32_t fusion_run_json(ContextCache& cache, std::string_view request, uint8_t* out, size_t out_cap) {
    // The scope lives until negotiate returns, so what it governs covers the copy into out as well
    // as the call itself.
    CallScope call;
    return answered(run_json(cache, request), out, out_cap);
}

int32_t fusion_decompress_json(ContextCache& cache, std::string_view request, uint8_t* out, size_t out_cap) {
    CallScope call;
    return answered(decompress_json(cache, request), out, out_cap);
}

}  // namespace kv

extern "C" {

int32_t kv_fusion_run_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    // A null or empty request returns 0 before the process-wide cache is touched. A null out is
    // not refused here, because negotiate answers it with the needed length.
    if (in == nullptr || in_len == 0) return 0;
    return kv::fusion_run_json(kv::context_cache(), kv::as_view(in, in_len), out, out_cap);
}

// A second name for the same call.
int32_t kv_fusion_relay_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    // Forwards unchanged, so both names share the input check and the size negotiation.
    return kv_fusion_run_json_v1(in, in_len, out, out_cap);
}

int32_t kv_fusion_decompress_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    if (in == nullptr || in_len == 0) return 0;
    return kv::fusion_decompress_json(kv::context_cache(), kv::as_view(in, in_len), out, out_cap);
}

}  // extern "C"

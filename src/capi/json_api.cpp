// Entry points of the JSON calls.
#include "korvantessel_tamrel.h"

#include "flows/json_calls.h"
#include "util/bytes.h"
#include "util/workspace.h"

extern "C" {

int32_t kv_fusion_run_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    if (in == nullptr || in_len == 0) return 0;
    kv::CallScope call;
    return kv::fusion_run_json(kv::context_cache(), kv::as_view(in, in_len), out, out_cap);
}

// A second name for the same call.
int32_t kv_fusion_relay_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    return kv_fusion_run_json_v1(in, in_len, out, out_cap);
}

int32_t kv_fusion_decompress_json_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    if (in == nullptr || in_len == 0) return 0;
    kv::CallScope call;
    return kv::fusion_decompress_json(kv::context_cache(), kv::as_view(in, in_len), out, out_cap);
}

}

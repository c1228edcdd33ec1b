// Entry points of the JSON service layer (not built yet).
#include "korvantessel_tamrel.h"

extern "C" {
int32_t kv_fusion_run_json_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t kv_fusion_relay_json_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t kv_fusion_decompress_json_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
}

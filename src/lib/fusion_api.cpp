// Entry points of the fusion engine (not built yet).
#include "korvantessel_tamrel.h"

extern "C" {
uint64_t kv_fusion_state_create_v1(void) noexcept { return 0; }
int32_t kv_fusion_state_free_v1(uint64_t) noexcept { return 0; }
int32_t kv_fusion_state_apply_v1(uint64_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t kv_fusion_state_receive_apply_v1(uint64_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
int32_t kv_fusion_state_seed_v1(uint64_t, const uint8_t*, size_t) noexcept { return 0; }
}

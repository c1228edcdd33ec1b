// Entry points of the fact compressor (not built yet).
#include "korvantessel_tamrel.h"

extern "C" {
uint64_t kv_compressor_create_v1(const uint8_t*, size_t) noexcept { return 0; }
int32_t kv_compressor_free_v1(uint64_t) noexcept { return 0; }
int32_t kv_compress_fact_v1(uint64_t, const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
}

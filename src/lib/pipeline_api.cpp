// Entry point of the batch pipeline (not built yet).
#include "korvantessel_tamrel.h"

extern "C" {
int32_t kv_pipeline_batch_v1(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
}

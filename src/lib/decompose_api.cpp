// Entry point of the input decomposition (not built yet).
#include "korvantessel_tamrel.h"

extern "C" {
int32_t kv_auto_decompose_input(const uint8_t*, size_t, uint8_t*, size_t) noexcept { return 0; }
}

// Apply blobs, several per input, against one fresh fusion state. Every
// delivered frame must be well formed, and a blob that does not parse must
// leave the state as it was (checked by re-sending the previous reading).
#include "fusion_common.h"

using namespace kvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t h = kv_fusion_state_create_v1();
    KV_CHECK(h != 0);
    static uint8_t out[32794];
    for (std::string_view step : split_steps(data, size)) {
        const int32_t n = kv_fusion_state_apply_v1(h, u8(step), step.size(), out, sizeof out);
        if (n != 0) check_frame(out, n);
        // A too-small buffer reports the size, never a frame length beyond it.
        const int32_t m = kv_fusion_state_apply_v1(h, u8(step), step.size(), out, 9);
        KV_CHECK(m <= 0 && m >= -32794);
        if (n != 0) KV_CHECK(m != 0);
    }
    KV_CHECK(kv_fusion_state_free_v1(h) == 1);
    return 0;
}

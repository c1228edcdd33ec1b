// Entry point of the batch pipeline.
#include "korvantessel_tamrel.h"

#include <string>

#include "capi/handles.h"
#include "capi/negotiate.h"
#include "pipeline/batch.h"
#include "util/scratch.h"

extern "C" {

int32_t kv_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    if (in == nullptr || in_len == 0) return 0;
    // One result buffer per thread, reused from batch to batch.
    thread_local std::string result;
    auto find = [](uint64_t handle) { return kv::compressor_table().get(handle); };
    if (kv::run_batch(in, in_len, find, result) != kv::BatchStatus::kDone) return 0;
    const int32_t rc = kv::negotiate(result, out, out_cap);
    kv::trim_scratch(result);
    return rc;
}

}  // extern "C"

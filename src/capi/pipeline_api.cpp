// Entry point of the batch pipeline.
#include "korvantessel_tamrel.h"

#include <string>

#include "capi/handles.h"
#include "capi/negotiate.h"
#include "pipeline/batch.h"
#include "util/workspace.h"

namespace {

// The result blob, reused from batch to batch.
struct Result {
    std::string bytes;
    void keep_small() { kv::keep_small(bytes); }
};

}  // namespace

extern "C" {

int32_t kv_pipeline_batch_v1(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_cap) noexcept {
    if (in == nullptr || in_len == 0) return 0;
    kv::CallScope call;
    std::string& result = kv::thread_work<Result>().bytes;
    auto find = [](uint64_t handle) { return kv::compressor_table().get(handle); };
    if (kv::run_batch(in, in_len, find, result) != kv::BatchStatus::kDone) return 0;
    return kv::negotiate(result, out, out_cap);
}

}  // extern "C"

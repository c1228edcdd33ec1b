// Entry points of the fact compressor.
#include "korvantessel_tamrel.h"

#include <string>

#include "capi/handles.h"
#include "capi/negotiate.h"
#include "compress/compressor.h"
#include "util/workspace.h"

namespace {

// The compressed text, reused from call to call.
struct Text {
    std::string bytes;
    void keep_small() { kv::keep_small(bytes); }
};

}  // namespace

extern "C" {

uint64_t kv_compressor_create_v1(const uint8_t* config, size_t config_len) noexcept {
    auto c = kv::compressor_from_config(config, config_len);
    if (!c) return 0;
    return kv::compressor_table().insert(std::move(c));
}

int32_t kv_compressor_free_v1(uint64_t handle) noexcept {
    return kv::compressor_table().release(handle) ? 1 : 0;
}

int32_t kv_compress_fact_v1(uint64_t handle, const uint8_t* fact, size_t fact_len, uint8_t* out,
                            size_t out_cap) noexcept {
    if (handle == 0 || fact == nullptr || fact_len == 0) return 0;
    // Our own reference keeps the compressor alive should the handle be freed
    // while we work; the table lock is not held meanwhile.
    const std::shared_ptr<kv::FactCompressor> c = kv::compressor_table().get(handle);
    if (!c) return 0;
    kv::CallScope call;
    std::string& text = kv::thread_work<Text>().bytes;
    return kv::compress_fact(*c, fact, fact_len, text) ? kv::negotiate(text, out, out_cap) : 0;
}

}

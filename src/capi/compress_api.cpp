// Entry points of the fact compressor.
#include "capi/handles.h"
#include "korvantessel_tamrel.h"

#include <string>

#include "capi/negotiate.h"
#include "compress/compressor.h"
#include "util/scratch.h"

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
    thread_local std::string text;
    int32_t result = 0;
    if (kv::compress_fact(*c, fact, fact_len, text)) result = kv::negotiate(text, out, out_cap);
    kv::trim_scratch(text);
    return result;
}

}

// Compressor creation from arbitrary configuration blobs. A created handle
// must compress a fixed fact (whose values fit even precision 18, and whose
// texts no accepted code can turn into a separator) and free exactly once.
#include <string>
#include <tuple>

#include "compress/compressor.h"
#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "util/bytes.h"

using kvfuzz::u8;

namespace {
std::string fixed_fact() {
    std::string b;
    kv::put_lp(b, "dev1");
    kv::put_lp(b, "OK");
    kv::put_f64(b, 1700000000.0);
    kv::put_u32(b, 2);
    for (auto [id, st, v, unit] : {std::tuple{"t1", "ok", 2.5, "Cel"}, std::tuple{"p1", "ERR", -0.25, "1500kPa"}}) {
        kv::put_lp(b, id);
        kv::put_lp(b, st);
        kv::put_f64(b, v);
        kv::put_lp(b, unit);
    }
    for (int i = 0; i < 3; ++i) kv::put_u32(b, 0xFFFFFFFFu);
    return b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string fact = fixed_fact();
    const uint64_t h = kv_compressor_create_v1(data, size);
    KV_CHECK((h != 0) == (kv::compressor_from_config(data, size) != nullptr));
    if (h == 0) return 0;
    char out[512];
    const int32_t n = kv_compress_fact_v1(h, u8(fact), fact.size(), reinterpret_cast<uint8_t*>(out), sizeof out);
    KV_CHECK(n > 0);
    KV_CHECK(kv_compressor_free_v1(h) == 1);
    KV_CHECK(kv_compressor_free_v1(h) == 0);
    KV_CHECK(kv_compress_fact_v1(h, u8(fact), fact.size(), reinterpret_cast<uint8_t*>(out), sizeof out) == 0);
    return 0;
}

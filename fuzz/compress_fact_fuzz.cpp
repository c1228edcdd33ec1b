// Fact compression of arbitrary records. The first byte picks one of a few
// compressors (precision, seconds flag, code tables); the rest is the record.
// Negotiation must give the same length twice.
#include <string>
#include <utility>

#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "util/bytes.h"

namespace {

std::string config(uint32_t precision, uint8_t secs, bool codes) {
    std::string b;
    kv::put_u32(b, precision);
    kv::put_u8(b, secs);
    if (codes) {
        kv::put_u32(b, 3);
        for (auto [k, v] : {std::pair{"cel", "C"}, std::pair{"KPA", "P"}, std::pair{"w", "W"}}) {
            kv::put_lp(b, k);
            kv::put_lp(b, v);
        }
        kv::put_u32(b, 2);
        for (auto [k, v] : {std::pair{"ok", "U"}, std::pair{"err", "E>:"}}) {
            kv::put_lp(b, k);
            kv::put_lp(b, v);
        }
    } else {
        kv::put_u32(b, 0);
        kv::put_u32(b, 0);
    }
    return b;
}

uint64_t make(uint32_t precision, uint8_t secs, bool codes) {
    std::string c = config(precision, secs, codes);
    return kv_compressor_create_v1(kvfuzz::u8(c), c.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const uint64_t handles[4] = {make(2, 1, true), make(0, 0, false), make(18, 1, true), make(4, 0, true)};
    if (size < 1) return 0;
    const uint64_t h = handles[data[0] & 3];
    const int32_t need = kv_compress_fact_v1(h, data + 1, size - 1, nullptr, 0);
    KV_CHECK(need <= 0);
    if (need == 0) return 0;
    std::string a(size_t(-need), '\0');
    KV_CHECK(kv_compress_fact_v1(h, data + 1, size - 1, reinterpret_cast<uint8_t*>(a.data()), a.size()) == -need);
    return 0;
}

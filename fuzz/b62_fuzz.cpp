// Base62 decoding of arbitrary NUL-terminated text. A text that decodes must
// come back from the encoder as the canonical spelling of the same value, and
// that spelling must decode to the value again.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "korvantessel_tamrel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);  // adds the NUL
    int32_t ok = -1;
    const int64_t v = kv_b62_decode_i64(text.c_str(), &ok);
    KV_CHECK(ok == 0 || ok == 1);
    if (!ok) {
        KV_CHECK(v == 0);
        return 0;
    }
    char buf[16];
    KV_CHECK(kv_b62_encode_i64(v, buf, sizeof buf) == 1);
    int32_t ok2 = 0;
    KV_CHECK(kv_b62_decode_i64(buf, &ok2) == v && ok2 == 1);
    KV_CHECK(kv_b62_decode_i64(text.c_str(), nullptr) == v);
    // Too small a buffer fails without writing past its end.
    const size_t need = std::string(buf).size() + 1;
    char small[16];
    std::memset(small, 'x', sizeof small);
    KV_CHECK(kv_b62_encode_i64(v, small, need - 1) == 0);
    KV_CHECK(small[0] == 'x');
    return 0;
}

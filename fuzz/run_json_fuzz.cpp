// The JSON fusion run on arbitrary request bytes, on a context cache of its
// own. An answer is either one of the two fixed error texts or a packet that
// the header parse accepts with a good CRC and a route of one.
#include <cstring>
#include <string>

#include "capi/json_calls.h"
#include "context/context_cache.h"
#include "flows/requests.h"
#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "sandbox.h"

using namespace kvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sandbox();
    const std::string_view req(reinterpret_cast<const char*>(data), size);
    {
        kv::FusionRunReq r;
        if (kv::read_fusion_run_req(req, r) && r.registry_root && !safe_root(*r.registry_root)) return 0;
    }
    kv::ContextCache cache;
    static uint8_t out[1 << 17];
    for (int round = 0; round < 2; ++round) {  // the second call meets the advanced state
        const int32_t n = kv::fusion_run_json(cache, req, out, sizeof out);
        if (n <= 0) {
            KV_CHECK(n == 0 || size_t(-n) > sizeof out);
            continue;
        }
        const std::string_view ans(reinterpret_cast<const char*>(out), size_t(n));
        if (ans == R"({"error":"invalid_json"})" || ans == R"({"error":"auto_decompose_failed"})") continue;
        uint64_t h[9];
        KV_CHECK(kv_parse_header_min(out, size_t(n), h, 9) == 1);
        KV_CHECK(h[3] == 1 && h[8] == 1 && (h[0] == 63 || h[0] == 127 || h[0] == 170));
    }
    clear_sandbox();
    return 0;
}

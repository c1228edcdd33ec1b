// The JSON decompression on arbitrary request bytes, on a context cache of
// its own. Every answer is one of the fixed error texts or a JSON object
// whose first member is the packet meta object.
#include <string>

#include "capi/json_calls.h"
#include "context/context_cache.h"
#include "flows/requests.h"
#include "fuzz_util.h"
#include "sandbox.h"

using namespace kvfuzz;

namespace {
bool fixed_error(std::string_view a) {
    for (std::string_view e : {R"({"error":"invalid_json"})", R"({"error":"invalid_packet_b64"})",
                               R"({"error":"Packet too short"})", R"({"error":"Incomplete Binary Header"})",
                               R"({"error":"unknown_command"})", R"({"error":"fusion_receive_apply_failed"})"})
        if (a == e) return true;
    return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sandbox();
    const std::string_view req(reinterpret_cast<const char*>(data), size);
    {
        kv::FusionDecompressReq r;
        if (kv::read_fusion_decompress_req(req, r) && r.registry_root && !safe_root(*r.registry_root)) return 0;
    }
    kv::ContextCache cache;
    const int32_t need = kv::fusion_decompress_json(cache, req, nullptr, 0);
    KV_CHECK(need <= 0);
    if (need < 0) {
        std::string out(size_t(-need), '\0');
        const int32_t n = kv::fusion_decompress_json(cache, req, reinterpret_cast<uint8_t*>(out.data()), out.size());
        KV_CHECK(n > 0);
        out.resize(size_t(n));
        KV_CHECK(fixed_error(out) || out.rfind(R"({"__packet_meta__":{"base_cmd":)", 0) == 0);
        KV_CHECK(out.back() == '}');
    }
    clear_sandbox();
    return 0;
}

// Well-formed decompression requests around arbitrary packet bytes. Each step
// is one packet: its first byte says whether to repair the CRC-16 (bit 0, so
// the bytes reach the decoder), which of two contexts receives it (bit 1) and
// whether the registry is used (bit 2). Steps share one context cache, so
// FULL packets teach templates that later HEART and DIFF packets use.
#include <string>

#include "capi/json_calls.h"
#include "context/context_cache.h"
#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "sandbox.h"
#include "util/base64.h"

using namespace kvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    enter_sandbox();
    kv::ContextCache cache;
    static uint8_t out[1 << 17];
    for (std::string_view step : split_steps(data, size, 16)) {
        if (step.empty()) continue;
        const uint8_t flags = uint8_t(step[0]);
        std::string packet(step.substr(1));
        if ((flags & 1) && packet.size() >= 2) {
            const uint32_t crc = kv_crc16_ccitt(u8(packet), packet.size() - 2, 0x1021, 0xFFFF);
            packet[packet.size() - 2] = char(crc >> 8);
            packet[packet.size() - 1] = char(crc);
        }
        std::string req = "{\"ctx_id\":" + std::to_string(2 + ((flags >> 1) & 1)) + ",\"packet_b64\":\"";
        kv::base64_std_encode(req, packet);
        req += (flags & 4) ? "\",\"registry_root\":\"reg\"}" : "\"}";
        const int32_t n = kv::fusion_decompress_json(cache, req, out, sizeof out);
        KV_CHECK(n > 0 || (n < 0 && size_t(-n) > sizeof out));
        if (n > 0) KV_CHECK(out[0] == '{' && out[n - 1] == '}');
    }
    clear_sandbox();
    return 0;
}

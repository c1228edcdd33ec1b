// Receiver answers to HEART and DIFF packets against the answers of the
// rebuilt reading. The first step is the reading a FULL packet teaches
// (any bytes); each later step is one packet of that source and template:
// its first byte picks HEART (odd) or DIFF (even), the rest is the DIFF's
// body. The library answers from its answer skeleton where it can; the
// reference decodes with the plain decoder and renders the reading text.
#include <string>

#include "capi/json_calls.h"
#include "context/context_cache.h"
#include "decompose/decompose.h"
#include "flows/reading_answer.h"
#include "flows/render.h"
#include "fusion/decoder.h"
#include "fusion/reading_limits.h"
#include "fuzz_util.h"
#include "util/base64.h"
#include "util/utf8.h"
#include "wire/commands.h"
#include "wire/header.h"
#include "wire/packet_writer.h"

using namespace kvfuzz;

namespace {

std::string reference(kv::FusionState& ref, const std::string& pkt, uint8_t cmd, const std::string& ts,
                      std::string_view body) {
    const auto* p = reinterpret_cast<const uint8_t*>(pkt.data());
    kv::HeaderMin h;
    KV_CHECK(kv::parse_header_min(p, pkt.size(), h));
    std::string text;
    if (cmd == kv::kFull) {
        if (kv::utf8_valid(body)) text.assign(body);
        std::string tmpl;
        kv::Decomposition d;
        if (kv::decompose(text, tmpl, d)) {
            if (d.values.size() / 2 > kv::reading_sensor_limit()) return R"({"error":"too_many_sensors"})";
            kv::SourceState& src = kv::source_get_or_create(ref, 9);
            kv::template_assign(src, 30, tmpl);
            src.last_vals[30].assign(d.values.begin(), d.values.end());
        }
    } else if (!kv::fusion_decode(ref, 9, cmd, 30, ts, body, text)) {
        return R"({"error":"fusion_receive_apply_failed"})";
    }
    if (!kv::utf8_valid(text)) text.clear();
    std::string_view rest = text;
    if (const size_t semi = rest.find(';'); semi != std::string_view::npos) rest.remove_prefix(semi + 1);
    kv::ReadingAnswer answer;
    if (!kv::render_fact(rest, answer, kv::reading_sensor_limit())) return R"({"error":"too_many_sensors"})";
    std::string meta, out;
    kv::write_packet_meta(meta, h, true);
    out.resize(answer.write(meta, out));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::ContextCache cache;
    kv::FusionState ref;
    static uint8_t out[1 << 17];
    const std::string ts = "AYvP5Wh7";
    uint64_t step_no = 0;
    for (std::string_view step : split_steps(data, size, 24)) {
        const uint8_t cmd = step_no++ == 0 ? kv::kFull : (!step.empty() && (step[0] & 1)) ? kv::kHeart : kv::kDiff;
        const std::string_view body = step_no == 1 ? step : step.substr(step.empty() ? 0 : 1);
        std::string pkt;
        KV_CHECK(kv::write_packet(pkt, cmd, 9, 30, ts, body));
        std::string req = "{\"ctx_id\":2,\"packet_b64\":\"";
        kv::base64_std_encode(req, pkt);
        req += "\"}";
        const int32_t n = kv::fusion_decompress_json(cache, req, out, sizeof out);
        const std::string want = reference(ref, pkt, cmd, ts, body);  // keeps the reference in step
        if (n > 0) KV_CHECK(std::string_view(reinterpret_cast<const char*>(out), size_t(n)) == want);
    }
    return 0;
}

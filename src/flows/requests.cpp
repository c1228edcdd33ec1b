#include "flows/requests.h"

#include "json/json_reader.h"

namespace kv {
namespace {

using json::Reader;

constexpr std::string_view kRunKeys[] = {"ctx_id", "raw_input", "strategy", "src_aid", "registry_root"};
constexpr std::string_view kDecompressKeys[] = {"ctx_id", "packet_b64", "registry_root"};

}  // namespace

bool read_fusion_run_req(std::string_view in, FusionRunReq& out) {
    Reader r(in);
    uint32_t given = 0;
    const bool ok = json::read_record(r, kRunKeys, given, [&](size_t i) {
        switch (i) {
            case 0: return json::read_u64_field(r, out.ctx_id);
            case 1: return json::read_text_field(r, out.raw_input, out.scratch[0]);
            case 2: return json::read_text_field(r, out.strategy, out.scratch[1]);
            case 3: return json::read_optional_u32_field(r, out.src_aid);
            default: return json::read_optional_text_field(r, out.registry_root, out.scratch[2]);
        }
    });
    return ok && (given & 2u) && r.finished();
}

bool read_fusion_decompress_req(std::string_view in, FusionDecompressReq& out) {
    Reader r(in);
    uint32_t given = 0;
    const bool ok = json::read_record(r, kDecompressKeys, given, [&](size_t i) {
        switch (i) {
            case 0: return json::read_u64_field(r, out.ctx_id);
            case 1: return json::read_text_field(r, out.packet_b64, out.scratch[0]);
            default: return json::read_optional_text_field(r, out.registry_root, out.scratch[1]);
        }
    });
    return ok && (given & 2u) && r.finished();
}

}  // namespace kv

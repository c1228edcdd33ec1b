/*
 * Reads the request JSON into the fixed records in requests.h. The two general readers walk one
 * object with json::read_record, which calls the lambda with a key's index in the key table. Each
 * index picks the field reader that fills its member, and escaped texts go into the record's
 * scratch slots. read_plain_decompress_req skips the general reader: it matches fixed bytes at
 * both ends and keeps the packet text as a view of the input.
 */
#include "flows/requests.h"

#include "json/json_reader.h"

namespace kv {
namespace {

using json::Reader;

// The switch cases below follow this key order, with the last key reached through default, so the
// keys and cases must change together.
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
    // Bit 2u stands for index 1, the only key required here; r.finished() must also hold once the
    // record is read.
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

bool read_plain_decompress_req(std::string_view in, uint64_t& ctx_id, std::string_view& packet_b64) {
    constexpr std::string_view kHead = "{\"ctx_id\":", kPacket = ",\"packet_b64\":\"";
    constexpr std::string_view kEnd = "\"}", kNullRootEnd = "\",\"registry_root\":null}";
    if (in.substr(0, kHead.size()) != kHead) return false;
    in.remove_prefix(kHead.size());
    // 1 to 19 digits, no leading zero: always below 2^64.
    size_t digits = 0;
    uint64_t v = 0;
    while (digits < in.size() && in[digits] >= '0' && in[digits] <= '9') v = v * 10 + uint64_t(in[digits++] - '0');
    // "0" passes and "007" fails; a run of 20 or more digits is refused here after v has wrapped.
    if (digits == 0 || digits > 19 || (digits > 1 && in[0] == '0')) return false;
    in.remove_prefix(digits);
    if (in.substr(0, kPacket.size()) != kPacket) return false;
    in.remove_prefix(kPacket.size());
    if (in.size() >= kNullRootEnd.size() && in.substr(in.size() - kNullRootEnd.size()) == kNullRootEnd)
        in.remove_suffix(kNullRootEnd.size());
    else if (in.size() >= kEnd.size() && in.substr(in.size() - kEnd.size()) == kEnd)
        in.remove_suffix(kEnd.size());
    else
        return false;
    // Refuses a text such as abc","registry_root":"x, which ends in the same "} yet holds a second
    // quoted field.
    if (in.find('"') != std::string_view::npos) return false;
    ctx_id = v;
    packet_b64 = in;
    return true;
}

}  // namespace kv

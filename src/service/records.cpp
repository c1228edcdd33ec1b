/*
 * Reads request bodies and registry files from JSON into their records. Each reader hands
 * json::read_record a key table and a callback whose index is the key's position in that table.
 * The `given` bits gathered on the way are then tested for the members a record needs, and
 * r.finished() for trailing text. read_plain_decompress_req is a separate path that accepts only
 * one exact byte layout of a decompress request, without a Reader.
 */
#include "service/records.h"

#include "service/json_reader.h"
#include "util/keyed_hash.h"

namespace kv {
namespace {

using json::Reader;

// Positions in these tables are the case numbers of the callbacks below, so keys must not be
// reordered without them.
constexpr std::string_view kRunKeys[] = {"ctx_id", "raw_input", "strategy", "src_aid", "registry_root"};
constexpr std::string_view kDecompressKeys[] = {"ctx_id", "packet_b64", "registry_root"};
constexpr std::string_view kDiskKeys[] = {"aid", "templates"};
constexpr std::string_view kTemplateKeys[] = {"sig", "last_vals_bin"};

// Accepts [] or a comma-separated list; anything but ',' or ']' after an item fails. Items are
// appended to out, which is not cleared.
bool read_text_list(Reader& r, std::vector<std::string>& out) {
    if (!r.open('[')) return false;
    if (!r.eat(']')) {
        std::string scratch;
        for (;;) {
            std::string_view v;
            if (!json::read_text_field(r, v, scratch)) return false;
            out.emplace_back(v);
            if (r.eat(',')) continue;
            if (r.eat(']')) break;
            return false;
        }
    }
    r.close();
    return true;
}

bool read_template(Reader& r, RegistryTemplateDisk& t) {
    std::string scratch;
    uint32_t given = 0;
    const bool ok = json::read_record(r, kTemplateKeys, given, [&](size_t i) {
        if (i == 0) {
            std::string_view v;
            if (!json::read_text_field(r, v, scratch)) return false;
            t.sig.assign(v);
            return true;
        }
        return read_text_list(r, t.last_vals_bin);
    });
    // sig is required; last_vals_bin may be left out.
    return ok && (given & 1u);
}

// A repeated template key keeps the place of its first appearance and the value of its last:
// {"3":A,"1":B,"3":C} gives 3 with C, then 1 with B.
bool read_templates(Reader& r, RegistryDisk& rec) {
    if (!r.open('{')) return false;
    if (!r.eat('}')) {
        KeyedMap<std::string, size_t> index;
        std::string scratch;
        for (;;) {
            std::string_view key;
            if (r.peek() != '"' || !r.read_string(key, scratch) || !r.eat(':')) return false;
            RegistryTemplateDisk t;
            if (!read_template(r, t)) return false;
            auto [it, fresh] = index.try_emplace(std::string(key), rec.templates.size());
            if (fresh)
                rec.templates.emplace_back(it->first, std::move(t));
            else
                rec.templates[it->second].second = std::move(t);
            if (r.eat(',')) continue;
            if (r.eat('}')) break;
            return false;
        }
    }
    r.close();
    return true;
}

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
    // Besides the bit check, any text after the object fails the read.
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

// Matches {"ctx_id":N,"packet_b64":"..."} byte for byte with no whitespace, optionally with
// ,"registry_root":null before the closing brace; any other form returns false and leaves both
// outputs untouched.
bool read_plain_decompress_req(std::string_view in, uint64_t& ctx_id, std::string_view& packet_b64) {
    constexpr std::string_view kHead = "{\"ctx_id\":", kPacket = ",\"packet_b64\":\"";
    constexpr std::string_view kEnd = "\"}", kNullRootEnd = "\",\"registry_root\":null}";
    if (in.substr(0, kHead.size()) != kHead) return false;
    in.remove_prefix(kHead.size());
    // 1 to 19 digits, no leading zero: always below 2^64.
    size_t digits = 0;
    uint64_t v = 0;
    while (digits < in.size() && in[digits] >= '0' && in[digits] <= '9') v = v * 10 + uint64_t(in[digits++] - '0');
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
    // A quote left in the packet means an escape or further members, so the text would not be the
    // raw value; packet_b64 then points into in, not into a copy.
    if (in.find('"') != std::string_view::npos) return false;
    ctx_id = v;
    packet_b64 = in;
    return true;
}

bool read_registry_disk(std::string_view in, RegistryDisk& out) {
    Reader r(in);
    std::string scratch;
    uint32_t given = 0;
    const bool ok = json::read_record(r, kDiskKeys, given, [&](size_t i) {
        if (i == 0) {
            std::string_view v;
            if (!json::read_text_field(r, v, scratch)) return false;
            out.aid.assign(v);
            return true;
        }
        return read_templates(r, out);
    });
    // Neither aid nor templates is required here.
    return ok && r.finished();
}

}  // namespace kv

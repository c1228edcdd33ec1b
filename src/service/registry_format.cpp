// Registry file paths, and the file text of one source and its reading back.
#include <algorithm>
#include <cstdio>

#include "service/records.h"
#include "service/registry.h"
#include "util/base64.h"
#include "util/utf8.h"

namespace kv {
namespace {

// A template key: optional "+", one or more decimal digits (leading zeros
// allowed), at most 4294967295.
bool parse_template_id(std::string_view key, uint32_t& id) {
    if (!key.empty() && key[0] == '+') key.remove_prefix(1);
    if (key.empty()) return false;
    uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > UINT32_MAX) return false;
    }
    id = uint32_t(v);
    return true;
}

}  // namespace

std::string registry_path(std::string_view root, uint32_t aid) {
    char padded[11];
    std::snprintf(padded, sizeof padded, "%010u", aid);
    std::string path(root);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(padded, 2);
    path.push_back('/');
    path.append(padded + 2, 2);
    path.push_back('/');
    path += std::to_string(aid);
    path += ".json";
    return path;
}

std::string registry_text(uint32_t aid, const SourceState& src) {
    RegistryDisk rec;
    rec.aid = std::to_string(aid);
    // Written in reuse rank order, then id order: the loader rebuilds the
    // ranks from the order, so a restarted sender goes on reusing the ids
    // of the templates least worth keeping (an unknown order only makes its
    // choice worse, never wrong). The key set stays as it was.
    std::vector<std::pair<uint64_t, uint32_t>> ids;
    ids.reserve(src.sig_by_tid.size());
    for (const auto& [id, sig] : src.sig_by_tid) ids.emplace_back(template_rank(src, id), id);
    std::sort(ids.begin(), ids.end());
    rec.templates.reserve(ids.size());
    for (const auto& [rank, id] : ids) {
        RegistryTemplateDisk t;
        const std::string& sig = src.sig_by_tid.find(id)->second;
        if (utf8_valid(sig)) t.sig = sig;
        if (auto vals = src.last_vals.find(id); vals != src.last_vals.end()) {
            t.last_vals_bin.reserve(vals->second.size());
            for (const auto& v : vals->second) {
                std::string b64;
                base64_std_encode(b64, v);
                t.last_vals_bin.push_back(std::move(b64));
            }
        }
        rec.templates.emplace_back(std::to_string(id), std::move(t));
    }
    return write_registry_disk(rec);
}

bool registry_source_from_text(std::string_view text, SourceState& out) {
    RegistryDisk rec;
    if (!read_registry_disk(text, rec)) return false;
    SourceState src;
    bool any = false;
    std::vector<std::string> vals;
    std::string decoded;
    for (auto& [key, t] : rec.templates) {
        uint32_t id;
        if (!parse_template_id(key, id)) continue;
        any = true;
        src.tid_by_sig[t.sig] = id;
        src.sig_by_tid[id] = std::move(t.sig);
        vals.clear();
        for (const auto& b64 : t.last_vals_bin)
            if (base64_std_decode(b64, decoded)) vals.push_back(decoded);
        // An empty list is the memory of a template without value slots; a
        // receiver needs that entry to rebuild the template from a HEART.
        // A list whose values all failed to decode is dropped instead.
        if (!vals.empty() || t.last_vals_bin.empty()) src.last_vals[id] = vals;
        // Later in the file is kept longer (see registry_text).
        set_template_rank(src, id, ++src.use_clock);
        const uint32_t next = id == kMaxTemplateId ? id : id + 1;
        src.next_tid = std::max(src.next_tid, next);
    }
    if (!any) return false;
    out = std::move(src);
    return true;
}

}  // namespace kv

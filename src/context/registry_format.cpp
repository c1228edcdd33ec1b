// Registry file paths, and the file text of one source and its reading back.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include "context/registry.h"
#include "context/registry_record.h"
#include "json/json_writer.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/utf8.h"
#include "util/workspace.h"
#include "wire/template_marks.h"

namespace kv {

void registry_path(std::string& path, std::string_view root, uint32_t aid) {
    char padded[11];
    std::snprintf(padded, sizeof padded, "%010u", aid);
    path.assign(root);
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(padded, 2);
    path.push_back('/');
    path.append(padded + 2, 2);
    path.push_back('/');
    char digits[16];
    path.append(digits, std::to_chars(digits, digits + sizeof digits, aid).ptr);
    path += ".json";
}

std::string registry_path(std::string_view root, uint32_t aid) {
    std::string path;
    registry_path(path, root, aid);
    return path;
}

void registry_text(std::string& out, uint32_t aid, const SourceState& src) {
    RegistryWork& work = thread_work<RegistryWork>();
    auto& ids = work.ids;
    std::string& b64 = work.b64;
    char digits[16];
    out.clear();
    json::Writer w(out, json::Style::kIndented);
    w.begin_object();
    w.key("aid");
    w.string(std::string_view(digits, size_t(std::to_chars(digits, digits + sizeof digits, aid).ptr - digits)));
    w.key("templates");
    w.begin_object();
    // Written in reuse rank order, then id order: the loader rebuilds the
    // ranks from the order, so a restarted sender goes on reusing the ids
    // of the templates least worth keeping (an unknown order only makes its
    // choice worse, never wrong). The key set stays as it was.
    ids.clear();
    for (const auto& [id, sig] : src.sig_by_tid) ids.emplace_back(template_rank(src, id), id);
    std::sort(ids.begin(), ids.end());
    for (const auto& [rank, id] : ids) {
        w.key(std::string_view(digits, size_t(std::to_chars(digits, digits + sizeof digits, id).ptr - digits)));
        w.begin_object();
        const std::string& sig = src.sig_by_tid.find(id)->second;
        w.key("sig");
        w.string(utf8_valid(sig) ? std::string_view(sig) : std::string_view());
        w.key("last_vals_bin");
        w.begin_array();
        if (auto vals = src.last_vals.find(id); vals != src.last_vals.end()) {
            for (const auto& v : vals->second) {
                b64.clear();
                base64_std_encode(b64, v);
                w.string(b64);
            }
        }
        w.end_array();
        w.end_object();
    }
    w.end_object();
    w.end_object();
}

std::string registry_text(uint32_t aid, const SourceState& src) {
    std::string out;
    registry_text(out, aid, src);
    return out;
}

bool registry_source_from_text(std::string_view text, SourceState& out, std::string* refused) {
    if (refused) refused->clear();
    RegistryDisk rec;
    if (!read_registry_disk(text, rec, kMaxRegistryTemplates)) {
        if (refused)
            refused->assign(rec.too_many ? "more than " + std::to_string(kMaxRegistryTemplates) +
                                               " templates, more than a source can have"
                                         : std::string("not a registry file (its JSON does not read as one)"));
        return false;
    }
    SourceState src;
    bool any = false;
    size_t dropped = 0;
    std::string first_reason;
    std::vector<std::string> vals;
    std::string decoded;
    for (auto& [key, t] : rec.templates) {
        uint32_t id;
        if (!parse_decimal_u32(key, id)) continue;
        // A template is taken only whole: every value must decode, and there
        // must be one for each slot of the template. A value dropped or
        // missing would shift the others into the wrong slots, and a reading
        // rebuilt from them would look sound and be wrong. A template that
        // fails is left out, as if never seen: its next HEART or DIFF is
        // refused until a FULL teaches it again.
        const size_t slots = size_t(std::count(t.sig.begin(), t.sig.end(), kSlot));
        vals.clear();
        std::string why;
        for (size_t i = 0; i < t.last_vals_bin.size() && why.empty(); ++i) {
            if (base64_std_decode(t.last_vals_bin[i], decoded))
                vals.push_back(decoded);
            else
                why = "value " + std::to_string(i + 1) + " is not valid Base64";
        }
        if (why.empty() && vals.size() != slots)
            why = std::to_string(vals.size()) + " values for " + std::to_string(slots) + " slots";
        if (!why.empty()) {
            if (dropped++ == 0) first_reason = "template " + std::string(key) + ": " + why;
            continue;
        }
        any = true;
        src.tid_by_sig[t.sig] = id;
        src.sig_by_tid[id] = std::move(t.sig);
        src.last_vals[id] = vals;
        // Later in the file is kept longer (see registry_text).
        set_template_rank(src, id, ++src.use_clock);
        const uint32_t next = id == kMaxTemplateId ? id : id + 1;
        src.next_tid = std::max(src.next_tid, next);
    }
    if (refused && dropped != 0) {
        *refused = first_reason;
        if (dropped > 1) *refused += " (and " + std::to_string(dropped - 1) + " more templates refused)";
    }
    if (!any) {
        if (refused && dropped == 0) refused->assign("no template with a valid id");
        return false;
    }
    out = std::move(src);
    return true;
}

}  // namespace kv

/*
 * Parses the JSON options text of a durable context into DurableOptions, starting from the
 * defaults and keeping them for empty text. json::read_record drives a per-key callback whose
 * index is the key's position in kKeys, so the switch cases must follow that order. A value of the
 * wrong kind or range, a non-object or trailing text yields false with a message quoting the
 * input.
 */
#include "durable/durable_options.h"

#include <array>

#include "json/json_reader.h"

namespace kv {

bool read_durable_options(std::string_view json, DurableOptions& out, std::string& why) {
    // Reset first, so keys the text leaves out keep their defaults even when `out` held earlier
    // values.
    out = DurableOptions();
    if (json.empty()) return true;
    static constexpr std::array<std::string_view, 6> kKeys = {"level",         "group_ms",      "role",
                                                              "outbox_max_bytes", "compact_bytes", "compact_ms"};
    json::Reader r(json);
    std::string scratch;
    uint32_t given = 0;
    // Case 0 is "level", 1 "group_ms" and so on; the default branch serves only index 5,
    // "compact_ms", which accepts any u64 including 0.
    auto field = [&](size_t i) {
        std::string_view text;
        uint64_t n = 0;
        switch (i) {
            case 0:
                if (!json::read_text_field(r, text, scratch)) return false;
                if (text == "none") out.level = DurableLevel::kNone;
                else if (text == "group") out.level = DurableLevel::kGroup;
                else if (text == "each") out.level = DurableLevel::kEach;
                else return false;
                return true;
            case 1:
                // Checked as a u64 before narrowing, so 70000 fails instead of wrapping; every
                // value in 1..60000 fits uint32_t.
                if (!json::read_u64_field(r, n) || n < 1 || n > 60000) return false;
                out.group_ms = uint32_t(n);
                return true;
            case 2:
                if (!json::read_text_field(r, text, scratch)) return false;
                if (text == "receiver") out.role = DurableRole::kReceiver;
                else if (text == "sender") out.role = DurableRole::kSender;
                else return false;
                return true;
            case 3:
                return json::read_u64_field(r, out.outbox_max_bytes) && out.outbox_max_bytes > 0;
            case 4:
                return json::read_u64_field(r, out.compact_bytes) && out.compact_bytes > 0;
            default:
                return json::read_u64_field(r, out.compact_ms);
        }
    };
    // The '{' check rejects a non-object before parsing, and finished() rejects bytes after the
    // closing brace.
    if (r.peek() != '{' || !json::read_record(r, kKeys, given, field) || !r.finished()) {
        why = "invalid options (a JSON object of level \"none\"|\"group\"|\"each\", group_ms 1..60000, "
              "role \"receiver\"|\"sender\", outbox_max_bytes, compact_bytes, compact_ms): ";
        // At most the first 200 bytes of the input are quoted.
        why.append(json.substr(0, 200));
        return false;
    }
    return true;
}

}  // namespace kv

/*
 * Parses the JSON text of one registry file into a RegistryDisk: a top-level record whose keys are
 * aid and templates, where templates is an object mapping key text to a record with sig text and a
 * last_vals_bin list of texts. read_registry_disk hands json::read_record a callback chosen by key
 * index; the templates callback walks the object member by member and finds repeated keys through
 * a map from key to slot. Reading stops with too_many once a new key would pass max_templates.
 * Each reader keeps its own scratch string, which read_text_field and read_string are handed
 * alongside each view they fill.
 */
#include "context/registry_record.h"

#include <cstdint>

#include "json/json_reader.h"
#include "util/keyed_hash.h"

namespace kv {
namespace {

using json::Reader;

constexpr std::string_view kDiskKeys[] = {"aid", "templates"};
constexpr std::string_view kTemplateKeys[] = {"sig", "last_vals_bin"};

// Appends every string element of a JSON array to out without clearing it, so a failure can leave
// some elements already appended. An empty array is accepted; after a comma another string must
// follow.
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
    // Only bit 0 of given is required, so a template with no sig fails while one with no
    // last_vals_bin keeps an empty list.
    return ok && (given & 1u);
}

bool read_templates(Reader& r, RegistryDisk& rec, size_t max_templates) {
    if (!r.open('{')) return false;
    if (!r.eat('}')) {
        KeyedMap<std::string, size_t> index;
        std::string scratch;
        for (;;) {
            std::string_view key;
            // Member names must be strings; any other token ends the read with false.
            if (r.peek() != '"' || !r.read_string(key, scratch) || !r.eat(':')) return false;
            RegistryTemplateDisk t;
            // The template is read whole before the bound is checked, so a rejected member still
            // costs one template's parse.
            if (!read_template(r, t)) return false;
            // The map value is the slot the key would take; a repeated key finds its earlier slot.
            // Example with max_templates 2: keys a, b, a replace slot 0 and succeed, while keys a,
            // b, c reach c with two slots taken and set too_many.
            auto [it, fresh] = index.try_emplace(std::string(key), rec.templates.size());
            if (fresh && rec.templates.size() == max_templates) {
                rec.too_many = true;
                return false;
            }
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

bool read_registry_disk(std::string_view in, RegistryDisk& out, size_t max_templates) {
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
        return read_templates(r, out, max_templates);
    });
    // Besides a valid record, the reader must report finished afterwards, or the read fails.
    return ok && r.finished();
}

}  // namespace kv

// A registry file read back: the JSON record of one source, before its
// templates are checked and taken into a fusion state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

struct RegistryTemplateDisk {
    std::string sig;
    std::vector<std::string> last_vals_bin;
};

struct RegistryDisk {
    std::string aid;
    // Key text -> template, in file order; a key given twice keeps only its
    // later member.
    std::vector<std::pair<std::string, RegistryTemplateDisk>> templates;
    // Set when reading stopped at a member past max_templates.
    bool too_many = false;
};

// False when the bytes are not a valid record, or when `templates` holds
// more than max_templates distinct keys (then too_many is set): reading
// stops there, so the cost of a file is bounded by the templates kept.
bool read_registry_disk(std::string_view in, RegistryDisk& out, size_t max_templates = SIZE_MAX);

}  // namespace kv

// A registry file read back: the JSON record of one source, before its
// templates are checked and taken into a fusion state.
#pragma once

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
};

// False when the bytes are not a valid record (no reason is given).
bool read_registry_disk(std::string_view in, RegistryDisk& out);

}  // namespace kv

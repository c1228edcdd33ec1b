// Registry files: one indented JSON file per source below a directory the
// caller names, so a context can pick up a source's templates and last values
// after it was dropped or the process restarted. Best effort throughout: no
// failure to read or write is ever reported.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/fusion_state.h"

namespace kv {

// root + "/" + two digits + "/" + two digits + "/" + aid + ".json", the digit
// pairs taken from the source id padded to ten digits. No separator is added
// after a root that already ends in "/".
// The first form replaces the contents of `path`.
void registry_path(std::string& path, std::string_view root, uint32_t aid);
std::string registry_path(std::string_view root, uint32_t aid);

// Both expect the caller to hold state.lock. An empty root means no registry.
// The loader only fills a source the state does not hold yet.
void load_registry(FusionState& state, uint32_t aid, std::string_view root);
void save_registry(const FusionState& state, uint32_t aid, std::string_view root);

// The file text (indented two spaces per level) and its reading, without
// the file system. The first form replaces the contents of `out`.
void registry_text(std::string& out, uint32_t aid, const SourceState& src);
std::string registry_text(uint32_t aid, const SourceState& src);
// False when the text is not a registry file or names no valid template.
bool registry_source_from_text(std::string_view text, SourceState& out);

// The buffers registry saves reuse (util/workspace.h): a source saved again
// and again (every changed reading) builds its path, text and temporary's
// name without touching the heap.
struct RegistryWork {
    std::string path, text, temporary, b64;
    std::vector<std::pair<uint64_t, uint32_t>> ids;  // (reuse rank, template id)

    void keep_small();
};

}  // namespace kv

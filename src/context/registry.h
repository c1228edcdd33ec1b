// Registry files: one indented JSON file per source below a directory the
// caller names, so a context can pick up a source's templates and last values
// after it was dropped or the process restarted. Loads and saves never fail
// the call that makes them; what went wrong is recorded for the calling
// thread (context/registry_report.h), where the host can ask for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fusion/fusion_state.h"
#include "fusion/reading_limits.h"

namespace kv {

// root + "/" + two digits + "/" + two digits + "/" + aid + ".json", the digit
// pairs taken from the source id padded to ten digits. No separator is added
// after a root that already ends in "/".
// The first form replaces the contents of `path`.
void registry_path(std::string& path, std::string_view root, uint32_t aid);
std::string registry_path(std::string_view root, uint32_t aid);

// What one source's file may hold: the templates a source can have (the
// one-byte ids of the packet paths), each from the largest reading a packet
// can carry. Per template, every byte of that reading can cost up to 6
// bytes in the file (a control byte, or a slot byte, escaped as \u00XX), and
// every value up to 18 more (its escaped slot and its line: indentation,
// quotes, comma, Base64 padding) besides its own bytes, which Base64 writes
// in fewer than 6 each; 64 bytes cover the template's own lines. About 3.6
// GB: a file past it was not written by this library, and is refused before
// it is read.
inline constexpr size_t kMaxRegistryTemplates = kPacketTemplateIds;  // 232
inline constexpr uint64_t kMaxRegistryTemplateBytes =
    64 + 6 * uint64_t(kMaxPacketBytes) + 18 * 2 * uint64_t(kReadingSensorsCeiling);
inline constexpr uint64_t kMaxRegistryFileBytes = kMaxRegistryTemplates * kMaxRegistryTemplateBytes;

// Both expect the caller to hold state.lock. An empty root means no registry.
//
// The loader only fills a source the state does not hold yet, and only with
// templates that are whole (every value decodes, one value per slot). A
// file it refuses (unreadable, past the size cap, more than
// kMaxRegistryTemplates templates, not a registry file, no sound template)
// is not read again by this state until it changes; nor is a file that a
// failed save of this process left older than the source's state. Every
// refusal, whole or in part, is reported (RegistryOp::kLoad).
//
// A save replaces the file whole. When it fails, the older file is removed
// so that no later load takes it for the source's state (reported as
// RegistryOp::kSave); when that fails too, the failure is reported as
// RegistryOp::kRemove and the file is remembered as stale for the rest of
// the process.
void load_registry(FusionState& state, uint32_t aid, std::string_view root);
void save_registry(const FusionState& state, uint32_t aid, std::string_view root);

// The file text (indented two spaces per level) and its reading, without
// the file system. The first form replaces the contents of `out`.
void registry_text(std::string& out, uint32_t aid, const SourceState& src);
std::string registry_text(uint32_t aid, const SourceState& src);
// False when the text is not a registry file or names no sound template.
// `refused`, when given, receives why the text was refused, or why some of
// its templates were (then the result is true), and is empty otherwise.
bool registry_source_from_text(std::string_view text, SourceState& out, std::string* refused = nullptr);

// The buffers registry saves reuse (util/workspace.h): a source saved again
// and again (every changed reading) builds its path, text and temporary's
// name without touching the heap.
struct RegistryWork {
    std::string path, text, temporary, b64;
    std::vector<std::pair<uint64_t, uint32_t>> ids;  // (reuse rank, template id)

    void keep_small();
};

}  // namespace kv

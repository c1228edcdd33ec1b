// The per-source memory that sender and receiver keep in step: templates by
// id and by bytes, the last values of each template, and the next id.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "abi/handle_table.h"
#include "util/keyed_hash.h"

namespace kv {

inline constexpr uint32_t kFirstTemplateId = 24;
inline constexpr uint32_t kMaxTemplateId = 4294967295u;

struct SourceState {
    KeyedMap<std::string, uint32_t> tid_by_sig;                // template bytes -> id
    KeyedMap<uint32_t, std::string> sig_by_tid;                // id -> template bytes
    KeyedMap<uint32_t, std::vector<std::string>> last_vals;    // id -> values in slot order
    uint32_t next_tid = kFirstTemplateId;
    uint64_t last_use = 0;  // the owning state's use_clock when last reached
};

// The object behind a fusion-state handle, and (as FusionContext) behind a
// JSON-layer context. `lock` is held for one whole encode, decode or seed.
struct FusionState {
    std::mutex lock;
    KeyedMap<uint32_t, SourceState> sources;
    // Most sources kept; 0 keeps every source (handle-owned states, which
    // only their host may forget). Past it, trim_sources drops the least
    // recently used ones.
    size_t max_sources = 0;
    uint64_t use_clock = 0;  // ticks once per source reached
};

// All of these expect the caller to hold state.lock.
SourceState& source_get_or_create(FusionState& state, uint32_t aid);
SourceState* source_find(FusionState& state, uint32_t aid);
const SourceState* source_find(const FusionState& state, uint32_t aid);
// Installs src as the whole record of aid. Any previous record is swapped
// into src, so the caller can free it after dropping the lock.
void source_replace(FusionState& state, uint32_t aid, SourceState&& src);

// Once the state holds more than max_sources, drops the least recently
// reached sources until it holds three quarters of max_sources, so the walk
// over all sources that finds them is paid once per max_sources / 4 new
// sources. Called at the end of an operation, after its saves: a source
// dropped earlier would miss its save.
void trim_sources(FusionState& state);

struct TemplateLookup {
    uint32_t tid;
    bool known;  // false: registered by this call
};
TemplateLookup template_lookup_or_register(SourceState& src, std::string_view tmpl);

// The process-wide table of fusion-state handles (first handle 1,000,000).
HandleTable<FusionState>& fusion_state_table();

}  // namespace kv

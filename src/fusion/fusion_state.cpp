#include "fusion/fusion_state.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kv {

SourceState& source_get_or_create(FusionState& state, uint32_t aid) {
    // A default SourceState already starts its ids at kFirstTemplateId.
    SourceState& src = state.sources.try_emplace(aid).first->second;
    src.last_use = ++state.use_clock;
    return src;
}

SourceState* source_find(FusionState& state, uint32_t aid) {
    auto it = state.sources.find(aid);
    if (it == state.sources.end()) return nullptr;
    it->second.last_use = ++state.use_clock;
    return &it->second;
}

const SourceState* source_find(const FusionState& state, uint32_t aid) {
    auto it = state.sources.find(aid);
    return it == state.sources.end() ? nullptr : &it->second;
}

void source_replace(FusionState& state, uint32_t aid, SourceState&& src) {
    auto [it, inserted] = state.sources.try_emplace(aid, std::move(src));
    if (!inserted) {
        // Swap rather than assign: the previous record lands in `src`, so the
        // caller frees it after dropping the state lock instead of under it.
        std::swap(it->second, src);
    }
    it->second.last_use = ++state.use_clock;
}

void trim_sources(FusionState& state) {
    const size_t max = state.max_sources;
    if (max == 0 || state.sources.size() <= max) return;
    const size_t keep = max - max / 4;
    // The keep-th most recent use among all sources; every source reached
    // before it leaves. Uses are distinct ticks, so exactly `keep` remain.
    std::vector<uint64_t> uses;
    uses.reserve(state.sources.size());
    for (const auto& [aid, src] : state.sources) uses.push_back(src.last_use);
    const auto cut = uses.end() - std::ptrdiff_t(keep);
    std::nth_element(uses.begin(), cut, uses.end());
    const uint64_t oldest_kept = *cut;
    for (auto it = state.sources.begin(); it != state.sources.end();) {
        if (it->second.last_use < oldest_kept)
            it = state.sources.erase(it);
        else
            ++it;
    }
}

TemplateLookup template_lookup_or_register(SourceState& src, std::string_view tmpl) {
    // Probe with the caller's bytes; only a new template is copied.
    auto it = src.tid_by_sig.find(tmpl);
    if (it != src.tid_by_sig.end()) return {it->second, true};

    uint32_t tid = src.next_tid;
    // Ids saturate: once exhausted, every further template shares the last id
    // and the newest registration owns the reverse entry.
    if (src.next_tid != kMaxTemplateId) ++src.next_tid;
    src.tid_by_sig.emplace(std::string(tmpl), tid);
    src.sig_by_tid.insert_or_assign(tid, std::string(tmpl));
    return {tid, false};
}

HandleTable<FusionState>& fusion_state_table() {
    // Never destroyed: threads still running at process exit may reach it.
    static HandleTable<FusionState>* table = new HandleTable<FusionState>(1000000);
    return *table;
}

}  // namespace kv

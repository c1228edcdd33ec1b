#include "fusion/fusion_state.h"

#include <utility>

namespace kv {

SourceState& source_get_or_create(FusionState& state, uint32_t aid) {
    // A default SourceState already starts its ids at kFirstTemplateId.
    return state.sources.try_emplace(aid).first->second;
}

SourceState* source_find(FusionState& state, uint32_t aid) {
    auto it = state.sources.find(aid);
    return it == state.sources.end() ? nullptr : &it->second;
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

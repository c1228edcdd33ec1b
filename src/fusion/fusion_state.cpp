#include "fusion/fusion_state.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace kv {
namespace {

// How many uses of the source a template used more than once is kept ahead
// of templates used only once (see packet_template_lookup).
constexpr uint64_t kRepeatBonus = uint64_t(1) << 16;

bool packet_id(uint32_t tid) { return tid >= kFirstTemplateId && tid <= kLastPacketTemplateId; }

// Registry files written before ids were reused can hold ids past the byte:
// templates the packet paths registered and then refused to send. They can
// never travel, so they leave the source as soon as it needs an id.
void drop_wide_ids(SourceState& src) {
    src.last_template.clear();
    std::erase_if(src.tid_by_sig, [](const auto& e) { return e.second > kLastPacketTemplateId; });
    std::erase_if(src.sig_by_tid, [](const auto& e) { return e.first > kLastPacketTemplateId; });
    std::erase_if(src.last_vals, [](const auto& e) { return e.first > kLastPacketTemplateId; });
}

}  // namespace

SourceState& source_get_or_create(FusionState& state, uint32_t aid) {
    // A default SourceState already starts its ids at kFirstTemplateId.
    SourceState& src = state.sources.try_emplace(aid).first->second;
    src.last_reached = ++state.reach_clock;
    return src;
}

SourceState* source_find(FusionState& state, uint32_t aid) {
    auto it = state.sources.find(aid);
    if (it == state.sources.end()) return nullptr;
    it->second.last_reached = ++state.reach_clock;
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
    it->second.last_reached = ++state.reach_clock;
}

void trim_sources(FusionState& state) {
    const size_t max = state.max_sources;
    if (max == 0 || state.sources.size() <= max) return;
    const size_t keep = max - max / 4;
    // The keep-th most recent use among all sources; every source reached
    // before it leaves. Uses are distinct ticks, so exactly `keep` remain.
    std::vector<uint64_t> uses;
    uses.reserve(state.sources.size());
    for (const auto& [aid, src] : state.sources) uses.push_back(src.last_reached);
    const auto cut = uses.end() - std::ptrdiff_t(keep);
    std::nth_element(uses.begin(), cut, uses.end());
    const uint64_t oldest_kept = *cut;
    for (auto it = state.sources.begin(); it != state.sources.end();) {
        if (it->second.last_reached < oldest_kept)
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
    src.last_template.clear();  // a saturated id changes its template
    src.tid_by_sig.emplace(std::string(tmpl), tid);
    src.sig_by_tid.insert_or_assign(tid, std::string(tmpl));
    return {tid, false};
}

// The rule for choosing the id to reuse: least recently used, except that a
// template used more than once counts as if it had been used kRepeatBonus
// uses of the source later than it was. Plain LRU would let a burst of
// one-off readings (a new message, position or status each time) push out
// the template the source sends every few seconds, which then costs a FULL
// packet of its own; with the bonus that template outlives any burst of up
// to 65,536 one-off readings, while templates no longer used still age out.
// The rank is one number per id (the use count at the last use, plus the
// bonus for a repeat), so a known template costs one store, and choosing a
// victim is one pass over the 232 ids, only when a new template finds them
// all taken.
PacketTemplateLookup packet_template_lookup(SourceState& src, std::string_view tmpl) {
    auto it = src.tid_by_sig.find(tmpl);
    if (it != src.tid_by_sig.end() && it->second <= kLastPacketTemplateId)
        return {it->second, true, false, &it->first};

    if (src.next_tid > kLastPacketTemplateId + 1) {
        drop_wide_ids(src);
        src.next_tid = kLastPacketTemplateId + 1;
    }
    uint32_t tid;
    bool reused;
    if (src.next_tid <= kLastPacketTemplateId) {
        tid = src.next_tid++;
        // Only a template this state learned from a received packet can
        // already sit under an id that was never handed out.
        reused = src.sig_by_tid.contains(tid) || src.last_vals.contains(tid);
    } else {
        size_t best = 0;
        uint64_t best_rank = std::numeric_limits<uint64_t>::max();
        for (size_t i = 0; i < kPacketTemplateIds && best_rank != 0; ++i) {
            const uint64_t r = i < src.use_rank.size() ? src.use_rank[i] : 0;
            if (r < best_rank) {
                best_rank = r;
                best = i;
            }
        }
        tid = kFirstTemplateId + uint32_t(best);
        // Even a free id was handed out before, so a peer may still hold it.
        reused = true;
    }
    template_assign(src, tid, tmpl);
    return {tid, false, reused, &src.tid_by_sig.find(tmpl)->first};
}

void template_used(SourceState& src, uint32_t tid) {
    if (packet_id(tid)) set_template_rank(src, tid, ++src.use_clock + kRepeatBonus);
}

void template_assign(SourceState& src, uint32_t tid, std::string_view tmpl) {
    src.last_template.clear();
    // Another id that holds this template gives it up, values and all.
    auto rev = src.tid_by_sig.find(tmpl);
    const bool had_reverse = rev != src.tid_by_sig.end();
    if (had_reverse && rev->second != tid) {
        const uint32_t old = rev->second;
        if (auto s = src.sig_by_tid.find(old); s != src.sig_by_tid.end() && s->second == tmpl) {
            src.sig_by_tid.erase(s);
            src.last_vals.erase(old);
            set_template_rank(src, old, 0);
        }
        rev->second = tid;
    }
    // The template tid held before loses its reverse entry and its values.
    if (auto cur = src.sig_by_tid.find(tid); cur == src.sig_by_tid.end()) {
        src.sig_by_tid.emplace(tid, std::string(tmpl));
        src.last_vals.erase(tid);
    } else if (cur->second != tmpl) {
        if (auto r = src.tid_by_sig.find(cur->second); r != src.tid_by_sig.end() && r->second == tid)
            src.tid_by_sig.erase(r);
        cur->second.assign(tmpl);
        src.last_vals.erase(tid);
    }
    if (!had_reverse) src.tid_by_sig.emplace(std::string(tmpl), tid);
    set_template_rank(src, tid, ++src.use_clock);
}

uint64_t template_rank(const SourceState& src, uint32_t tid) {
    if (!packet_id(tid)) return 0;
    const size_t i = tid - kFirstTemplateId;
    return i < src.use_rank.size() ? src.use_rank[i] : 0;
}

void set_template_rank(SourceState& src, uint32_t tid, uint64_t rank) {
    if (!packet_id(tid)) return;
    const size_t i = tid - kFirstTemplateId;
    if (i >= src.use_rank.size()) {
        if (rank == 0) return;
        src.use_rank.resize(i + 1);
    }
    src.use_rank[i] = rank;
}

}  // namespace kv

// Comparing source memories after a registry save and load.
#pragma once

#include "fusion/fusion_state.h"
#include "fuzz_util.h"

namespace kvfuzz {

// What a registry file keeps of a source: the templates by id, their values
// when there are any, and the next id derived from the largest id.
inline void check_same_source(const kv::SourceState& want, const kv::SourceState& got) {
    KV_CHECK(got.sig_by_tid.size() == want.sig_by_tid.size());
    uint32_t top = 0;
    for (const auto& [tid, sig] : want.sig_by_tid) {
        auto it = got.sig_by_tid.find(tid);
        KV_CHECK(it != got.sig_by_tid.end() && it->second == sig);
        auto id = got.tid_by_sig.find(sig);
        KV_CHECK(id != got.tid_by_sig.end() && want.sig_by_tid.count(id->second) == 1);
        // Every template comes back with a value list: its own, or an empty
        // one when it had none.
        auto wv = want.last_vals.find(tid);
        auto gv = got.last_vals.find(tid);
        KV_CHECK(gv != got.last_vals.end());
        if (wv != want.last_vals.end()) KV_CHECK(gv->second == wv->second);
        else KV_CHECK(gv->second.empty());
        top = tid > top ? tid : top;
    }
    KV_CHECK(got.tid_by_sig.size() <= got.sig_by_tid.size());
    const uint32_t next = top == kv::kMaxTemplateId ? top : (top + 1 > 24 ? top + 1 : 24);
    KV_CHECK(got.next_tid == next);
}

}  // namespace kvfuzz

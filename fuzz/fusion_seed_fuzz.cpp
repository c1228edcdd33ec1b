// Seed blobs, several per input, into one fresh state. After a seed that
// installs, every template id that owns its template and has stored values
// must re-encode those values as a HEART for that id, and the seed must be
// the whole record: a second parse of the blob agrees with the entry point.
#include <span>

#include "capi/blob_readers.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "fusion_common.h"
#include "fuzz_util.h"

using namespace kvfuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint64_t h = kv_fusion_state_create_v1();
    static uint8_t out[32794];
    for (std::string_view step : split_steps(data, size, 16)) {
        const int32_t ok = kv_fusion_state_seed_v1(h, u8(step), step.size());
        uint32_t aid = 0;
        kv::SourceState src;
        KV_CHECK(ok == (kv::parse_seed_blob(u8(step), step.size(), aid, src) ? 1 : 0));
        if (!ok) continue;
        size_t checked = 0;
        for (const auto& [tid, sig] : src.sig_by_tid) {
            if (checked++ == 8) break;
            auto owner = src.tid_by_sig.find(sig);
            auto vals = src.last_vals.find(tid);
            if (owner == src.tid_by_sig.end() || owner->second != tid || vals == src.last_vals.end()) continue;
            const std::string blob = apply_blob(aid, false, sig, vals->second);
            const int32_t n = kv_fusion_state_apply_v1(h, u8(blob), blob.size(), out, sizeof out);
            KV_CHECK(n == 10 && out[0] == 127 && out[5] == 0 && kv::load_u32be(out + 1) == tid);
        }
        // Encoding a template the seed does not know takes next_tid.
        const std::string_view unseen = "\xff never seeded \xff";
        // (A saturated next_tid is shared with a seeded template and its values.)
        if (src.tid_by_sig.count(std::string(unseen)) != 0 || src.next_tid == kv::kMaxTemplateId) continue;
        const std::string fresh = apply_blob(aid, false, unseen, {});
        const int32_t n = kv_fusion_state_apply_v1(h, u8(fresh), fresh.size(), out, sizeof out);
        KV_CHECK(n == 10 && out[5] == 1 && kv::load_u32be(out + 1) == src.next_tid);
    }
    KV_CHECK(kv_fusion_state_free_v1(h) == 1);
    return 0;
}

#include "pipeline/batch.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "compress/compressor.h"
#include "context/context_cache.h"
#include "context/registry.h"
#include "flows/reading_packet.h"
#include "util/bytes.h"
#include "util/utf8.h"
#include "util/workspace.h"

namespace kv {
namespace {

constexpr size_t kRequestHeader = 24;
constexpr size_t kItemHeader = 9;
constexpr size_t kEntryGuess = 24;  // bytes reserved per result entry up front

// Buffers that every item of a batch reuses, so that items whose templates
// are already known cost no heap traffic beyond the growth of the result.
struct ItemScratch {
    FactParts fact;  // compressed text, template and values
    FusionFrame frame;
    std::vector<uint32_t> changed;  // sources whose registry file is due
    // The memo of a source's first reading, handed to the source once the
    // reading made it (so that its second reading already finds one).
    FactMemo first_memo;

    void keep_small() {
        kv::keep_small(fact.text);
        kv::keep_small(fact.tmpl);
        kv::keep_small(fact.redo_tmpl);
        kv::keep_small(changed);
        if (fact.parts.values.capacity() * sizeof(std::string_view) > kKeepBytes) fact.parts.values.release();
    }
};

// Appends one entry for the item: its packet, or the empty entry (length 0)
// when any step fails. The 4-byte length is written first as 0 and patched
// once the packet stands, so a failure leaves exactly the empty entry.
void run_item(FusionState& ctx, const FactCompressor& comp, std::string_view root, uint32_t aid,
              bool full, const uint8_t* record, size_t record_len, ItemScratch& s, std::string& out,
              std::vector<uint32_t>* changed) {
    const size_t len_at = out.size();
    put_u32(out, 0);

    // A source already in memory lends its memo of the last record, and is
    // handed on so that it is looked up once.
    SourceState* src = source_find(ctx, aid);
    if (!src) s.first_memo.truncate(0);
    if (!compress_fact_parts(comp, record, record_len, s.fact, src ? &src->fact_memo : &s.first_memo)) return;
    const Decomposition& parts = s.fact.parts;

    // A FULL body is the source id in decimal, ";" and the fact text, which
    // the receiver's decomposition drops up to the ";".
    const OutgoingReading reading{.aid = aid,
                                  .full = full,
                                  .tmpl = s.fact.tmpl,
                                  .values = std::span<const std::string_view>(parts.values.data(), parts.values.size()),
                                  .ts_text = parts.ts,
                                  .full_head = {},
                                  .full_tail = s.fact.text,
                                  .aid_head = true,
                                  .ts_bytes = s.fact.ts_bytes,
                                  .src = src,
                                  .repeat = src ? &s.fact.repeat : nullptr};
    const size_t packet_at = out.size();
    if (reading_to_packet(ctx, root, reading, s.frame, out, changed) != SendOutcome::kSent) return;
    if (!src) {
        // The source exists now (loaded or created): its memo is this one.
        if (SourceState* made = source_find(ctx, aid)) std::swap(made->fact_memo, s.first_memo);
    }
    const uint32_t n = static_cast<uint32_t>(out.size() - packet_at);
    store_u32be(out.data() + len_at, n);
}

}  // namespace

BatchStatus run_batch(const uint8_t* in, size_t in_len, CompressorLookup find_compressor,
                      std::string& out, FusionContext* fixed) {
    out.clear();
    if (in == nullptr || in_len < kRequestHeader) return BatchStatus::kRejected;
    ByteReader r(in, in_len);
    uint64_t comp_handle = 0, ctx_id = 0;
    uint32_t n_items = 0, root_len = 0;
    r.u64(comp_handle);
    r.u64(ctx_id);
    r.u32(n_items);
    r.u32(root_len);
    std::string_view root;
    if (!r.bytes(root_len, root)) return BatchStatus::kRejected;
    if (!utf8_valid(root) || fixed) root = {};  // not a usable path: run without a registry

    std::shared_ptr<FactCompressor> comp = find_compressor(comp_handle);
    if (!comp) return BatchStatus::kRejected;
    std::shared_ptr<FusionContext> held;
    FusionContext* ctx = fixed;
    if (!ctx) {
        held = acquire_context(ctx_id);
        if (!held) return BatchStatus::kRejected;
        ctx = held.get();
    }

    // N is announced by the caller; only as many items as the remaining bytes
    // can frame (plus the one empty entry of a framing failure) can appear.
    const size_t framable = r.remaining() / kItemHeader + 1;
    const size_t expect = n_items < framable ? n_items : framable;
    out.reserve(4 + expect * kEntryGuess);
    put_u32(out, n_items);

    // Kept per thread, so that a steady stream of batches allocates nothing
    // for its items; a buffer that one huge fact grew is given back when the
    // call ends.
    ItemScratch& scratch = thread_work<ItemScratch>();
    scratch.fact.tmpl.reserve(256);
    std::lock_guard<std::mutex> hold(ctx->lock);
    for (uint32_t i = 0; i < n_items; ++i) {
        uint32_t aid = 0, record_len = 0;
        uint8_t strategy = 0;
        std::string_view record;
        if (!r.u32(aid) || !r.u8(strategy) || !r.u32(record_len) || !r.bytes(record_len, record)) {
            put_u32(out, 0);  // the framing failed: this item's empty entry ends the batch
            break;
        }
        run_item(*ctx, *comp, root, aid, strategy != 0, reinterpret_cast<const uint8_t*>(record.data()),
                 record.size(), scratch, out, root.empty() ? nullptr : &scratch.changed);
    }
    // Each changed source's file is written once, with its state after the
    // whole batch: the files end up as per-item saves would leave them, and
    // as no packet leaves before the call returns, no receiver can hold a
    // state that a crash before this point would lose.
    if (!scratch.changed.empty()) {
        std::sort(scratch.changed.begin(), scratch.changed.end());
        const auto last = std::unique(scratch.changed.begin(), scratch.changed.end());
        for (auto it = scratch.changed.begin(); it != last; ++it) save_registry(*ctx, *it, root);
        scratch.changed.clear();
    }
    // Only now, after every save of the batch, may sources leave memory.
    trim_sources(*ctx);
    return BatchStatus::kDone;
}

}  // namespace kv

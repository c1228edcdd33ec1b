// Entry points of durable contexts (extensions, include/korvantessel_tamrel_ext.h).
#include "korvantessel_tamrel_ext.h"

#include <string>

#include "capi/handle_table.h"
#include "capi/handles.h"
#include "capi/negotiate.h"
#include "durable/durable_context.h"
#include "util/bytes.h"
#include "util/workspace.h"

namespace kv {
namespace {

// Durable-context handles count up from 1 << 40, apart from the other tables.
HandleTable<DurableContext>& durable_table() {
    // The table is created on first use and never destroyed, so it stays valid through program
    // exit.
    static auto* table = new HandleTable<DurableContext>(uint64_t(1) << 40);
    return *table;
}

// The calling thread's last failure, as errno is kept.
std::string& last_error() {
    // One string per thread, so a failure on one thread never replaces another thread's message.
    thread_local std::string text;
    return text;
}

struct Scratch {
    std::string bytes, err;
    void keep_small() {
        kv::keep_small(bytes);
        kv::keep_small(err);
    }
};

// The message moves into last_error without a copy. The scratch err then holds the earlier message
// until the next failure overwrites it. Every entry point that fails returns this 0, and open
// turns it into the null handle.
int32_t failed(std::string& err) {
    last_error().swap(err);
    return 0;
}

// Returns null for a handle that was never issued or is already released. The returned reference
// keeps the context alive even if another thread closes the handle meanwhile.
std::shared_ptr<DurableContext> find(uint64_t handle, std::string& err) {
    std::shared_ptr<DurableContext> ctx = durable_table().get(handle);
    if (!ctx) err = "no durable context has the handle " + std::to_string(handle);
    return ctx;
}

// A null or empty position means no position, passed on as nullopt. Otherwise it is a view of the
// caller's bytes, valid only during this call.
Position position_arg(const uint8_t* pos, size_t pos_len) {
    if (pos == nullptr || pos_len == 0) return std::nullopt;
    return as_view(pos, pos_len);
}

// The common path of run, decompress and batch: refuse an empty request, find the context, let it
// answer into a view, then negotiate that view into out. Any failure records err as the thread's
// last error and returns 0.
int32_t durable_call(DurableCall kind, uint64_t handle, const uint8_t* in, size_t in_len, const uint8_t* pos,
                     size_t pos_len, uint8_t* out, size_t out_cap) {
    CallScope call;
    std::string& err = thread_work<Scratch>().err;
    if (in == nullptr || in_len == 0) {
        err = "an empty request";
        return failed(err);
    }
    std::shared_ptr<DurableContext> ctx = find(handle, err);
    if (!ctx) return failed(err);
    // Lets the context resolve compressor handles named in a request through the compressor table
    // without holding that table's lock.
    auto compressor = [](uint64_t h) { return compressor_table().get(h); };
    const std::optional<std::string_view> answer =
        ctx->call(kind, as_view(in, in_len), position_arg(pos, pos_len), compressor, err);
    if (!answer) return failed(err);
    return negotiate(*answer, out, out_cap);
}

// Runs f on the context: 1 when it succeeds, otherwise 0 with f's message kept as the last error.
template <class F>
int32_t yes_no(uint64_t handle, F&& f) {
    CallScope call;
    std::string& err = thread_work<Scratch>().err;
    std::shared_ptr<DurableContext> ctx = find(handle, err);
    if (!ctx) return failed(err);
    return f(*ctx, err) ? 1 : failed(err);
}

}  // namespace
}  // namespace kv

extern "C" {

uint64_t kvx_durable_open_v1(const uint8_t* dir, size_t dir_len, const uint8_t* options, size_t options_len) noexcept {
    kv::CallScope call;
    std::string& err = kv::thread_work<kv::Scratch>().err;
    if (dir == nullptr || dir_len == 0) {
        err = "no directory given";
        return kv::failed(err);
    }
    kv::DurableOptions opts;
    // Null options are read as an empty text, so read_durable_options decides the defaults.
    if (!kv::read_durable_options(options ? kv::as_view(options, options_len) : std::string_view(), opts, err))
        return kv::failed(err);
    std::shared_ptr<kv::DurableContext> ctx = kv::DurableContext::open(std::string(kv::as_view(dir, dir_len)), opts, err);
    if (!ctx) return kv::failed(err);
    // The table hands out handles counting from 1 << 40, apart from the other handle tables.
    return kv::durable_table().insert(std::move(ctx));
}

int32_t kvx_durable_close_v1(uint64_t handle) noexcept {
    kv::CallScope call;
    std::string& err = kv::thread_work<kv::Scratch>().err;
    std::shared_ptr<kv::DurableContext> ctx = kv::find(handle, err);
    if (!ctx) return kv::failed(err);
    // The handle is released before close runs, so no later call can find it. ctx keeps the
    // context alive until close returns, and the handle stays released even if close fails.
    kv::durable_table().release(handle);
    return ctx->close(err) ? 1 : kv::failed(err);
}

int32_t kvx_durable_run_json_v1(uint64_t handle, const uint8_t* in, size_t in_len, const uint8_t* pos, size_t pos_len,
                                uint8_t* out, size_t out_cap) noexcept {
    return kv::durable_call(kv::DurableCall::kRun, handle, in, in_len, pos, pos_len, out, out_cap);
}

int32_t kvx_durable_decompress_json_v1(uint64_t handle, const uint8_t* in, size_t in_len, const uint8_t* pos,
                                       size_t pos_len, uint8_t* out, size_t out_cap) noexcept {
    return kv::durable_call(kv::DurableCall::kDecompress, handle, in, in_len, pos, pos_len, out, out_cap);
}

int32_t kvx_durable_batch_v1(uint64_t handle, const uint8_t* in, size_t in_len, const uint8_t* pos, size_t pos_len,
                             uint8_t* out, size_t out_cap) noexcept {
    return kv::durable_call(kv::DurableCall::kBatch, handle, in, in_len, pos, pos_len, out, out_cap);
}

int32_t kvx_durable_forward_v1(uint64_t handle, const uint8_t* packets, size_t packets_len, const uint8_t* pos,
                               size_t pos_len) noexcept {
    return kv::yes_no(handle, [&](kv::DurableContext& c, std::string& e) {
        // An empty packet list is refused here, before the context sees it.
        if (packets == nullptr || packets_len == 0) {
            e = "an empty list of packets to forward";
            return false;
        }
        return c.forward(kv::as_view(packets, packets_len), kv::position_arg(pos, pos_len), e);
    });
}

int32_t kvx_durable_begin_v1(uint64_t handle) noexcept {
    return kv::yes_no(handle, [](kv::DurableContext& c, std::string& e) { return c.begin(e); });
}

int32_t kvx_durable_commit_v1(uint64_t handle, const uint8_t* pos, size_t pos_len) noexcept {
    return kv::yes_no(handle, [&](kv::DurableContext& c, std::string& e) {
        return c.commit(kv::position_arg(pos, pos_len), e);
    });
}

int32_t kvx_durable_abort_v1(uint64_t handle) noexcept {
    return kv::yes_no(handle, [](kv::DurableContext& c, std::string& e) { return c.abort(e); });
}

int32_t kvx_durable_sync_v1(uint64_t handle) noexcept {
    return kv::yes_no(handle, [](kv::DurableContext& c, std::string& e) { return c.sync(e); });
}

int32_t kvx_durable_compact_v1(uint64_t handle) noexcept {
    return kv::yes_no(handle, [](kv::DurableContext& c, std::string& e) { return c.compact(e); });
}

int32_t kvx_durable_confirm_v1(uint64_t handle, uint64_t up_to) noexcept {
    return kv::yes_no(handle, [up_to](kv::DurableContext& c, std::string& e) { return c.confirm(up_to, e); });
}

int32_t kvx_durable_position_v1(uint64_t handle, uint8_t* out, size_t out_cap) noexcept {
    kv::CallScope call;
    kv::Scratch& s = kv::thread_work<kv::Scratch>();
    std::shared_ptr<kv::DurableContext> ctx = kv::find(handle, s.err);
    if (!ctx) return kv::failed(s.err);
    // The answer is seq as eight bytes from put_u64, followed by the position bytes as they are.
    auto [seq, pos] = ctx->position();
    s.bytes.clear();
    kv::put_u64(s.bytes, seq);
    s.bytes += pos;
    return kv::negotiate(s.bytes, out, out_cap);
}

int32_t kvx_durable_status_v1(uint64_t handle, uint8_t* out, size_t out_cap) noexcept {
    kv::CallScope call;
    kv::Scratch& s = kv::thread_work<kv::Scratch>();
    std::shared_ptr<kv::DurableContext> ctx = kv::find(handle, s.err);
    if (!ctx) return kv::failed(s.err);
    const kv::DurableStatus st = ctx->status();
    s.bytes.clear();
    // Nine 64-bit values in this fixed order, 72 bytes in all. A caller reads them by offset, so
    // any change to the order or count changes the answer's layout.
    for (uint64_t v : {st.written_seq, st.durable_seq, st.outbox_first, st.outbox_next, st.outbox_packets,
                       st.outbox_bytes, st.journal_bytes, st.sources, st.flags})
        kv::put_u64(s.bytes, v);
    return kv::negotiate(s.bytes, out, out_cap);
}

int32_t kvx_durable_pending_v1(uint64_t handle, uint64_t from_seq, uint32_t max_packets, uint8_t* out,
                               size_t out_cap) noexcept {
    kv::CallScope call;
    kv::Scratch& s = kv::thread_work<kv::Scratch>();
    std::shared_ptr<kv::DurableContext> ctx = kv::find(handle, s.err);
    if (!ctx) return kv::failed(s.err);
    s.bytes.clear();
    // The context appends pending packets starting at from_seq, up to max_packets of them, into
    // the cleared buffer.
    ctx->pending(from_seq, max_packets, s.bytes);
    return kv::negotiate(s.bytes, out, out_cap);
}

int32_t kvx_durable_last_error_v1(uint8_t* out, size_t out_cap) noexcept {
    // Reads the calling thread's last failure without clearing it. Returns 0 when no failure has
    // been recorded on this thread.
    const std::string& e = kv::last_error();
    if (e.empty()) return 0;
    return kv::negotiate(e, out, out_cap);
}

}  // extern "C"

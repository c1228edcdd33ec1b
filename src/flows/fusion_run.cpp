// The sender's JSON call: a raw reading in, the packet that carries it out.
#include <mutex>
#include <span>

#include "decompose/decompose.h"
#include "flows/error_texts.h"
#include "flows/json_calls.h"
#include "flows/reading_packet.h"
#include "flows/requests.h"
#include "util/ascii.h"
#include "util/utf8.h"
#include "util/workspace.h"

namespace kv {
namespace {

// The template and packet of a call, reused from call to call.
struct RunWork {
    std::string tmpl, packet;
    void keep_small() {
        kv::keep_small(tmpl);
        kv::keep_small(packet);
    }
};

bool full_strategy(std::string_view s) { return ascii_iequals(s, "full_packet") || ascii_iequals(s, "full"); }

}  // namespace

uint32_t source_id_prefix(std::string_view raw) {
    const size_t semi = raw.find(';');
    if (semi == std::string_view::npos) return 0;
    std::string_view p = trim_unicode_space(raw.substr(0, semi));
    uint32_t v = 0;
    return parse_decimal_u32(p, v) ? v : 0;
}

namespace {

// Either context: the cache's for ctx_id (with the request's registry), or
// `fixed` (without one).
JsonAnswer run(ContextCache* cache, FusionContext* fixed, std::string_view request, CallNote* note) {
    FusionRunReq req;
    if (!read_fusion_run_req(request, req)) return err::kInvalidJson;

    RunWork& work = thread_work<RunWork>();
    std::string& tmpl = work.tmpl;
    std::string& packet = work.packet;

    Decomposition d;
    if (!decompose(req.raw_input, tmpl, d)) return err::kAutoDecomposeFailed;
    const uint32_t aid = req.src_aid ? *req.src_aid : source_id_prefix(req.raw_input);
    const bool full = full_strategy(req.strategy);
    CallContext call;
    if (!pick_context(cache, fixed, req.ctx_id, req.registry_root, call)) return std::nullopt;
    FusionContext* const ctx = call.ctx;
    const std::string_view root = call.root;
    // A FULL packet carries the reading as sent, source id prefix included,
    // so the receiver can decompose it again.
    const OutgoingReading reading{aid,  full, tmpl, std::span(d.values.data(), d.values.size()),
                                  d.ts, {},   req.raw_input};
    FusionFrame frame;
    packet.clear();
    {
        // Held from the registry load to the save, so the load, encode and
        // save of one call never interleave with another call on the context.
        std::lock_guard<std::mutex> hold(ctx->lock);
        const SendOutcome sent = reading_to_packet(*ctx, root, reading, frame, packet);
        trim_sources(*ctx);  // after the save; even a refused reading may have loaded its source
        // Past a receiver's limits the answer names the limit: the host
        // must learn that this reading can never travel as it is.
        if (sent == SendOutcome::kTooManySensors) return err::kTooManySensors;
        if (sent == SendOutcome::kPacketTooLarge) return err::kPacketTooLarge;
        if (sent != SendOutcome::kSent) return std::nullopt;
    }
    if (note) note->packet = packet;
    return std::string_view(packet);
}

}  // namespace

JsonAnswer run_json(ContextCache& cache, std::string_view request) { return run(&cache, nullptr, request, nullptr); }

JsonAnswer run_json_on(FusionContext& ctx, std::string_view request, CallNote& note) {
    note.packet = {};
    return run(nullptr, &ctx, request, &note);
}

}  // namespace kv

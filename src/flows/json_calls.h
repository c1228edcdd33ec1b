// The two JSON calls, on a given context cache (the entry points pass the
// process-wide one). The request bytes are read in place. A call answers
// its JSON text, which is a fixed text or lies in the calling thread's
// workspace (valid until the call ends), or nothing when it fails without
// an answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "context/context_cache.h"
#include "fusion/reading_limits.h"

namespace kv {

using JsonAnswer = std::optional<std::string_view>;

// A JSON request naming a reading to the wire packet that sends it.
JsonAnswer run_json(ContextCache& cache, std::string_view request);

// A JSON request holding a Base64 packet to the rendered JSON object of the
// reading it carries.
JsonAnswer decompress_json(ContextCache& cache, std::string_view request);

// What a call did to its context, for a caller that keeps a journal of it:
// `packet` is the packet the run made, or the packet the decompression
// applied when it changed the state (a FULL it learned, a DIFF it stored);
// empty otherwise. It lies in the calling thread's workspace until the
// thread's next call.
struct CallNote {
    std::string_view packet;
};

// The two calls on one given context instead of the cache's, with no
// registry files whatever the request names (a durable context keeps its
// state itself). The context's lock is taken inside, as above.
JsonAnswer run_json_on(FusionContext& ctx, std::string_view request, CallNote& note);
JsonAnswer decompress_json_on(FusionContext& ctx, std::string_view request, CallNote& note);

// The context a JSON call works on, and its registry directory: `fixed`
// without one (a durable context keeps its state itself), or else the
// cache's context for ctx_id with the request's directory, held for the
// call. False when the cache gives none.
struct CallContext {
    std::shared_ptr<FusionContext> held;
    FusionContext* ctx = nullptr;
    std::string_view root;
};
inline bool pick_context(ContextCache* cache, FusionContext* fixed, uint64_t ctx_id,
                         const std::optional<std::string_view>& root, CallContext& out) {
    if (fixed) {
        out.ctx = fixed;
        return true;
    }
    out.root = root.value_or(std::string_view());
    out.held = cache->acquire(ctx_id);
    out.ctx = out.held.get();
    return out.ctx != nullptr;
}

// Applies the state change of one packet (FULL or DIFF; HEART and any other
// command change nothing and succeed) to `state` as a receiver does, without
// registry or answer. False when the packet is malformed or does not apply
// (a DIFF for a template the state lacks); nothing changed then. Takes
// state.lock.
bool apply_packet(FusionState& state, std::string_view packet);

// The source id a reading names before its first ";" (0 when it names none).
uint32_t source_id_prefix(std::string_view raw);

}  // namespace kv

// The process-wide cache of JSON-layer contexts: one fusion state per context
// number, kept from call to call, dropped after an hour without use or when
// room is needed. Callers that pass a registry directory lose nothing when a
// context is dropped: the next context reloads each source from its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "fusion/fusion_state.h"
#include "util/keyed_hash.h"

namespace kv {

// Sources one context keeps in memory. Past it the least recently used
// leave: with a registry they come back from their files on next use, as any
// source does; without one the next HEART or DIFF for them fails, and the
// sender's next FULL teaches the source again.
inline constexpr size_t kContextMaxSources = 65536;

// A fusion state whose sources are bounded.
struct FusionContext : FusionState {
    explicit FusionContext(size_t max = kContextMaxSources) { max_sources = max; }
};

// Whole seconds since the Unix epoch; 0 before it.
uint64_t wall_clock_seconds();

class ContextCache {
public:
    static constexpr uint64_t kIdleLimit = 3600;  // dropped once idle for more than this
    static constexpr size_t kCapacity = 2048;

    // The clock is a parameter so that tests can move time without sleeping,
    // the source bound so that they can reach it with few sources.
    explicit ContextCache(std::function<uint64_t()> clock = wall_clock_seconds,
                          size_t max_sources = kContextMaxSources);

    // The context of ctx_id (0 and 1 name the same one), created when the
    // cache holds none. Null only if the cache became unusable; no such state
    // exists today, but callers treat it as their failure result. Constant
    // time: idle entries are purged from the least recently used end only.
    std::shared_ptr<FusionContext> acquire(uint64_t ctx_id);

    size_t size() const;
    bool contains(uint64_t ctx_id) const;

private:
    struct Entry {
        uint64_t key;
        uint64_t last_use;
        std::shared_ptr<FusionContext> ctx;
    };
    using Order = std::list<Entry>;

    static uint64_t key_of(uint64_t ctx_id) { return ctx_id >= 2 ? ctx_id : 1; }

    std::function<uint64_t()> clock_;
    size_t max_sources_;
    mutable std::mutex lock_;
    Order order_;                               // least recently used first
    KeyedMap<uint64_t, Order::iterator> index_;  // key -> its place in order_
};

// The process-wide cache, created on first use and never destroyed.
ContextCache& context_cache();

inline std::shared_ptr<FusionContext> acquire_context(uint64_t ctx_id) {
    return context_cache().acquire(ctx_id);
}

}  // namespace kv

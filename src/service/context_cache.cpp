/*
 * Keeps FusionContext objects shared between calls, keyed by key_of(ctx_id) and stamped with their
 * last use from an injected clock. acquire first drops every entry idle longer than kIdleLimit. It
 * then returns the stored context, or creates one sized by max_sources_, evicting the entry with
 * the oldest last use when the map already holds kCapacity. Every map access happens under lock_,
 * and context_cache() hands out one process-wide instance.
 */
#include "service/context_cache.h"

#include <chrono>
#include <vector>

namespace kv {

uint64_t wall_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before the epoch gives a negative count, which is clamped to 0.
    return secs > 0 ? uint64_t(secs) : 0;
}

ContextCache::ContextCache(std::function<uint64_t()> clock, size_t max_sources)
    : clock_(std::move(clock)), max_sources_(max_sources) {}

std::shared_ptr<FusionContext> ContextCache::acquire(uint64_t ctx_id) {
    const uint64_t key = key_of(ctx_id);
    const uint64_t now = clock_();
    // References the cache lets go of are dropped after the lock is released,
    // so destroying a large context never delays other callers.
    std::vector<std::shared_ptr<FusionContext>> dropped;
    std::shared_ptr<FusionContext> result;
    {
        std::lock_guard<std::mutex> g(lock_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // If the clock went backwards, last_use is later than now and the age is taken as 0,
            // so such an entry is kept.
            const uint64_t age = now > it->second.last_use ? now - it->second.last_use : 0;
            if (age > kIdleLimit) {
                dropped.push_back(std::move(it->second.ctx));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
        auto found = entries_.find(key);
        if (found != entries_.end()) {
            found->second.last_use = now;
            result = found->second.ctx;
        } else {
            // Eviction runs only when a new key is added; the scan keeps the first of several
            // entries with equal last_use.
            if (entries_.size() >= kCapacity) {
                auto oldest = entries_.begin();
                for (auto it = entries_.begin(); it != entries_.end(); ++it)
                    if (it->second.last_use < oldest->second.last_use) oldest = it;
                dropped.push_back(std::move(oldest->second.ctx));
                entries_.erase(oldest);
            }
            result = std::make_shared<FusionContext>(max_sources_);
            entries_.emplace(key, Entry{result, now});
        }
    }
    return result;
}

size_t ContextCache::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}

bool ContextCache::contains(uint64_t ctx_id) const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.count(key_of(ctx_id)) != 0;
}

ContextCache& context_cache() {
    static ContextCache* cache = new ContextCache();
    return *cache;
}

}  // namespace kv

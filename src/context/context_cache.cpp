#include "context/context_cache.h"

#include <chrono>
#include <vector>

namespace kv {

uint64_t wall_clock_seconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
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
        auto drop_front = [&] {
            dropped.push_back(std::move(order_.front().ctx));
            index_.erase(order_.front().key);
            order_.pop_front();
        };
        // Entries are ordered by their last use, so the idle ones are all at
        // the front. A clock that went back counts as age 0: nothing is
        // dropped early.
        while (!order_.empty() && now > order_.front().last_use && now - order_.front().last_use > kIdleLimit)
            drop_front();
        if (auto found = index_.find(key); found != index_.end()) {
            found->second->last_use = now;
            order_.splice(order_.end(), order_, found->second);
            result = found->second->ctx;
        } else {
            if (order_.size() >= kCapacity) drop_front();
            result = std::make_shared<FusionContext>(max_sources_);
            order_.push_back(Entry{key, now, result});
            index_.emplace(key, std::prev(order_.end()));
        }
    }
    return result;
}

size_t ContextCache::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return order_.size();
}

bool ContextCache::contains(uint64_t ctx_id) const {
    std::lock_guard<std::mutex> g(lock_);
    return index_.count(key_of(ctx_id)) != 0;
}

ContextCache& context_cache() {
    static ContextCache* cache = new ContextCache();
    return *cache;
}

}  // namespace kv

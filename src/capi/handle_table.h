// Process-wide tables that map 64-bit handles to reference-counted objects.
// The table lock is held only for a probe, insert or removal; callers work on
// the object through their own reference, so freeing a handle while another
// thread uses it is safe: the last reference destroys the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "util/keyed_hash.h"

namespace kv {

template <class T>
class HandleTable {
public:
    explicit HandleTable(uint64_t first_handle) : next_(first_handle) {}

    // Issues a fresh handle for obj. Handles are never reused, and a number is
    // consumed even if the caller later fails.
    uint64_t insert(std::shared_ptr<T> obj) {
        uint64_t h = next_.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<T> replaced;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto& slot = map_[h];
            replaced.swap(slot);
            slot = std::move(obj);
        }
        return h;  // `replaced` (never expected) is released outside the lock
    }

    // A reference to the object, or null for 0 and unknown handles.
    std::shared_ptr<T> get(uint64_t h) const {
        if (h == 0) return nullptr;
        std::lock_guard<std::mutex> g(lock_);
        auto it = map_.find(h);
        return it == map_.end() ? nullptr : it->second;
    }

    // Removes the handle; true if it named an object.
    bool release(uint64_t h) {
        if (h == 0) return false;
        std::shared_ptr<T> dropped;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto it = map_.find(h);
            if (it == map_.end()) return false;
            dropped = std::move(it->second);
            map_.erase(it);
        }
        return true;  // the object dies here unless a call still holds it
    }

    size_t size() const {
        std::lock_guard<std::mutex> g(lock_);
        return map_.size();
    }

private:
    std::atomic<uint64_t> next_;
    mutable std::mutex lock_;
    KeyedMap<uint64_t, std::shared_ptr<T>> map_;
};

}  // namespace kv

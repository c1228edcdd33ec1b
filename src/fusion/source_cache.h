// Room in each source for what a floor above fusion keeps about it (the
// receiver's answer skeletons, flows/answer_skeleton.h). The source owns it,
// so it goes when the source is dropped or replaced, but fusion never looks
// inside: the type is known only where it is used.
#pragma once

namespace kv {

class SourceCache {
public:
    SourceCache() = default;
    ~SourceCache() { reset(); }
    // Only a cache, and it holds for its own source alone: a copy starts
    // without it.
    SourceCache(const SourceCache&) noexcept {}
    SourceCache& operator=(const SourceCache& o) noexcept {
        if (this != &o) reset();
        return *this;
    }
    SourceCache(SourceCache&& o) noexcept : held_(o.held_), drop_(o.drop_) { o.release(); }
    SourceCache& operator=(SourceCache&& o) noexcept {
        if (this != &o) {
            reset();
            held_ = o.held_;
            drop_ = o.drop_;
            o.release();
        }
        return *this;
    }

    // The T kept here, made empty first when there is none (or one of
    // another type, which is dropped).
    template <class T>
    T& get() {
        if (drop_ != &drop<T>) {
            T* made = new T();
            reset();
            held_ = made;
            drop_ = &drop<T>;
        }
        return *static_cast<T*>(held_);
    }

    void reset() noexcept {
        if (drop_ != nullptr) drop_(held_);
        release();
    }

private:
    template <class T>
    static void drop(void* p) noexcept {
        delete static_cast<T*>(p);
    }
    void release() noexcept {
        held_ = nullptr;
        drop_ = nullptr;
    }

    void* held_ = nullptr;
    void (*drop_)(void*) noexcept = nullptr;  // also tells the type of what is held
};

}  // namespace kv

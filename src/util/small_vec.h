// A vector of trivially copyable elements that keeps its first N entries
// inline and only allocates beyond that. Used on hot paths (decomposed
// values, diff payloads) where the common case is small.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace kv {

template <class T, size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T>, "SmallVec holds trivially copyable types");

public:
    SmallVec() = default;
    SmallVec(const SmallVec& o) { assign(o.data(), o.size()); }
    SmallVec& operator=(const SmallVec& o) {
        if (this != &o) {
            clear();
            assign(o.data(), o.size());
        }
        return *this;
    }
    // Moving takes over a heap block and leaves the source empty on its
    // inline storage; inline elements are copied, as they must be.
    SmallVec(SmallVec&& o) noexcept { take(o); }
    SmallVec& operator=(SmallVec&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }
    ~SmallVec() {
        if (heap_) ::operator delete(heap_);
    }

    T* data() { return heap_ ? heap_ : reinterpret_cast<T*>(inline_); }
    const T* data() const { return heap_ ? heap_ : reinterpret_cast<const T*>(inline_); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    T& back() { return data()[size_ - 1]; }

    void clear() { size_ = 0; }
    // Empty, and back on the inline storage: a heap block is freed.
    void release() {
        if (heap_) ::operator delete(heap_);
        heap_ = nullptr;
        size_ = cap_ = 0;
    }
    void push_back(const T& v) {
        if (size_ == capacity()) grow(size_ + 1);
        data()[size_++] = v;
    }
    void append(const T* p, size_t n) {
        if (size_ + n > capacity()) grow(size_ + n);
        if (n) std::memcpy(static_cast<void*>(data() + size_), p, n * sizeof(T));
        size_ += n;
    }
    void resize(size_t n) {
        if (n > capacity()) grow(n);
        if (n > size_) std::memset(static_cast<void*>(data() + size_), 0, (n - size_) * sizeof(T));
        size_ = n;
    }
    size_t capacity() const { return heap_ ? cap_ : N; }
    bool on_heap() const { return heap_ != nullptr; }

private:
    void take(SmallVec& o) noexcept {
        if (o.heap_) {
            heap_ = o.heap_;
            cap_ = o.cap_;
            size_ = o.size_;
            o.heap_ = nullptr;
            o.size_ = o.cap_ = 0;
        } else {
            if (o.size_) std::memcpy(static_cast<void*>(inline_), o.inline_, o.size_ * sizeof(T));
            size_ = o.size_;
            o.size_ = 0;
        }
    }
    void assign(const T* p, size_t n) {
        size_ = 0;
        append(p, n);
    }
    void grow(size_t need) {
        size_t cap = capacity() * 2;
        if (cap < need) cap = need;
        // Through operator new, so that allocation counters see the growth.
        T* mem = static_cast<T*>(::operator new(cap * sizeof(T)));
        if (size_) std::memcpy(static_cast<void*>(mem), data(), size_ * sizeof(T));
        if (heap_) ::operator delete(heap_);
        heap_ = mem;
        cap_ = cap;
    }

    // Raw bytes rather than T[N]: elements with a default constructor (a
    // string_view) would otherwise be initialised on every construction,
    // which for the larger inline sizes costs more than the work itself.
    alignas(T) unsigned char inline_[N * sizeof(T)];
    T* heap_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace kv

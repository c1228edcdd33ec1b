// Per-thread buffers reused from call to call, and the one rule that keeps
// them small: a buffer that one call grew beyond kScratchKeepBytes is let go
// when that call ends. A steady stream of ordinary requests therefore does
// not allocate, while one huge request costs its memory only while it runs
// (no thread keeps megabytes for the rest of its life).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace kv {

inline constexpr size_t kScratchKeepBytes = size_t(1) << 20;

// For std::string and std::vector.
template <class Buffer>
void trim_scratch(Buffer& b) {
    if (b.capacity() * sizeof(typename Buffer::value_type) > kScratchKeepBytes) Buffer().swap(b);
}

// Bytes without a size of their own, so growing them never fills them with
// zeros first: for buffers that are written in place up to a bound much
// larger than what the text will really take.
class ScratchBytes {
public:
    char* data() { return p_.get(); }
    const char* data() const { return p_.get(); }
    size_t capacity() const { return cap_; }
    // Room for at least n bytes; the first `keep` bytes survive a move.
    char* reserve(size_t n, size_t keep = 0) {
        if (n <= cap_) return p_.get();
        std::unique_ptr<char[]> q(new char[n]);
        if (keep) std::memcpy(q.get(), p_.get(), keep);
        p_ = std::move(q);
        cap_ = n;
        return p_.get();
    }
    void trim() {
        if (cap_ > kScratchKeepBytes) {
            p_.reset();
            cap_ = 0;
        }
    }

private:
    std::unique_ptr<char[]> p_;
    size_t cap_ = 0;
};

}  // namespace kv

// A byte buffer whose size is set without writing its bytes. A text written
// through a cursor is sized twice per use, first to the room it may take and
// then to what was written; a std::string would write zeroes over the whole
// room each time.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace kv {

class TextBuffer {
public:
    using value_type = char;

    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    TextBuffer(TextBuffer&& o) noexcept { swap(o); }
    TextBuffer& operator=(TextBuffer&& o) noexcept {
        TextBuffer(std::move(o)).swap(*this);
        return *this;
    }
    TextBuffer& operator=(std::string_view s) {
        assign(s);
        return *this;
    }

    char* data() { return p_.get(); }
    const char* data() const { return p_.get(); }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    std::string_view view() const { return {p_.get(), size_}; }
    operator std::string_view() const { return view(); }

    // Keeps the bytes up to size().
    void reserve(size_t n) {
        if (n <= cap_) return;
        std::unique_ptr<char[]> q(new char[n]);
        if (size_) std::memcpy(q.get(), p_.get(), size_);
        p_ = std::move(q);
        cap_ = n;
    }
    // Bytes past the old size are left as they are (unspecified after growth).
    void resize(size_t n) {
        reserve(n);
        size_ = n;
    }
    void clear() { size_ = 0; }
    void assign(std::string_view s) {
        size_ = 0;
        reserve(s.size());
        if (!s.empty()) std::memcpy(p_.get(), s.data(), s.size());
        size_ = s.size();
    }
    void swap(TextBuffer& o) noexcept {
        std::swap(p_, o.p_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
    }

    friend bool operator==(const TextBuffer& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const TextBuffer& a, const TextBuffer& b) { return a.view() == b.view(); }

private:
    std::unique_ptr<char[]> p_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace kv

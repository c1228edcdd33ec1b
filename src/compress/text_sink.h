// The buffer the fact text and its template are written to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/base64.h"
#include "util/bytes.h"
#include "util/text_buffer.h"

namespace kv {

// Appends to a buffer kept at its full capacity while the text is written,
// so that a piece costs a bounds check and a short copy instead of a
// library call; finish() cuts the buffer to what was written. Over a
// TextBuffer the room is not zeroed first, as a string's would be.
class TextSink {
public:
    explicit TextSink(std::string& s) : str_(&s) { open(0); }
    explicit TextSink(TextBuffer& b) : buf_(&b) { open(0); }

    void need(size_t n) {
        if (size_t(end_ - p_) < n) grow(n);
    }
    void put(char c) {
        need(1);
        *p_++ = c;
    }
    void put(std::string_view v) {
        need(v.size());
        copy_short(p_, v.data(), v.size());
        p_ += v.size();
    }
    // Room for n bytes at the cursor; wrote() moves past what was used.
    char* room(size_t n) {
        need(n);
        return p_;
    }
    void wrote(size_t n) { p_ += n; }
    size_t size() const { return size_t(p_ - base_); }
    const char* data() const { return base_; }
    void finish() { set_size(size()); }

private:
    template <class F>
    void on_buffer(F&& f) {
        if (str_)
            f(*str_);
        else
            f(*buf_);
    }
    void set_size(size_t n) {
        on_buffer([n](auto& b) { b.resize(n); });
    }
    void open(size_t used) {
        on_buffer([&](auto& b) {
            b.resize(b.capacity());
            base_ = b.data();
            end_ = base_ + b.size();
        });
        p_ = base_ + used;
    }
    void grow(size_t n) {
        const size_t used = size();
        on_buffer([&](auto& b) {
            b.resize(used);
            b.reserve(std::max(2 * b.capacity(), used + n));
        });
        open(used);
    }

    std::string* str_ = nullptr;
    TextBuffer* buf_ = nullptr;
    char* base_ = nullptr;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

inline void put_base64(TextSink& out, std::string_view s) {
    char* p = out.room((s.size() + 2) / 3 * 4);
    out.wrote(size_t(base64_url_encode_to(p, reinterpret_cast<const uint8_t*>(s.data()), s.size()) - p));
}

}  // namespace kv

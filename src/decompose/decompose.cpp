#include "decompose/decompose.h"

#include <cstring>

#include "decompose/scratch_arena.h"

namespace kv {
namespace {

// Collects template bytes in the thread's arena. It starts with room for the
// whole input, which covers nearly every reading (values leave, markers come
// in), and grows in place or into a fresh arena block otherwise.
class TemplateBuilder {
public:
    TemplateBuilder(ScratchArena& a, size_t hint) : arena_(a) {
        cap_ = hint < 64 ? 64 : hint;
        buf_ = arena_.alloc(cap_);
    }
    void append(std::string_view s) {
        reserve(s.size());
        std::memcpy(buf_ + len_, s.data(), s.size());
        len_ += s.size();
    }
    void append(const char* s, size_t n) { append(std::string_view(s, n)); }
    std::string_view view() const { return {buf_, len_}; }
    void give_back() { arena_.give_back(buf_, cap_); }

private:
    void reserve(size_t more) {
        if (cap_ - len_ >= more) return;
        size_t cap = cap_ * 2;
        if (cap - len_ < more) cap = len_ + more;
        if (arena_.extend(buf_, cap_, cap)) {
            cap_ = cap;
            return;
        }
        char* p = arena_.alloc(cap);
        std::memcpy(p, buf_, len_);
        buf_ = p;
        cap_ = cap;
    }

    ScratchArena& arena_;
    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// The header's timestamp as a template writes it, between the dot that ends
// the status and the bar that ends the header.
constexpr std::string_view kTsField = ".{TS}|";
static_assert(kTsField.substr(1, kTsMarker.size()) == kTsMarker);

}  // namespace

bool decompose(std::string_view text, std::string& tmpl, Decomposition& d) {
    tmpl.clear();
    d.ts = {};
    d.values.clear();

    // Everything up to the first ';' is a routing prefix, wherever it stands.
    if (size_t semi = text.find(';'); semi != std::string_view::npos) text.remove_prefix(semi + 1);

    const size_t bar = text.find('|');
    if (bar == std::string_view::npos) return false;
    const std::string_view head = text.substr(0, bar);
    const size_t dot = head.rfind('.');
    if (dot == std::string_view::npos) return false;
    d.ts = head.substr(dot + 1);

    ScratchArena& arena = thread_scratch_arena();
    arena.reset();
    TemplateBuilder b(arena, text.size() + 8);
    b.append(head.substr(0, dot));
    b.append(kTsField);

    std::string_view rest = text.substr(bar + 1);
    while (!rest.empty()) {
        const size_t end = rest.find('|');
        const std::string_view seg = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (seg.empty()) continue;

        const size_t gt = seg.find('>');
        const size_t colon = gt == std::string_view::npos ? gt : seg.rfind(':');
        if (colon == std::string_view::npos || colon < gt) {
            b.append(seg);
            b.append("|", 1);
            continue;
        }
        d.values.push_back(seg.substr(gt + 1, colon - gt - 1));
        d.values.push_back(seg.substr(colon + 1));
        b.append(seg.substr(0, gt));
        b.append(kValueTail, sizeof kValueTail);
    }

    tmpl.assign(b.view());
    b.give_back();
    return true;
}

}  // namespace kv

#include "service/flat_object.h"

#include "service/json_writer.h"

#include <charconv>
#include <cstring>

namespace kv::json {

namespace {

// Byte order of two short keys, compared in place (a library call costs more
// than the comparison of a few bytes).
bool key_less(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

bool key_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

constexpr size_t kNumberRoom = 48;  // the longest number text is well below this

}  // namespace

void FlatObject::write(std::string& out) {
    // Stable insertion sort of member indices by key. Rendered readings
    // arrive almost in order (only a few keys, like "t_raw", stand early),
    // so this moves little; equal keys keep their arrival order.
    order_.clear();
    size_t bound = 2;
    for (uint32_t i = 0; i < members_.size(); ++i) {
        const Member& m = members_[i];
        const std::string_view k = view(m.key);
        size_t j = order_.size();
        order_.push_back(i);
        while (j > 0 && key_less(k, view(members_[order_[j - 1]].key))) {
            order_[j] = order_[j - 1];
            --j;
        }
        order_[j] = i;
        bound += escaped_bound(m.key.len) + 2;
        bound += m.kind == Kind::Text ? escaped_bound(m.s.len) : m.kind == Kind::Raw ? m.s.len : kNumberRoom;
    }

    // Written in place into room for the longest possible text, then cut.
    const size_t at = out.size();
    out.resize(at + bound);
    char* w = out.data() + at;
    *w++ = '{';
    bool first = true;
    for (size_t n = 0; n < order_.size(); ++n) {
        // Of several members with one key, the last one set is written.
        if (n + 1 < order_.size() && key_equal(view(members_[order_[n]].key), view(members_[order_[n + 1]].key)))
            continue;
        const Member& m = members_[order_[n]];
        if (!first) *w++ = ',';
        first = false;
        w = write_escaped(w, view(m.key));
        *w++ = ':';
        switch (m.kind) {
            case Kind::Text: w = write_escaped(w, view(m.s)); break;
            case Kind::Raw: {
                const std::string_view r = view(m.s);
                std::memcpy(w, r.data(), r.size());
                w += r.size();
                break;
            }
            case Kind::UInt: w = std::to_chars(w, w + kNumberRoom, m.u).ptr; break;
            case Kind::Bool: {
                const std::string_view b = m.u ? "true" : "false";
                std::memcpy(w, b.data(), b.size());
                w += b.size();
                break;
            }
            case Kind::Float: {
                number_.clear();
                append_double(number_, m.d);
                std::memcpy(w, number_.data(), number_.size());
                w += number_.size();
                break;
            }
        }
    }
    *w++ = '}';
    out.resize(size_t(w - out.data()));
}

}  // namespace kv::json

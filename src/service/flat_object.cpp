#include "service/flat_object.h"

#include "service/json_writer.h"

#include <algorithm>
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

constexpr size_t kNumberRoom = kDoubleRoom;  // also room for any integer

}  // namespace

void FlatObject::order_members() {
    // Member indices ordered by key, by insertion: rendered readings arrive
    // almost in order, so most members are placed after one comparison. A
    // member whose key is already placed takes that place: the last value
    // set is the one kept.
    order_.clear();
    // Shifting later members to make room is paid per member moved. Keys
    // that stop arriving nearly in order (a reading with 10^5 sensors and
    // more) would make that quadratic, so once the moves exceed a budget
    // linear in the member count, the order is built by one sort instead.
    size_t budget = 4 * members_.size() + 64;
    for (uint32_t i = 0; i < members_.size(); ++i) {
        const Member& m = members_[i];
        const std::string_view k = view(m.key);
        // After every placed key that is not greater: the last or the one
        // but last place for nearly every member (a reading's "t_raw" is set
        // before its sensors), else found by halving.
        size_t j = order_.size();
        if (j > 0 && key_less(k, view(members_[order_[j - 1]].key))) --j;
        if (j > 0 && j < order_.size() && key_less(k, view(members_[order_[j - 1]].key))) {
            size_t lo = 0, hi = j - 1;
            while (lo < hi) {
                const size_t mid = (lo + hi) / 2;
                if (key_less(k, view(members_[order_[mid]].key)))
                    hi = mid;
                else
                    lo = mid + 1;
            }
            j = lo;
        }
        if (j > 0 && key_equal(k, view(members_[order_[j - 1]].key)))
            order_[j - 1] = i;
        else if (j == order_.size())
            order_.push_back(i);
        else if (order_.size() - j > budget)
            return order_by_sort();
        else {
            budget -= order_.size() - j;
            order_.insert(order_.begin() + std::ptrdiff_t(j), i);
        }
    }
}

void FlatObject::order_by_sort() {
    // Sorted by the first 16 key bytes as two numbers (rendered keys are
    // shorter than that), so nearly every comparison stays in the sorted
    // array; the full keys are looked at only when those bytes tie, and the
    // member index keeps equal keys in the order they were set.
    struct Sortable {
        uint64_t hi, lo;
        uint32_t index;
    };
    auto prefix = [](std::string_view k, size_t from) {
        uint64_t v = 0;
        for (size_t i = from; i < from + 8; ++i) v = (v << 8) | (i < k.size() ? static_cast<unsigned char>(k[i]) : 0u);
        return v;
    };
    std::vector<Sortable> keys(members_.size());
    for (uint32_t i = 0; i < members_.size(); ++i) {
        const std::string_view k = view(members_[i].key);
        keys[i] = Sortable{prefix(k, 0), prefix(k, 8), i};
    }
    auto same_prefix = [](const Sortable& a, const Sortable& b) { return a.hi == b.hi && a.lo == b.lo; };
    std::sort(keys.begin(), keys.end(), [&](const Sortable& a, const Sortable& b) {
        if (a.hi != b.hi) return a.hi < b.hi;
        if (a.lo != b.lo) return a.lo < b.lo;
        const std::string_view ka = view(members_[a.index].key), kb = view(members_[b.index].key);
        if (key_less(ka, kb)) return true;
        if (key_less(kb, ka)) return false;
        return a.index < b.index;
    });
    order_.clear();
    for (size_t n = 0; n < keys.size(); ++n) {
        const bool replaced = n + 1 < keys.size() && same_prefix(keys[n], keys[n + 1]) &&
                              key_equal(view(members_[keys[n].index].key), view(members_[keys[n + 1].index].key));
        if (!replaced) order_.push_back(keys[n].index);
    }
}

std::string_view FlatObject::write() {
    order_members();
    size_t bound = 2;
    for (const Member& m : members_) {
        bound += escaped_bound(m.key.len) + 2;
        bound += m.kind == Kind::Text ? escaped_bound(m.s.len) : m.kind == Kind::Raw ? m.s.len : kNumberRoom;
    }

    // Written in place into a scratch buffer with room for the longest
    // possible text (it only grows).
    char* const begin = text_.reserve(bound);
    char* w = begin;
    *w++ = '{';
    bool first = true;
    for (size_t n = 0; n < order_.size(); ++n) {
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
            case Kind::Float: w = write_double(w, m.d); break;
        }
    }
    *w++ = '}';
    return std::string_view(begin, size_t(w - begin));
}

}  // namespace kv::json

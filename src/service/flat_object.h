// A JSON object of scalar members that is built once and written once: the
// decompression's answer. Members are appended as they come and ordered
// only when the text is written, with the same rules as json::Value (keys
// in ascending byte order, a later member with an existing key replaces
// it) and the same writer primitives, so the text is exactly the one
// write_compact gives for the equivalent value tree. It skips the tree's
// sorted insertions and per-member copies, which cost more than rendering
// the reading itself. clear() keeps every buffer for the next object.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/scratch.h"

namespace kv::json {

class FlatObject {
public:
    void clear() {
        members_.clear();
        used_ = 0;
    }

    // Texts and keys are copied, so the caller's buffers may change later.
    void text(std::string_view key, std::string_view v) { add(key, Kind::Text).s = store(v); }
    void uint(std::string_view key, uint64_t v) { add(key, Kind::UInt).u = v; }
    void number(std::string_view key, double v) { add(key, Kind::Float).d = v; }
    void boolean(std::string_view key, bool v) { add(key, Kind::Bool).u = v; }
    // A member whose value is ready JSON text (a nested object).
    void raw(std::string_view key, std::string_view json) { add(key, Kind::Raw).s = store(json); }

    // Room for `members` more members holding `bytes` more key and text
    // bytes, so a large object does not grow its buffers step by step.
    void reserve(size_t members, size_t bytes) {
        members_.reserve(members_.size() + members);
        bytes_.reserve(used_ + bytes, used_);
    }

    // The compact text of the object, valid until the object changes.
    std::string_view write();
    // Appends it.
    void write(std::string& out) { out.append(write()); }

    // Lets go of buffers that one unusually large object grew (the rule of
    // util/scratch.h).
    void trim() {
        if (bytes_.capacity() > kScratchKeepBytes) {
            bytes_.trim();
            used_ = 0;
        }
        trim_scratch(members_);
        trim_scratch(order_);
        text_.trim();
    }

private:
    enum class Kind : uint8_t { Text, UInt, Float, Bool, Raw };
    struct Span {
        uint32_t at, len;  // into bytes_
    };
    struct Member {
        Span key;
        union {
            Span s;
            uint64_t u;
            double d;
        };
        Kind kind;
    };

    // Copies v behind what is stored; the buffer only grows (by doubling),
    // so a reused object stores without any size bookkeeping of a string.
    Span store(std::string_view v) {
        const Span sp{uint32_t(used_), uint32_t(v.size())};
        if (bytes_.capacity() - used_ < v.size()) bytes_.reserve(2 * bytes_.capacity() + v.size() + 256, used_);
        if (!v.empty()) std::memcpy(bytes_.data() + used_, v.data(), v.size());
        used_ += v.size();
        return sp;
    }
    Member& add(std::string_view key, Kind kind) {
        Member& m = members_.emplace_back();
        m.key = store(key);
        m.kind = kind;
        return m;
    }
    // Fills order_: member indices by key; of several members with one key,
    // only the last. Near-linear whatever order the keys came in.
    void order_members();
    void order_by_sort();
    std::string_view view(Span sp) const { return std::string_view(bytes_.data() + sp.at, sp.len); }

    std::vector<Member> members_;
    std::vector<uint32_t> order_;
    ScratchBytes bytes_;  // keys and texts, bytes_[0, used_)
    size_t used_ = 0;
    ScratchBytes text_;   // the object's text while writing
};

}  // namespace kv::json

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

    // Appends the compact text of the object.
    void write(std::string& out);

    // Lets go of buffers that one unusually large object grew.
    void trim() {
        constexpr size_t kKeepBytes = size_t(1) << 20, kKeepMembers = 4096;
        if (bytes_.capacity() > kKeepBytes) {
            std::string().swap(bytes_);
            used_ = 0;
        }
        if (members_.capacity() > kKeepMembers) std::vector<Member>().swap(members_);
        if (order_.capacity() > kKeepMembers) std::vector<uint32_t>().swap(order_);
        if (text_.capacity() > kKeepBytes) std::string().swap(text_);
    }

private:
    enum class Kind : uint8_t { Text, UInt, Float, Bool, Raw };
    struct Span {
        uint32_t at, len;  // into bytes_
    };
    struct Member {
        Span key;
        Kind kind;
        Span s;
        uint64_t u;
        double d;
    };

    // Copies v behind what is stored; the buffer only grows (by doubling),
    // so a reused object stores without any size bookkeeping of a string.
    Span store(std::string_view v) {
        const Span sp{uint32_t(used_), uint32_t(v.size())};
        if (bytes_.size() - used_ < v.size()) bytes_.resize(2 * bytes_.size() + v.size() + 256);
        if (!v.empty()) std::memcpy(bytes_.data() + used_, v.data(), v.size());
        used_ += v.size();
        return sp;
    }
    Member& add(std::string_view key, Kind kind) {
        members_.push_back(Member{store(key), kind, {}, 0, 0.0});
        return members_.back();
    }
    std::string_view view(Span sp) const { return std::string_view(bytes_.data() + sp.at, sp.len); }

    std::vector<Member> members_;
    std::vector<uint32_t> order_;
    std::string bytes_;  // keys and texts, bytes_[0, used_)
    size_t used_ = 0;
    std::string text_;    // the object's text while writing
};

}  // namespace kv::json

// The test oracle of the JSON answers: a value tree whose objects keep their
// members sorted by key bytes, written through the library's one writer, and
// the rendering of a fact text into such a tree. The library writes its
// answers straight to text in a key order it fixes ahead; the tests compare
// that text with the tree's.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "flows/render.h"
#include "flows/render_parts.h"
#include "json/json_writer.h"

namespace kv::json {

struct Member;

// A result value. Objects keep their members sorted by key bytes, and
// setting a key that is present replaces its value.
struct Value {
    enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, Text, Array, Object };

    Kind kind = Kind::Null;
    bool b = false;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0.0;
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;

    static Value null();
    static Value boolean(bool v);
    static Value uint(uint64_t v);
    static Value integer(int64_t v);
    static Value number(double v);
    static Value string(std::string_view v);
    static Value array();
    static Value object();

    // Object members.
    void set(std::string_view key, Value v);
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

// Defined here, where Member is complete: building a Value destroys its
// member vector, which clang instantiates at the point of definition.
inline Value Value::null() { return {}; }

inline Value Value::boolean(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
}
inline Value Value::uint(uint64_t v) {
    Value x;
    x.kind = Kind::UInt;
    x.u = v;
    return x;
}
inline Value Value::integer(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
}
inline Value Value::number(double v) {
    Value x;
    x.kind = Kind::Float;
    x.f = v;
    return x;
}
inline Value Value::string(std::string_view v) {
    Value x;
    x.kind = Kind::Text;
    x.text.assign(v);
    return x;
}
inline Value Value::array() {
    Value x;
    x.kind = Kind::Array;
    return x;
}
inline Value Value::object() {
    Value x;
    x.kind = Kind::Object;
    return x;
}

// Key order is plain byte order (std::string_view compares as unsigned char).
inline bool key_less(const Member& a, std::string_view k) { return std::string_view(a.key) < k; }

inline void Value::set(std::string_view key, Value v) {
    auto it = std::lower_bound(members.begin(), members.end(), key, key_less);
    if (it != members.end() && it->key == key)
        it->value = std::move(v);
    else
        members.insert(it, Member{std::string(key), std::move(v)});
}

inline const Value* Value::find(std::string_view key) const {
    auto it = std::lower_bound(members.begin(), members.end(), key, key_less);
    return (it != members.end() && it->key == key) ? &it->value : nullptr;
}

inline bool write_value(const Value& v, Writer& w) {
    switch (v.kind) {
        case Value::Kind::Null: w.null(); return true;
        case Value::Kind::Bool: w.boolean(v.b); return true;
        case Value::Kind::UInt: w.uint(v.u); return true;
        case Value::Kind::Int: w.integer(v.i); return true;
        case Value::Kind::Float: w.number(v.f); return true;
        case Value::Kind::Text: w.string(v.text); return true;
        case Value::Kind::Array:
            w.begin_array();
            for (const Value& item : v.items)
                if (!write_value(item, w)) return false;
            w.end_array();
            return true;
        case Value::Kind::Object:
            w.begin_object();
            for (const Member& m : v.members) {
                w.key(m.key);
                if (!write_value(m.value, w)) return false;
            }
            w.end_object();
            return true;
    }
    return false;
}

// Appends the compact text of v (no white space). False only if the value
// cannot be written, in which case out holds a partial text.
inline bool write_compact(const Value& v, std::string& out) {
    Writer w(out);
    return write_value(v, w);
}

}  // namespace kv::json

namespace kv {

// Members of a rendered reading set into a tree; a member set twice keeps
// its last value, as in the answer.
struct TreeSink {
    json::Value& obj;
    void header(std::string_view id, std::string_view status) {
        obj.set("id", json::Value::string(id));
        obj.set("s", json::Value::string(status));
    }
    void t_raw(uint64_t t) { obj.set("t_raw", json::Value::uint(t)); }
    void sensor(unsigned n, std::string_view name, std::string_view state, std::string_view unit,
                std::string_view value) {
        // Keys "s<n>_id", "s<n>_s", "s<n>_u", "s<n>_v", built in place.
        char key[24] = {'s'};
        char* const tail = std::to_chars(key + 1, key + 16, n).ptr;
        *tail = '_';
        auto key_of = [&](const char* suffix, size_t len) {
            std::memcpy(tail + 1, suffix, len);
            return std::string_view(key, size_t(tail + 1 - key) + len);
        };
        obj.set(key_of("id", 2), json::Value::string(name));
        obj.set(key_of("s", 1), json::Value::string(state));
        obj.set(key_of("u", 1), json::Value::string(unit));
        obj.set(key_of("v", 1), json::Value::number(fact_value(value)));
    }
    void url(std::string_view after_scheme) {
        std::string url = "https://";
        url += after_scheme;
        obj.set("url", json::Value::string(url));
    }
    void geohash(std::string_view g) { obj.set("geohash", json::Value::string(g)); }
    void msg(std::string_view m) { obj.set("msg", json::Value::string(m)); }
};

inline json::Value render_tree(std::string_view text) {
    json::Value obj = json::Value::object();
    TreeSink sink{obj};
    render_into(text, sink, SIZE_MAX);
    return obj;
}

}  // namespace kv

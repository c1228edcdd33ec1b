// JSON output: the value tree of result objects, the compact writer, the
// indented writer of registry files, and the string and number text both
// writers share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/small_vec.h"

namespace kv::json {

// Appends s as a quoted JSON string. Only the double quote, the backslash and
// bytes below 0x20 are escaped; every other byte is copied as it is.
void append_escaped(std::string& out, std::string_view s);
// The same text written at w, which must have room for escaped_bound(size)
// bytes; returns the end of what was written.
constexpr size_t escaped_bound(size_t n) { return 6 * n + 2; }
char* write_escaped(char* w, std::string_view s);

// Number text. Doubles: shortest round-trip digits, plain decimal for
// exponents -5..15 (always with a fractional part), exponent form otherwise,
// null when not finite.
void append_double(std::string& out, double d);
// The same text written at w, which must have room for kDoubleRoom bytes;
// returns the end of what was written.
inline constexpr size_t kDoubleRoom = 48;
char* write_double(char* w, double d);
// The text write_double gives for m / 10^4 (a reading's fixed-point value),
// made from the digits of m without dividing when |m| < 10^15.
char* write_fixed4(char* w, int64_t m);
void append_uint(std::string& out, uint64_t v);
void append_int(std::string& out, int64_t v);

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

// Appends the compact text of v (no white space). False only if the value
// cannot be written, in which case out holds a partial text.
bool write_compact(const Value& v, std::string& out);

// A streaming writer for indented text: every element and member on its own
// line, two spaces per level, ": " after keys, empty containers as {} or [].
class IndentedWriter {
public:
    explicit IndentedWriter(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);
    void string(std::string_view s);

private:
    void item_start();
    void open(char c);
    void close(char c);
    void newline(size_t level);

    std::string& out_;
    SmallVec<uint32_t, 8> counts_;  // items written so far, per open container
    bool after_key_ = false;
};

}  // namespace kv::json

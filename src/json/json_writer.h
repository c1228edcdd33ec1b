// JSON output: the one streaming writer (compact answers, indented registry
// files) and the string and number text it writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// The decimal digits of v written at w, which must have room for 20 bytes
// (bytes past the digits may be overwritten); returns the end of the digits.
char* write_uint(char* w, uint64_t v);
void append_uint(std::string& out, uint64_t v);
void append_int(std::string& out, int64_t v);

// The streaming writer of JSON text. Compact text has no white space;
// indented text puts every element and member on its own line, two spaces
// per level, ": " after keys, and writes empty containers as {} or [].
// Members are written in the order given: a caller that needs sorted keys
// gives them sorted.
enum class Style : uint8_t { kCompact, kIndented };

class Writer {
public:
    explicit Writer(std::string& out, Style style = Style::kCompact) : out_(out), style_(style) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);
    void string(std::string_view s);
    void uint(uint64_t v);
    void integer(int64_t v);
    void number(double d);        // as append_double
    void fixed4(int64_t m);       // m / 10^4, as write_fixed4
    void boolean(bool b);
    void null();
    // A value already written as JSON text (a fixed answer, a nested object).
    void raw(std::string_view json);

private:
    void item_start();
    void open(char c);
    void close(char c);
    void newline(size_t level);

    std::string& out_;
    Style style_;
    SmallVec<uint32_t, 8> counts_;  // items written so far, per open container
    bool after_key_ = false;
};

}  // namespace kv::json

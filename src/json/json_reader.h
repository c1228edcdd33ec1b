// Strict JSON reading of typed records straight from the caller's bytes.
//
// Requests and registry files are read into small fixed records; anything
// that is not exactly valid JSON of the expected shape makes the whole record
// invalid, with no diagnosis. Texts come back as views into the input when
// they hold no escape, otherwise into a scratch buffer owned by the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv::json {

class Reader {
public:
    // Nesting beyond this many containers is rejected, so hostile input can
    // never run the recursive skipper off the end of the stack.
    static constexpr int kMaxDepth = 128;

    explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

    // Next byte after white space, or -1 at the end. Does not consume it.
    int peek();
    // Consumes `c` (after white space) when it is next.
    bool eat(char c);
    // True when only white space remains.
    bool finished();

    // Opening and closing a container, with the depth limit.
    bool open(char c);
    void close() { --depth_; }

    // A string value, escapes decoded, surrogates paired, valid UTF-8.
    bool read_string(std::string_view& out, std::string& scratch);
    // An integer without fraction or exponent in [0, max].
    bool read_unsigned(uint64_t max, uint64_t& out);
    // Consumes the literal null when it is next; false otherwise.
    bool eat_null();
    // Any well-formed value, discarded.
    bool skip_value();

private:
    void ws();
    bool literal(std::string_view word);
    bool skip_string();
    bool number_token(std::string_view& tok, bool& integral);

    const char* p_;
    const char* end_;
    int depth_ = 0;
};

// Reads one record in object form (members by key, unknown keys skipped, a
// field key given twice is invalid) or array form (fields by position, no
// more elements than fields). `read_field(i)` reads the value of field i at
// the cursor. Bit i of `given` is set for every field that appeared.
template <class F>
bool read_record(Reader& r, std::span<const std::string_view> keys, uint32_t& given, F&& read_field) {
    given = 0;
    const int c = r.peek();
    if (c == '{') {
        if (!r.open('{')) return false;
        if (r.eat('}')) {
            r.close();
            return true;
        }
        std::string key_scratch;
        for (;;) {
            std::string_view key;
            if (r.peek() != '"' || !r.read_string(key, key_scratch) || !r.eat(':')) return false;
            size_t i = 0;
            while (i < keys.size() && keys[i] != key) ++i;
            if (i == keys.size()) {
                if (!r.skip_value()) return false;
            } else {
                if (given & (1u << i)) return false;
                given |= 1u << i;
                if (!read_field(i)) return false;
            }
            if (r.eat(',')) continue;
            if (r.eat('}')) break;
            return false;
        }
    } else if (c == '[') {
        if (!r.open('[')) return false;
        if (r.eat(']')) {
            r.close();
            return true;
        }
        for (size_t i = 0;; ++i) {
            if (i >= keys.size()) return false;
            given |= 1u << i;
            if (!read_field(i)) return false;
            if (r.eat(',')) continue;
            if (r.eat(']')) break;
            return false;
        }
    } else {
        return false;
    }
    r.close();
    return true;
}

// Field readers by kind. Optional kinds treat null as absent.
bool read_text_field(Reader& r, std::string_view& out, std::string& scratch);
bool read_optional_text_field(Reader& r, std::optional<std::string_view>& out, std::string& scratch);
bool read_u64_field(Reader& r, uint64_t& out);
bool read_optional_u32_field(Reader& r, std::optional<uint32_t>& out);

}  // namespace kv::json

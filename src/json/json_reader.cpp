/*
 * Implements the strict reader's primitives over a cursor p_ that only moves forward toward end_:
 * white space is skipped before each token, and every method returns false at the first malformed
 * byte, leaving the cursor wherever it stopped. Strings come back as views into the input when
 * they hold no escape, otherwise decoded into the caller's scratch buffer, and must be valid UTF-8
 * either way. Containers are skipped recursively, with open and close keeping depth_ within
 * kMaxDepth. The field readers at the end combine peek, eat_null, read_string and read_unsigned
 * into the typed, optionally null, fields that read_record's callbacks read.
 */
#include "json/json_reader.h"

#include <cstring>

#include "json/json_scan.h"
#include "util/utf8.h"

namespace kv::json {
namespace {

// Value of one hex digit in either case, or -1, which hex4 passes on as failure.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (the caller checked that they are in bounds).
int hex4(const char* p) {
    // Builds the value one nibble at a time, first digit highest, e.g. "00e9" gives 0xE9 = 233;
    // any non-hex digit makes the whole result -1, so callers test for a negative value.
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

// Callers pass either a single non-surrogate unit or a combined surrogate pair, so cp never falls
// in the surrogate range and each branch yields valid UTF-8. Example: 0xE9 takes the two-byte
// branch, giving 0xC3 0xA9.
void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void Reader::ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

// The byte is returned as unsigned so bytes above 0x7F stay distinct from the -1 end marker.
int Reader::peek() {
    ws();
    return p_ < end_ ? static_cast<unsigned char>(*p_) : -1;
}

bool Reader::eat(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
        ++p_;
        return true;
    }
    return false;
}

bool Reader::finished() {
    ws();
    return p_ == end_;
}

// depth_ counts containers opened and not yet closed; the 129th nested opening fails.
bool Reader::open(char c) {
    if (!eat(c)) return false;
    return ++depth_ <= kMaxDepth;
}

// Compares raw bytes at the cursor without skipping white space; every caller has already peeked
// past it.
bool Reader::literal(std::string_view word) {
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
}

bool Reader::eat_null() {
    if (peek() != 'n') return false;
    return literal("null");
}

bool Reader::read_string(std::string_view& out, std::string& scratch) {
    if (!eat('"')) return false;
    const char* start = p_;
    // Fast path: no escape, the text is a view of the input. Eight bytes at
    // a time while none of them ends the run; a run that is all ASCII needs
    // no UTF-8 check.
    uint64_t seen = 0;
    // Each full word holding no quote, backslash or control byte is ORed into seen, whose high
    // bits later tell whether any byte was non-ASCII.
    while (end_ - p_ >= 8) {
        uint64_t word;
        std::memcpy(&word, p_, 8);
        if (needs_escape8(word)) break;
        seen |= word;
        p_ += 8;
    }
    while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) seen |= uint8_t(*p_++);
    // Running off the end without a closing quote is an unterminated string.
    if (p_ >= end_) return false;
    if (*p_ == '"') {
        out = std::string_view(start, size_t(p_ - start));
        ++p_;
        // If no byte had its high bit set the text is pure ASCII and skips the UTF-8 check.
        return (seen & 0x8080808080808080ULL) == 0 || utf8_valid(out);
    }
    if (*p_ != '\\') return false;  // raw control byte
    // The escape-free prefix is copied once; from here on every byte goes into scratch, and out
    // ends up viewing scratch, so it stays usable only while scratch is left unchanged.
    scratch.assign(start, size_t(p_ - start));
    while (p_ < end_) {
        const char c = *p_;
        if (c == '"') {
            ++p_;
            out = scratch;
            // Escapes only ever produce whole, valid sequences, so checking the
            // decoded text checks the raw bytes around them as well.
            return utf8_valid(out);
        }
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            scratch.push_back(c);
            ++p_;
            continue;
        }
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        switch (e) {
            case '"': scratch.push_back('"'); break;
            case '\\': scratch.push_back('\\'); break;
            case '/': scratch.push_back('/'); break;
            case 'b': scratch.push_back('\b'); break;
            case 'f': scratch.push_back('\f'); break;
            case 'n': scratch.push_back('\n'); break;
            case 'r': scratch.push_back('\r'); break;
            case 't': scratch.push_back('\t'); break;
            case 'u': {
                if (end_ - p_ < 4) return false;
                const int hi = hex4(p_);
                if (hi < 0) return false;
                p_ += 4;
                uint32_t cp = uint32_t(hi);
                if (hi >= 0xDC00 && hi <= 0xDFFF) return false;  // lone low surrogate
                if (hi >= 0xD800 && hi <= 0xDBFF) {
                    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
                    const int lo = hex4(p_ + 2);
                    // A bad digit makes hex4 return -1, which is below 0xDC00, so it fails here
                    // too.
                    if (lo < 0xDC00 || lo > 0xDFFF) return false;
                    p_ += 6;
                    cp = 0x10000 + ((uint32_t(hi) - 0xD800) << 10) + (uint32_t(lo) - 0xDC00);
                }
                put_utf8(scratch, cp);
                break;
            }
            default:
                return false;
        }
    }
    // Input ended inside the escaped text.
    return false;
}

// Checks the same escape syntax as read_string but keeps nothing and checks neither UTF-8 nor
// surrogate pairing.
bool Reader::skip_string() {
    if (!eat('"')) return false;
    while (p_ < end_) {
        const char c = *p_;
        if (c == '"') {
            ++p_;
            return true;
        }
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            ++p_;
            continue;
        }
        if (end_ - p_ < 2) return false;
        const char e = p_[1];
        p_ += 2;
        if (e == 'u') {
            if (end_ - p_ < 4 || hex4(p_) < 0) return false;
            p_ += 4;
        } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
                   e != 'r' && e != 't') {
            return false;
        }
    }
    return false;
}

// Scans the JSON number grammar without converting: a leading zero stands alone, so "012" stops
// after "0" and leaves "12" for the caller's next token test; integral turns false on any fraction
// or exponent.
bool Reader::number_token(std::string_view& tok, bool& integral) {
    ws();
    const char* start = p_;
    integral = true;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
        integral = false;
        ++p_;
        if (p_ >= end_ || !is_digit(*p_)) return false;
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        integral = false;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_ || !is_digit(*p_)) return false;
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    tok = std::string_view(start, size_t(p_ - start));
    return true;
}

// Digits accumulate with overflow checks, so 18446744073709551616 fails rather than wrapping; a
// leading minus, a fraction or an exponent is refused after number_token has scanned the token.
bool Reader::read_unsigned(uint64_t max, uint64_t& out) {
    std::string_view tok;
    bool integral;
    const int c = peek();
    if (c != '-' && !(c >= '0' && c <= '9')) return false;
    if (!number_token(tok, integral) || !integral || tok[0] == '-') return false;
    uint64_t v = 0;
    for (char d : tok) {
        if (__builtin_mul_overflow(v, uint64_t(10), &v) || __builtin_add_overflow(v, uint64_t(d - '0'), &v))
            return false;
    }
    if (v > max) return false;
    out = v;
    return true;
}

// Recurses once per nesting level, bounded by open's depth check; anything that does not start a
// string, container or literal is tried as a number, which fails on a stray byte or at the end.
bool Reader::skip_value() {
    const int c = peek();
    switch (c) {
        case '"':
            return skip_string();
        case '{': {
            if (!open('{')) return false;
            if (!eat('}')) {
                for (;;) {
                    // Object keys must be strings; member values may be any value.
                    if (peek() != '"' || !skip_string() || !eat(':') || !skip_value()) return false;
                    if (eat(',')) continue;
                    if (eat('}')) break;
                    return false;
                }
            }
            close();
            return true;
        }
        case '[': {
            if (!open('[')) return false;
            if (!eat(']')) {
                for (;;) {
                    if (!skip_value()) return false;
                    if (eat(',')) continue;
                    if (eat(']')) break;
                    return false;
                }
            }
            close();
            return true;
        }
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default: {
            std::string_view tok;
            bool integral;
            return number_token(tok, integral);
        }
    }
}

// Requires a string here: a number or null where text is expected makes the record invalid.
bool read_text_field(Reader& r, std::string_view& out, std::string& scratch) {
    return r.peek() == '"' && r.read_string(out, scratch);
}

// null clears out and succeeds; anything else must be a string.
bool read_optional_text_field(Reader& r, std::optional<std::string_view>& out, std::string& scratch) {
    if (r.eat_null()) {
        out.reset();
        return true;
    }
    std::string_view v;
    if (!read_text_field(r, v, scratch)) return false;
    out = v;
    return true;
}

bool read_u64_field(Reader& r, uint64_t& out) { return r.read_unsigned(UINT64_MAX, out); }

// Anything but null must be an integer in [0, UINT32_MAX], so the narrowing cast below cannot lose
// bits.
bool read_optional_u32_field(Reader& r, std::optional<uint32_t>& out) {
    if (r.eat_null()) {
        out.reset();
        return true;
    }
    uint64_t v;
    if (!r.read_unsigned(UINT32_MAX, v)) return false;
    out = uint32_t(v);
    return true;
}

}  // namespace kv::json

/*
 * Turns values into JSON text: escaped strings, integers and doubles appended to a std::string, a
 * Value tree written by write_compact, and an IndentedWriter indenting two spaces per nesting
 * level. Value objects keep members sorted by key through set, so find can binary-search and
 * output lists keys in byte order. IndentedWriter keeps one item count per open container, and
 * each key call must be followed by one value.
 */
#include "service/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kv::json {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    size_t run = 0;  // start of the bytes not yet copied
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x20 up, other than quote and backslash, pass through in runs, including
        // bytes above 0x7F, so UTF-8 text is copied unchanged.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        switch (c) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case 0x08: out.push_back('b'); break;
            case 0x09: out.push_back('t'); break;
            case 0x0A: out.push_back('n'); break;
            case 0x0C: out.push_back('f'); break;
            case 0x0D: out.push_back('r'); break;
            default:
                out.append("u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void append_uint(std::string& out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_int(std::string& out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // The sign is written first so the layout below works on the magnitude; -0.0 gives "-0.0".
    if (std::signbit(d)) out.push_back('-');
    d = std::fabs(d);
    if (d == 0.0) {
        out.append("0.0");
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "2.15e+01"; the
    // digits and the exponent are then laid out by our own rules.
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    const std::string_view sci(buf, size_t(r.ptr - buf));
    const size_t e_at = sci.find('e');
    char digits[24];
    size_t nd = 0;
    for (size_t i = 0; i < e_at; ++i)
        if (sci[i] != '.') digits[nd++] = sci[i];
    int k = 0;
    // The exponent starts after 'e', skipping a '+' but keeping a '-', which from_chars needs for
    // negatives: "e-07" gives k = -7.
    std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), k);

    // Exponents 0 to 15 use fixed form with at least one decimal: 21.5 is digits 215 with k = 1,
    // so "21.5"; 1000 is digit 1 with k = 3, padded to "1000.0".
    if (k >= 0 && k <= 15) {
        const size_t int_len = size_t(k) + 1;
        if (nd > int_len) {
            out.append(digits, int_len);
            out.push_back('.');
            out.append(digits + int_len, nd - int_len);
        } else {
            out.append(digits, nd);
            out.append(int_len - nd, '0');
            out.append(".0");
        }
    } else if (k >= -5 && k <= -1) {
        out.append("0.");
        out.append(size_t(-k - 1), '0');
        out.append(digits, nd);
    } else {
        out.push_back(digits[0]);
        if (nd > 1) {
            out.push_back('.');
            out.append(digits + 1, nd - 1);
        }
        out.push_back('e');
        out.push_back(k < 0 ? '-' : '+');
        append_uint(out, uint64_t(k < 0 ? -k : k));
    }
}

Value Value::boolean(bool v) {
    Value x;
    x.kind = Kind::Bool;
    x.b = v;
    return x;
}
Value Value::uint(uint64_t v) {
    Value x;
    x.kind = Kind::UInt;
    x.u = v;
    return x;
}
Value Value::integer(int64_t v) {
    Value x;
    x.kind = Kind::Int;
    x.i = v;
    return x;
}
Value Value::number(double v) {
    Value x;
    x.kind = Kind::Float;
    x.f = v;
    return x;
}
Value Value::string(std::string_view v) {
    Value x;
    x.kind = Kind::Text;
    x.text.assign(v);
    return x;
}
Value Value::array() {
    Value x;
    x.kind = Kind::Array;
    return x;
}
Value Value::object() {
    Value x;
    x.kind = Kind::Object;
    return x;
}

namespace {
// Key order is plain byte order (std::string_view compares as unsigned char).
auto member_lower_bound(std::vector<Member>& m, std::string_view key) {
    return std::lower_bound(m.begin(), m.end(), key,
                            [](const Member& a, std::string_view k) { return std::string_view(a.key) < k; });
}
}  // namespace

// An existing key keeps its place and takes the new value; a new key is inserted at its sorted
// place, so members stay in ascending byte order.
void Value::set(std::string_view key, Value v) {
    auto it = member_lower_bound(members, key);
    if (it != members.end() && it->key == key)
        it->value = std::move(v);
    else
        members.insert(it, Member{std::string(key), std::move(v)});
}

const Value* Value::find(std::string_view key) const {
    // The cast only lets the shared lower-bound helper run; nothing is written through it.
    auto& m = const_cast<std::vector<Member>&>(members);
    auto it = member_lower_bound(m, key);
    return (it != m.end() && it->key == key) ? &it->value : nullptr;
}

// Returns false only for a kind outside the switch, passed up from any nested value; the text
// written up to that point stays in out.
bool write_compact(const Value& v, std::string& out) {
    switch (v.kind) {
        case Value::Kind::Null: out.append("null"); return true;
        case Value::Kind::Bool: out.append(v.b ? "true" : "false"); return true;
        case Value::Kind::UInt: append_uint(out, v.u); return true;
        case Value::Kind::Int: append_int(out, v.i); return true;
        case Value::Kind::Float: append_double(out, v.f); return true;
        case Value::Kind::Text: append_escaped(out, v.text); return true;
        case Value::Kind::Array: {
            out.push_back('[');
            for (size_t i = 0; i < v.items.size(); ++i) {
                if (i) out.push_back(',');
                if (!write_compact(v.items[i], out)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Value::Kind::Object: {
            out.push_back('{');
            for (size_t i = 0; i < v.members.size(); ++i) {
                if (i) out.push_back(',');
                append_escaped(out, v.members[i].key);
                out.push_back(':');
                if (!write_compact(v.members[i].value, out)) return false;
            }
            out.push_back('}');
            return true;
        }
    }
    return false;
}

void IndentedWriter::newline(size_t level) {
    out_.push_back('\n');
    out_.append(level * 2, ' ');
}

// Inside a container, every item after the first gets a comma, and each item starts on a new line
// indented by the nesting depth.
void IndentedWriter::item_start() {
    if (after_key_) {  // the value of a member goes on its key's line
        after_key_ = false;
        return;
    }
    if (counts_.empty()) return;
    if (counts_.back()++) out_.push_back(',');
    newline(counts_.size());
}

void IndentedWriter::open(char c) {
    item_start();
    out_.push_back(c);
    counts_.push_back(0);
}

void IndentedWriter::close(char c) {
    // An empty container closes on its opening line, as "{}" or "[]"; a non-empty one closes on a
    // new line at the outer depth.
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty) newline(counts_.size());
    out_.push_back(c);
}

void IndentedWriter::key(std::string_view k) {
    item_start();
    append_escaped(out_, k);
    out_.append(": ");
    after_key_ = true;
}

void IndentedWriter::string(std::string_view s) {
    item_start();
    append_escaped(out_, s);
}

}  // namespace kv::json

// JSON answers straight to Python objects, giving what json.loads gives for
// the same text. Anything this reader does not take (NaN, Infinity, a form
// error, very deep nesting) is left to json.loads, which then gives its own
// result or error. Keys are interned, as the host's own lookups of them
// are.
#include <charconv>
#include <cstring>
#include <string>

#include "json/json_scan.h"
#include "python/accel/accel.h"

namespace kv::accel {
namespace {

// Containers nested deeper than this make value() answer nullptr with no exception set, so the
// caller hands the text to json.loads.
constexpr int kDepthMax = 64;

PyObject* new_text(const char* p, size_t n) {
    return PyUnicode_DecodeUTF8(p, Py_ssize_t(n), "surrogatepass");
}

// Only keys are interned; string values stay plain new objects.
PyObject* plain_text(const char* p, size_t n, bool key) {
    PyObject* obj = new_text(p, n);
    if (obj && key) PyUnicode_InternInPlace(&obj);
    return obj;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Encodes one code point as UTF-8 into the unescape buffer; for example 0xE9 gives 0xC3 0xA9, and
// 0x1F600 takes the four-byte branch.
void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | cp >> 6));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {  // lone surrogates too, read back with surrogatepass
        out.push_back(char(0xE0 | cp >> 12));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | cp >> 18));
        out.push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// Walks the text once, moving p forward. depth counts the containers that are open now, and
// unescaped is a buffer that every escaped string of one read reuses.
struct Reader {
    const char* p;
    const char* end;
    int depth = 0;
    std::string unescaped;

    // The first test, byte <= ' ', turns away nearly every byte with one comparison before the
    // four exact matches run.
    void ws() {
        // Answers are compact: the next byte is almost never white space.
        while (p < end && uint8_t(*p) <= ' ' && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }

    // Needs four bytes left and moves p only on success; any byte that is not a hex digit fails
    // the whole escape.
    bool hex4(uint32_t& v) {
        if (end - p < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(p[i]);
            if (d < 0) return false;
            v = v << 4 | uint32_t(d);
        }
        p += 4;
        return true;
    }

    // At the opening quote.
    PyObject* string(bool key) {
        // The fast path covers strings with no escapes. When the run stops on anything but a
        // quote, the bytes before it are copied, and the loop below reads the rest one byte at a
        // time.
        const char* start = ++p;
        p = kv::json::plain_run_end(p, end);
        // A raw control byte below 0x20 inside a string is rejected, as strict JSON requires.
        if (p == end || uint8_t(*p) < 0x20) return nullptr;
        if (*p == '"') {
            const char* stop = p++;
            return plain_text(start, size_t(stop - start), key);
        }
        unescaped.assign(start, size_t(p - start));
        while (p < end && *p != '"') {
            const char c = *p++;
            if (uint8_t(c) < 0x20) return nullptr;
            if (c != '\\') {
                unescaped.push_back(c);
                continue;
            }
            if (p == end) return nullptr;
            const char e = *p++;
            switch (e) {
                case '"': case '\\': case '/': unescaped.push_back(e); break;
                case 'b': unescaped.push_back('\b'); break;
                case 'f': unescaped.push_back('\f'); break;
                case 'n': unescaped.push_back('\n'); break;
                case 'r': unescaped.push_back('\r'); break;
                case 't': unescaped.push_back('\t'); break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return nullptr;
                    // A high surrogate and an escaped low one make one code
                    // point; a lone one stays as it is.
                    uint32_t lo = 0;
                    if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const char* save = p;
                        p += 2;
                        if (hex4(lo) && lo >= 0xDC00 && lo <= 0xDFFF)
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        else
                            p = save;
                    }
                    put_utf8(unescaped, cp);
                    break;
                }
                default:
                    return nullptr;
            }
        }
        if (p == end) return nullptr;
        ++p;
        return new_text(unescaped.data(), unescaped.size());
    }

    // Keeps to the strict JSON number grammar: one leading zero only, and digits required after
    // '.' and after the exponent. "01" reads as 0 and then fails the end-of-text check in
    // answer_to_python.
    PyObject* number() {
        const char* start = p;
        if (p < end && *p == '-') ++p;
        if (p == end) return nullptr;
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < end && *p >= '0' && *p <= '9') ++p;
        } else {
            return nullptr;
        }
        bool is_float = false;
        if (p < end && *p == '.') {
            is_float = true;
            const char* digits = ++p;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            if (p == digits) return nullptr;
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            is_float = true;
            ++p;
            if (p < end && (*p == '+' || *p == '-')) ++p;
            const char* digits = p;
            while (p < end && *p >= '0' && *p <= '9') ++p;
            if (p == digits) return nullptr;
        }
        const size_t n = size_t(p - start);
        if (!is_float) {
            // At most 18 characters, sign included, cannot overflow long long, so from_chars needs
            // no error check here. Longer integers go to PyLong_FromString, which has no size
            // limit.
            if (n <= 18) {
                long long v = 0;
                std::from_chars(start, p, v);
                return PyLong_FromLongLong(v);
            }
            const std::string text(start, n);
            return PyLong_FromString(text.c_str(), nullptr, 10);
        }
        double d = 0;
        if (std::from_chars(start, p, d).ec == std::errc()) return PyFloat_FromDouble(d);
        // Out of range: the interpreter's own reading (infinity or zero).
        const std::string text(start, n);
        d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        // A result of -1.0 counts as a failure only when an exception is set, because -1.0 is also
        // a value that can be read.
        if (d == -1.0 && PyErr_Occurred()) return nullptr;
        return PyFloat_FromDouble(d);
    }

    // Compares only the word itself; a byte after it, as in "truex", is rejected later by the
    // separator check in items() or by the end-of-text check.
    bool literal(const char* word, size_t n) {
        if (size_t(end - p) < n || std::memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }

    // Reads the members or elements of the container opened at p, each
    // through read_one(), up to `close`; false on a form error.
    template <class F>
    bool items(char close, F&& read_one) {
        // Skips the opening bracket. A trailing comma such as "[1,]" fails, because read_one() is
        // then called on the closing bracket.
        ++p;
        ws();
        if (p < end && *p == close) {
            ++p;
            return true;
        }
        for (;;) {
            ws();
            if (!read_one()) return false;
            ws();
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p < end && *p == close) {
                ++p;
                return true;
            }
            return false;
        }
    }

    // The dict keeps its own references, so the key and value are released after each insert. A
    // repeated key keeps its last value, since PyDict_SetItem replaces the earlier one.
    PyObject* object() {
        PyObject* dict = PyDict_New();
        if (!dict) return nullptr;
        const bool ok = items('}', [&] {
            if (p == end || *p != '"') return false;
            PyObject* key = string(true);
            if (!key) return false;
            ws();
            PyObject* v = nullptr;
            if (p < end && *p == ':') {
                ++p;
                ws();
                v = value();
            }
            // A missing ':' or a value that fails to read leaves v null, which ends the object
            // without setting an exception.
            const int rc = v ? PyDict_SetItem(dict, key, v) : -1;
            Py_DECREF(key);
            Py_XDECREF(v);
            return rc == 0;
        });
        if (ok) return dict;
        Py_DECREF(dict);
        return nullptr;
    }

    PyObject* array() {
        PyObject* list = PyList_New(0);
        if (!list) return nullptr;
        const bool ok = items(']', [&] {
            PyObject* v = value();
            const int rc = v ? PyList_Append(list, v) : -1;
            Py_XDECREF(v);
            return rc == 0;
        });
        if (ok) return list;
        Py_DECREF(list);
        return nullptr;
    }

    PyObject* value() {
        if (p == end) return nullptr;
        switch (*p) {
            case '{':
            case '[': {
                // depth is raised before the recursion and lowered after it, whether or not the
                // read succeeded, so one failed branch cannot leave the count high.
                if (++depth > kDepthMax) return nullptr;
                PyObject* v = *p == '{' ? object() : array();
                --depth;
                return v;
            }
            case '"': return string(false);
            case 't': return literal("true", 4) ? Py_NewRef(Py_True) : nullptr;
            case 'f': return literal("false", 5) ? Py_NewRef(Py_False) : nullptr;
            case 'n': return literal("null", 4) ? Py_NewRef(Py_None) : nullptr;
            // Any other first byte is tried as a number; the 'N' of NaN and the 'I' of Infinity
            // fail there.
            default: return number();
        }
    }
};

}  // namespace

// Succeeds only when the text holds exactly one value, with nothing but white space around it.
PyObject* answer_to_python(std::string_view text) {
    Reader r{text.data(), text.data() + text.size(), 0, {}};
    r.ws();
    PyObject* v = r.value();
    if (v) {
        r.ws();
        if (r.p == r.end) return v;
        Py_DECREF(v);
        return nullptr;
    }
    // A failed step may have left a conversion error behind (an unreadable
    // text); json.loads reports such texts itself. Memory failures stay.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_MemoryError)) PyErr_Clear();
    return nullptr;
}

}  // namespace kv::accel

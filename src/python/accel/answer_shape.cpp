// Answers read against the last answer of the same source. Answers for one
// source repeat their keys in the same order, and most values (id, status,
// sensor names, units, unchanged readings, most of the packet meta) repeat
// too. So a slot keeps the last answer's text, where each scalar value
// stands in it, and a private dict of those values per object (the
// prototypes). The next answer is compared with that text word by word;
// each difference must fall on a value, which is then read on its own. The
// result is one of the last two answers handed out, if its host has let go
// of it, with the values changed since set; otherwise a copy of the
// prototypes brought up to date. No key is looked up by text, and new
// objects are made only for what changed.
//
// Anything else (a difference outside a value: another key, order, count or
// nesting; white space; an array; a value that does not read) goes to the
// general reader, and that answer becomes the slot's new text. Answers whose
// keys repeat within one object get no slot: their dict holds fewer members
// than the text.
#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "python/accel/accel.h"
#include "util/same_bytes.h"

namespace kv::accel {
namespace {

constexpr size_t kSlots = 512;
// Longer answers (readings of a hundred sensors and more) are read in full
// and kept by no slot, so that 512 slots stay a few megabytes at most.
constexpr size_t kTextMax = 8192;
constexpr int kDepthMax = 8;
constexpr uint32_t kRoot = UINT32_MAX;

// Where a scalar's token stands in the text: walked on every read, so kept
// apart from what only a changed value needs.
struct Span {
    uint32_t start = 0, end = 0;
};

struct Scalar {
    uint32_t owner = 0;  // the object it belongs to
    PyObject* key = nullptr;
    // Its value in the last answer read.
    PyObject* value = nullptr;
    uint64_t changed = 0;  // the answer (Shape::seq) that last changed it
};

struct Object {
    uint32_t parent = kRoot;
    PyObject* key = nullptr;  // its key in the parent
};

// A member in text order: a scalar, or the object with this index.
struct Entry {
    bool object = false;
    uint32_t index = 0;
    uint32_t owner = 0;
};

struct Change {
    uint32_t index;
    uint32_t start, end;  // the new token, in the new text
    PyObject* value;
};

// Each prototype holds, for each scalar, the value its token reads as,
// and for each child object that child's prototype.
struct Shape {
    std::string text;
    std::vector<Span> spans;      // per scalar, in text order
    std::vector<Scalar> scalars;
    std::vector<Object> objects;
    // Scratch of one read.
    std::vector<Change> changes;
    std::vector<PyObject*> copies;
    // The last two answers handed out, kHanded rows of one dict per object
    // (root first). The root is a reference of ours; the others are held by
    // their parents. An answer its host has let go again is brought up to
    // date and handed out once more, instead of copying new dicts and
    // freeing the old ones.
    static constexpr size_t kHanded = 2;
    std::vector<PyObject*> handed;
    // The prototypes, a private dict per object (each child's set in its
    // parent), never handed out; brought up to date (to proto_seq) only
    // when copied.
    std::vector<PyObject*> protos;
    uint64_t proto_seq = 0;
    uint64_t handed_seq[kHanded] = {};    // the answer each row holds
    uint64_t handed_epoch[kHanded] = {};  // g_epoch when it was handed out
    size_t newest = 0;
    uint64_t seq = 0;  // answers read by this shape
    bool error_key = false;  // the answer has an "error" member (a failure's answer)

    ~Shape() {
        for (Scalar& s : scalars) {
            Py_XDECREF(s.key);
            Py_XDECREF(s.value);
        }
        for (Object& o : objects) Py_XDECREF(o.key);
        for (PyObject* p : protos) Py_XDECREF(p);
        for (size_t g = 0; g < kHanded && !handed.empty(); ++g) Py_XDECREF(handed[g * objects.size()]);
        drop_changes();
    }
    void drop_changes() {
        for (Change& c : changes) Py_XDECREF(c.value);
        changes.clear();
    }
};

// Only touched with the interpreter lock held. Never destroyed: at exit
// the interpreter is gone before static destructors run, and the shapes
// hold references into it.
std::unique_ptr<Shape>* const g_slots = new std::unique_ptr<Shape>[kSlots];

// Handed-out answers are watched: any change made to one of them from
// outside (the host adding, changing or removing a member, also of one it
// still holds) moves g_epoch on, and no row handed out before that is
// reused; they are copied afresh. The host could have changed any of them,
// and one counter is all a callback needs to keep. g_updating marks the
// changes made here.
int g_watcher = -1;
bool g_updating = false;
uint64_t g_epoch = 0;

int on_dict_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) {
    if (!g_updating && event != PyDict_EVENT_DEALLOCATED) ++g_epoch;
    return 0;
}

// Bytes that end a number or literal token: separators and white space.
constexpr auto kTokenStops = [] {
    struct Table {
        bool stop[256] = {};
    } t;
    for (const char c : {',', '}', ']', ' ', '\t', '\n', '\r'}) t.stop[uint8_t(c)] = true;
    return t;
}();

// The end of the string token opened at p (just past its closing quote), or
// nullptr when the text ends first.
const char* string_end(const char* p, const char* end) {
    for (++p; p < end; ++p) {
        if (*p == '"') return p + 1;
        if (*p == '\\') ++p;
    }
    return nullptr;
}

// The end of the scalar token at p: a string, or the run up to the next
// separator. nullptr for an object, an array or a missing value.
const char* token_end(const char* p, const char* end) {
    if (p == end || *p == '{' || *p == '[') return nullptr;
    if (*p == '"') return string_end(p, end);
    const char* q = p;
    while (q < end && !kTokenStops.stop[uint8_t(*q)]) ++q;
    return q == p ? nullptr : q;
}

// Records the members of the compact object opened at p (object `self`).
bool scan(Shape& s, std::vector<Entry>& entries, const char* base, const char*& p, const char* end,
          uint32_t self, int depth) {
    if (depth > kDepthMax || p == end || *p != '{') return false;
    ++p;
    if (p < end && *p == '}') {
        ++p;
        return true;
    }
    for (;;) {
        if (p == end || *p != '"') return false;
        const char* key_end = string_end(p, end);
        if (!key_end || key_end == end || *key_end != ':') return false;
        p = key_end + 1;
        if (p < end && *p == '{') {
            const auto child = uint32_t(s.objects.size());
            s.objects.push_back({self, nullptr});
            entries.push_back({true, child, self});
            if (!scan(s, entries, base, p, end, child, depth + 1)) return false;
        } else {
            const char* q = token_end(p, end);
            if (!q) return false;
            entries.push_back({false, uint32_t(s.scalars.size()), self});
            s.spans.push_back({uint32_t(p - base), uint32_t(q - base)});
            s.scalars.push_back({self, nullptr});
            p = q;
        }
        if (p == end) return false;
        if (*p == '}') {
            ++p;
            return true;
        }
        if (*p++ != ',') return false;
    }
}

// Gives the scanned shape its keys and prototypes from the dict the general
// reader made of the same text. False (no exception) when a key repeats;
// false with an exception on memory failure.
bool bind(Shape& s, const std::vector<Entry>& entries, PyObject* root) {
    std::vector<PyObject*> dicts(s.objects.size(), nullptr);
    std::vector<Py_ssize_t> pos(s.objects.size(), 0);
    dicts[0] = root;
    for (const Entry& e : entries) {
        // An object whose keys repeat has fewer members in its dict than in
        // the text: its dict runs out first.
        PyObject *key = nullptr, *value = nullptr;
        if (!PyDict_Next(dicts[e.owner], &pos[e.owner], &key, &value)) return false;
        if (e.owner == 0 && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "error") == 0)
            s.error_key = true;
        if (e.object) {
            Object& o = s.objects[e.index];
            if (!PyDict_CheckExact(value)) return false;
            o.key = Py_NewRef(key);
            dicts[e.index] = value;
        } else {
            s.scalars[e.index].key = Py_NewRef(key);
            s.scalars[e.index].value = Py_NewRef(value);
        }
    }
    s.protos.assign(s.objects.size(), nullptr);
    for (size_t j = 0; j < s.objects.size(); ++j)
        if (!(s.protos[j] = PyDict_Copy(dicts[j]))) return false;
    for (size_t j = 1; j < s.objects.size(); ++j) {
        const Object& o = s.objects[j];
        if (PyDict_SetItem(s.protos[o.parent], o.key, s.protos[j]) < 0) return false;
    }
    s.copies.assign(s.objects.size(), nullptr);
    s.handed.assign(Shape::kHanded * s.objects.size(), nullptr);
    return true;
}

// A new shape from the answer `text` and the dict the general reader made
// of it, or nullptr when it has none (an exception only on memory failure).
std::unique_ptr<Shape> shape_of(std::string_view text, PyObject* dict) {
    if (text.size() > kTextMax) return nullptr;
    auto s = std::make_unique<Shape>();
    std::vector<Entry> entries;
    s->objects.push_back({kRoot, nullptr});
    const char* p = text.data();
    const char* end = p + text.size();
    if (!scan(*s, entries, text.data(), p, end, 0, 0) || p != end || !bind(*s, entries, dict)) return nullptr;
    s->spans.shrink_to_fit();  // kept per slot
    s->scalars.shrink_to_fit();
    s->text.assign(text);
    return s;
}

// The value of a changed token. The usual ones (readings, times) are plain
// decimals, read here directly; anything else by the general reader.
PyObject* token_value(std::string_view t) {
    const char* p = t.data();
    const char* end = p + t.size();
    const char* q = p + (p < end && *p == '-');
    const char* digits = q;
    while (q < end && unsigned(*q - '0') < 10) ++q;
    const size_t n = size_t(q - digits);
    if (n == 0 || (n > 1 && *digits == '0')) return answer_to_python(t);
    if (q == end && n <= 18) {
        long long v = 0;
        std::from_chars(p, end, v);
        return PyLong_FromLongLong(v);
    }
    if (q < end && *q == '.') {
        const char* frac = ++q;
        while (q < end && unsigned(*q - '0') < 10) ++q;
        double d = 0;
        if (q == end && q > frac && std::from_chars(p, end, d).ec == std::errc()) return PyFloat_FromDouble(d);
    }
    return answer_to_python(t);
}

enum class Read { Done, Mismatch, Error };

// Finds where `text` differs from the shape's and reads each changed value.
Read find_changes(Shape& s, std::string_view text) {
    const char* old = s.text.data();
    const size_t old_size = s.text.size();
    const char* now = text.data();
    size_t a = 0, b = 0, next = 0;
    for (;;) {
        const size_t n = std::min(old_size - a, text.size() - b);
        const size_t q = a + kv::common_prefix(old + a, now + b, n);
        if (q - a == n && old_size - a == text.size() - b) return Read::Done;
        // The difference must lie on a value token not read yet (its end
        // included: a number may have grown).
        const size_t count = s.spans.size();
        while (next < count && s.spans[next].end < q) ++next;
        if (next == count || s.spans[next].start > q) return Read::Mismatch;
        const Span& sc = s.spans[next];
        // Everything before the difference is equal, so the token starts at
        // the same distance in both texts.
        const size_t start = b + (sc.start - a);
        const char* stop = token_end(now + start, now + text.size());
        if (!stop) return Read::Mismatch;
        PyObject* v = token_value(text.substr(start, size_t(stop - now) - start));
        if (!v) return PyErr_Occurred() ? Read::Error : Read::Mismatch;
        const size_t stop_at = size_t(stop - now);
        s.changes.push_back({uint32_t(next), uint32_t(start), uint32_t(stop_at), v});
        a = sc.end;
        b = stop_at;
        ++next;
    }
}

// Sets in `dicts` (one per object) the values changed after answer
// `since`. False with an exception on memory failure.
bool bring_up_to_date(const Shape& s, PyObject* const* dicts, uint64_t since) {
    for (const Scalar& sc : s.scalars)
        if (sc.changed > since && PyDict_SetItem(dicts[sc.owner], sc.key, sc.value) < 0) return false;
    return true;
}

// Brings the answer of row g up to date and hands it out again, if nothing
// but this slot holds it any more (nor any of its objects) and no
// handed-out answer was changed since it was handed out. nullptr when it
// cannot be reused, or with an exception on memory failure.
PyObject* reuse_handed(Shape& s, size_t g) {
    const size_t count = s.objects.size();
    PyObject** row = &s.handed[g * count];
    if (!row[0] || s.handed_epoch[g] != g_epoch) return nullptr;
    // The children are alive: their parents were not changed since.
    for (size_t j = 0; j < count; ++j)
        if (Py_REFCNT(row[j]) != 1) return nullptr;
    g_updating = true;
    const bool ok = bring_up_to_date(s, row, s.handed_seq[g]);
    g_updating = false;
    if (!ok) {
        // Half brought up to date; it holds only values read here, so
        // letting go of it runs no code of the host's.
        Py_CLEAR(row[0]);
        return nullptr;
    }
    s.handed_seq[g] = s.seq;
    s.newest = g;
    return Py_NewRef(row[0]);
}

// A copy of the prototypes, brought up to date first (the child copies set
// into their parents' copies); it takes the place of the older row, whose
// answer is left in *dropped for the caller to let go of once it is done
// with the shape: the host may have put anything into it, and freeing that
// can run the host's code, a read of this very slot included.
PyObject* copy_prototypes(Shape& s, PyObject** dropped) {
    const size_t count = s.objects.size();
    bool ok = s.proto_seq == s.seq || bring_up_to_date(s, s.protos.data(), s.proto_seq);
    s.proto_seq = s.seq;
    for (size_t j = 0; j < count; ++j) {
        s.copies[j] = ok ? PyDict_Copy(s.protos[j]) : nullptr;
        ok = ok && s.copies[j];
    }
    for (size_t j = 1; j < count; ++j) {
        const Object& o = s.objects[j];
        ok = ok && PyDict_SetItem(s.copies[o.parent], o.key, s.copies[j]) == 0;
    }
    PyObject* result = s.copies[0];
    s.copies[0] = nullptr;
    if (ok && g_watcher >= 0) {
        const size_t g = (s.newest + 1) % Shape::kHanded;
        PyObject** row = &s.handed[g * count];
        *dropped = row[0];
        row[0] = Py_NewRef(result);
        for (size_t j = 0; j < count; ++j) {
            if (j) row[j] = s.copies[j];
            PyDict_Watch(g_watcher, row[j]);
        }
        s.handed_seq[g] = s.seq;
        s.handed_epoch[g] = g_epoch;
        s.newest = g;
    }
    for (size_t j = 1; j < count; ++j) Py_CLEAR(s.copies[j]);
    if (!ok) Py_CLEAR(result);
    return result;
}

// The shape takes the new text: the tokens after a change move by the
// change in length (unsigned wrap-around gives the signed shift).
void move_spans(Shape& s, std::string_view text) {
    uint32_t shift = 0;
    size_t i = s.changes.front().index;
    for (const Change& c : s.changes) {
        for (; i < c.index; ++i) {
            s.spans[i].start += shift;
            s.spans[i].end += shift;
        }
        shift = c.end - s.spans[i].end;
        s.spans[i] = {c.start, c.end};
        ++i;
    }
    for (; i < s.spans.size(); ++i) {
        s.spans[i].start += shift;
        s.spans[i].end += shift;
    }
    s.text.assign(text);
    s.drop_changes();
}

// The answer: the scalars take the changes, then an answer handed out
// before and let go since is brought up to date, or else the prototypes
// are. Error leaves the shape unusable.
PyObject* apply_changes(Shape& s, std::string_view text) {
    if (!s.changes.empty()) ++s.seq;
    for (Change& c : s.changes) {
        Scalar& sc = s.scalars[c.index];
        Py_SETREF(sc.value, c.value);
        c.value = nullptr;
        sc.changed = s.seq;
    }
    PyObject* result = nullptr;
    // The newest row first, which has the fewest changes to take (a host
    // that lets go of each answer at once), then the older one (a host that
    // keeps one round of answers while it decodes the next).
    for (size_t k = 0; !result && g_watcher >= 0 && k < Shape::kHanded; ++k) {
        result = reuse_handed(s, (s.newest + Shape::kHanded - k) % Shape::kHanded);
        if (PyErr_Occurred()) break;
    }
    PyObject* dropped = nullptr;
    const bool ok = result || (!PyErr_Occurred() && (result = copy_prototypes(s, &dropped)));
    if (!ok) {
        s.drop_changes();
        Py_XDECREF(dropped);
        return nullptr;
    }
    if (!s.changes.empty()) move_spans(s, text);
    Py_XDECREF(dropped);  // the shape is not touched after this
    return result;
}

}  // namespace

void watch_answers() {
    if (g_watcher >= 0) return;  // the module imported again
    g_watcher = PyDict_AddWatcher(on_dict_event);
    if (g_watcher < 0) PyErr_Clear();  // all watcher ids taken: answers are copied
}

PyObject* answer_to_python_shaped(std::string_view text, uint64_t key, bool* reading) {
    std::unique_ptr<Shape>& slot = g_slots[key % kSlots];
    if (reading) *reading = false;
    if (slot && text.size() <= kTextMax) {
        const Read r = find_changes(*slot, text);
        if (r == Read::Done) {
            const bool error_key = slot->error_key;
            PyObject* result = apply_changes(*slot, text);
            if (!result) slot.reset();
            if (reading) *reading = result && !error_key;
            return result;
        }
        slot->drop_changes();
        if (r == Read::Error) return nullptr;
    }
    PyObject* v = answer_to_python(text);
    if (!v || !PyDict_CheckExact(v)) return v;
    slot = shape_of(text, v);
    // Memory ran out while keeping the shape; the answer itself is whole.
    if (PyErr_Occurred()) PyErr_Clear();
    return v;
}

}  // namespace kv::accel

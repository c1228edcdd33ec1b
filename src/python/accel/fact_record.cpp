// Fact records and batch items packed straight from the package's objects,
// with the bound of each compressed text computed from the same strings.
// The bounds are those of the pure-Python path: per text a looked-up code
// may replace it, and per unit piece a number text and a looked-up rest.
#include <algorithm>
#include <cstring>

#include "python/accel/accel.h"

namespace kv::accel {

// Grows to the largest of the size asked for, twice the current capacity and 4096 bytes, keeping
// only the first size bytes. With cap 4096, a need of 5000 gives 8192 and a need of 20000 gives
// 20000; from an empty blob any need up to 4096 gives 4096.
void Blob::grow(size_t need) {
    const size_t grown = std::max({need, 2 * cap, size_t(4096)});
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (size) std::memcpy(bigger.get(), data.get(), size);
    data = std::move(bigger);
    cap = grown;
}

// The three classes records are packed from; each stays null until set_types() succeeds, and
// pack_fact and pack_item check for that before comparing types.
Types g_types;
// Each field's slot is filled in by set_types(); until then only its name is set.
Field g_fact_fields[kFactFields] = {{"device_id"}, {"status"}, {"timestamp"}, {"sensors"},
                                    {"geohash"},   {"url"},    {"msg"}};
Field g_sensor_fields[kSensorFields] = {{"id"}, {"status"}, {"value"}, {"unit"}};
Field g_item_fields[kItemFields] = {{"aid"}, {"fact"}, {"full"}};

namespace {

// Visits every field table with the class whose slots it names, stopping at the first call that
// returns false.
template <class F>
bool each_field(const Types& types, F&& f) {
    for (Field& x : g_fact_fields)
        if (!f(x, types.fact)) return false;
    for (Field& x : g_sensor_fields)
        if (!f(x, types.sensor)) return false;
    for (Field& x : g_item_fields)
        if (!f(x, types.batch_item)) return false;
    return true;
}

}  // namespace

// Only object slots (Py_T_OBJECT_EX) of exactly this name count; nullptr with no exception means
// the class has no such slot of its own.
PyMemberDef* own_slot(PyTypeObject* type, const char* name) {
    // The class's own members: its __slots__ (those of its bases are not listed).
    auto* m = static_cast<PyMemberDef*>(PyType_GetSlot(type, Py_tp_members));
    // No member table at all, whether or not an error was raised, is reported as "not found", so
    // the caller can raise its own message.
    if (!m) {
        PyErr_Clear();
        return nullptr;
    }
    for (; m->name; ++m)
        if (m->type == Py_T_OBJECT_EX && std::strcmp(m->name, name) == 0) return m;
    return nullptr;
}

bool set_types(PyTypeObject* fact, PyTypeObject* sensor, PyTypeObject* batch_item) {
    const Types given{fact, sensor, batch_item};
    // Every field is read through its slot: a field renamed on the Python
    // side, or a class without slots, fails here, at import.
    const bool all = each_field(given, [](Field& f, PyTypeObject* type) {
        if (own_slot(type, f.text)) return true;
        PyErr_Format(PyExc_TypeError, "korvantessel._accel: %R keeps no field %s in a slot of its own",
                     reinterpret_cast<PyObject*>(type), f.text);
        return false;
    });
    // Nothing is written unless every field was found, so a failed import leaves the earlier types
    // and slots in place.
    if (!all) return false;
    // Second pass: all lookups are known to succeed, so each field now takes its slot.
    each_field(given, [](Field& f, PyTypeObject* type) {
        f.slot = own_slot(type, f.text);
        return true;
    });
    // New references replace any classes from an earlier call, releasing the old ones.
    Py_XSETREF(g_types.fact, reinterpret_cast<PyTypeObject*>(Py_NewRef(fact)));
    Py_XSETREF(g_types.sensor, reinterpret_cast<PyTypeObject*>(Py_NewRef(sensor)));
    Py_XSETREF(g_types.batch_item, reinterpret_cast<PyTypeObject*>(Py_NewRef(batch_item)));
    return true;
}

namespace {

// A length word equal to this marks an absent optional text, so every text length, sensor count
// and item length written must stay below it.
constexpr uint32_t kAbsent = KVX_RECORD_ABSENT;

// The library's bound of a fact text, summed piece by piece as a record is
// packed or read.
struct TextBound {
    const CodeMax& codes;
    uint64_t total = 0;

    void header(size_t device, size_t st) { total += kvx_fact_text_bound_head(device, st, codes.status); }
    void sensor(size_t id, size_t st, std::string_view unit) {
        total += kvx_fact_text_bound_sensor(id, st, unit.data(), unit.size(), codes.unit, codes.status);
    }
    // geohash, url and msg, in record order.
    void optional(int which, size_t n) { total += kvx_fact_text_bound_optional(which, n); }
};

// The UTF-8 text of an exact str that fits a record; false (no exception
// left) for anything else.
bool text_of(PyObject* o, std::string_view& s) {
    // Exact str only: subclasses go to the Python path.
    if (!PyUnicode_CheckExact(o)) return false;
    Py_ssize_t n = 0;
    // Encoding fails on lone surrogates; the error is cleared so the caller can fall back instead
    // of raising.
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) {
        PyErr_Clear();
        return false;
    }
    // A text of 2^32 bytes or more could not be told apart from the absent marker or fit its
    // length word.
    if (uint64_t(n) >= kAbsent) return false;
    s = std::string_view(p, size_t(n));
    return true;
}

bool number_of(PyObject* o, double& d) {
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    // bool is not an exact int, so True and False are refused here.
    if (!PyLong_CheckExact(o)) return false;
    // An int too large for a double raises OverflowError, which is cleared and reported as not a
    // number.
    d = PyLong_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The field's value (a new reference) from its slot, of an object of
// exactly the class set_types() checked; false (no exception left) when it
// is not set.
bool attr(PyObject* o, const Field& f, Ref& out) {
    out.p = slot_value(o, f.slot);
    return out.p != nullptr;
}

void put_f64(Blob& out, double d) {
    uint64_t u = 0;
    // The double's bit pattern is written unchanged as a 64-bit word.
    std::memcpy(&u, &d, sizeof u);
    out.u64(u);
}

// Strict UTF-8, as Python decodes it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool utf8_strict(std::string_view s) {
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    const uint8_t* end = p + s.size();
    while (p < end) {
        const uint8_t c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        size_t n = 0;
        // Allowed range of the first continuation byte, narrowed for some lead bytes below.
        uint8_t lo = 0x80, hi = 0xBF;
        // Lead bytes 0xC0 and 0xC1 would only start overlong two-byte forms, so they fall to the
        // final else.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            // E0 followed by less than A0 is an overlong three-byte form.
            if (c == 0xE0) lo = 0xA0;
            // ED followed by A0 or more would encode a surrogate (U+D800 to U+DFFF).
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            // F0 followed by less than 90 is an overlong four-byte form.
            if (c == 0xF0) lo = 0x90;
            // F4 followed by 90 or more would go above U+10FFFF; leads from F5 up are refused
            // outright.
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The lead needs n continuation bytes after it: for "\xE2\x82", end - p is 2 and n is 2,
        // so the sequence is cut short and refused.
        if (size_t(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (size_t i = 2; i <= n; ++i)
            if ((p[i] & 0xC0) != 0x80) return false;
        p += n + 1;
    }
    return true;
}

// Reads a record's strings for its bound; false when the package could not
// read the record as a fact.
struct RecordWalk {
    // A cursor and the bytes left after it; every read fails rather than pass the end.
    const uint8_t* p;
    size_t left;

    bool skip(size_t n) {
        if (n > left) return false;
        p += n;
        left -= n;
        return true;
    }
    bool word(uint32_t& v) {
        if (left < 4) return false;
        v = kv::load_u32be(p);
        return skip(4);
    }
    bool text(std::string_view& s, bool optional, bool& present) {
        uint32_t n = 0;
        if (!word(n)) return false;
        // The marker only means absent for the three optional texts; for a required text it is
        // just a length, which skip() then cannot meet.
        present = !(optional && n == kAbsent);
        if (!present) return true;
        s = std::string_view(reinterpret_cast<const char*>(p), n);
        // The view is only inspected after skip() has confirmed its n bytes exist.
        return skip(n) && utf8_strict(s);
    }
    bool text(std::string_view& s) {
        bool present = true;
        return text(s, false, present);
    }
};

// Reads the layout pack_fact writes: device and status texts, the timestamp, a sensor count, then
// per sensor id, status, value and unit, then geohash, url and msg, each of which may be absent.
bool record_bound(std::string_view record, TextBound& b) {
    RecordWalk w{reinterpret_cast<const uint8_t*>(record.data()), record.size()};
    std::string_view dev, st;
    uint32_t count = 0;
    if (!w.text(dev) || !w.text(st) || !w.skip(KVX_RECORD_NUMBER_BYTES) || !w.word(count)) return false;
    b.header(dev.size(), st.size());
    for (uint32_t i = 0; i < count; ++i) {
        std::string_view id, sst, unit;
        if (!w.text(id) || !w.text(sst) || !w.skip(KVX_RECORD_NUMBER_BYTES) || !w.text(unit)) return false;
        b.sensor(id.size(), sst.size(), unit);
    }
    for (int which = 0; which < 3; ++which) {
        std::string_view s;
        bool present = false;
        if (!w.text(s, true, present)) return false;
        if (present) b.optional(which, s.size());
    }
    // Bytes left over after msg also make the record unreadable.
    return w.left == 0;
}

// Reads every field and checks every type before writing, so an unsupported sensor adds no bytes
// of its own.
Packed pack_sensor(PyObject* sensor, Blob& out, TextBound* bound) {
    if (Py_TYPE(sensor) != g_types.sensor) return Packed::Unsupported;
    Ref id, st, value, unit;
    std::string_view id_s, st_s, unit_s;
    double v = 0;
    const Field* f = g_sensor_fields;
    if (!attr(sensor, f[kSensorId], id) || !attr(sensor, f[kSensorStatus], st) || !attr(sensor, f[kValue], value) ||
        !attr(sensor, f[kUnit], unit) || !text_of(id.p, id_s) || !text_of(st.p, st_s) ||
        !number_of(value.p, v) || !text_of(unit.p, unit_s))
        return Packed::Unsupported;
    out.text(id_s);
    out.text(st_s);
    put_f64(out, v);
    out.text(unit_s);
    if (bound) bound->sensor(id_s.size(), st_s.size(), unit_s);
    return Packed::Done;
}

}  // namespace

Packed pack_fact(PyObject* fact, Blob& out, const CodeMax* codes, uint64_t* text_bound) {
    if (!g_types.fact || Py_TYPE(fact) != g_types.fact) return Packed::Unsupported;
    Ref dev, st, ts, sensors;
    std::string_view dev_s, st_s;
    double t = 0;
    const Field* f = g_fact_fields;
    if (!attr(fact, f[kDeviceId], dev) || !attr(fact, f[kFactStatus], st) || !attr(fact, f[kTimestamp], ts) ||
        !attr(fact, f[kSensors], sensors) || !text_of(dev.p, dev_s) ||
        !text_of(st.p, st_s) || !number_of(ts.p, t) || !PyTuple_CheckExact(sensors.p))
        return Packed::Unsupported;
    const Py_ssize_t count = PyTuple_GET_SIZE(sensors.p);
    if (uint64_t(count) >= kAbsent) return Packed::Unsupported;
    // Without codes, b stays null and nothing is summed, so text_bound gets 0 added.
    TextBound bound{codes ? *codes : CodeMax{}};
    TextBound* b = codes ? &bound : nullptr;
    out.text(dev_s);
    out.text(st_s);
    put_f64(out, t);
    out.u32(uint32_t(count));
    if (b) b->header(dev_s.size(), st_s.size());
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Packed r = pack_sensor(PyTuple_GET_ITEM(sensors.p, i), out, b);
        if (r != Packed::Done) return r;
    }
    for (int which = 0; which < 3; ++which) {
        Ref v;
        // geohash, url and msg are read by index from kGeohash up, following their order in
        // g_fact_fields.
        if (!attr(fact, f[kGeohash + which], v)) return Packed::Unsupported;
        // None is written as the absent marker and adds nothing to the bound.
        if (v.p == Py_None) {
            out.u32(kAbsent);
            continue;
        }
        std::string_view s;
        if (!text_of(v.p, s)) return Packed::Unsupported;
        out.text(s);
        if (b) b->optional(which, s.size());
    }
    if (text_bound) *text_bound += bound.total;
    return Packed::Done;
}

void pack_record(std::string_view record, Blob& out, const CodeMax& codes, uint64_t* text_bound) {
    // The bytes go in exactly as given; only the bound depends on whether they can be read.
    out.add(record);
    TextBound b{codes};
    // On failure b.total may hold a partial sum, so it is dropped and the size-only bound is used
    // instead.
    if (record_bound(record, b)) {
        *text_bound += b.total;
        return;
    }
    // A record the package cannot read: bounded by its size alone.
    *text_bound += kvx_fact_text_bound_unread(record.size(), codes.unit, codes.status);
}

Packed pack_item(PyObject* item, Blob& out, const CodeMax& codes, uint64_t* bound) {
    // full defaults to False when a tuple has only two items.
    PyObject *aid = nullptr, *fact = nullptr, *full = Py_False;
    // Keep the batch item's field values alive while their borrowed pointers are used; tuple items
    // are borrowed from the tuple itself.
    Ref owned[3];
    if (PyTuple_CheckExact(item)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(item);
        if (n != 2 && n != 3) return Packed::Unsupported;
        aid = PyTuple_GET_ITEM(item, 0);
        fact = PyTuple_GET_ITEM(item, 1);
        if (n == 3) full = PyTuple_GET_ITEM(item, 2);
    } else if (g_types.batch_item && Py_TYPE(item) == g_types.batch_item) {
        const Field* f = g_item_fields;
        if (!attr(item, f[kAid], owned[0]) || !attr(item, f[kFact], owned[1]) || !attr(item, f[kFull], owned[2]))
            return Packed::Unsupported;
        aid = owned[0].p;
        fact = owned[1].p;
        full = owned[2].p;
    } else {
        return Packed::Unsupported;
    }
    if (!PyLong_CheckExact(aid)) return Packed::Unsupported;
    // Negative ints and ints above 64 bits raise here; the error is cleared and the item falls
    // back.
    const unsigned long long a = PyLong_AsUnsignedLongLong(aid);
    if (a == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return Packed::Unsupported;
    }
    // The id is written as a 32-bit word, so 2**32 is refused.
    if (a > 0xFFFFFFFFull) return Packed::Unsupported;
    uint8_t strategy = 0;
    // True gives FULL and False leaves strategy 0; any other exact int gives AUTO when zero and
    // FULL otherwise.
    if (full == Py_True) {
        strategy = KVX_BATCH_STRATEGY_FULL;
    } else if (full != Py_False) {
        if (!PyLong_CheckExact(full)) return Packed::Unsupported;
        // A failure here raises, so the result is Error rather than Unsupported.
        const int zero = PyObject_Not(full);
        if (zero < 0) return Packed::Error;
        strategy = zero ? KVX_BATCH_STRATEGY_AUTO : KVX_BATCH_STRATEGY_FULL;
    }
    out.u32(uint32_t(a));
    out.byte(strategy);
    // Reserve the entry's length word; it is filled in once the body is written, by its offset,
    // since growing the blob may move its data.
    const size_t len_at = out.size;
    out.u32(0);
    uint64_t text = 0;
    if (PyBytes_CheckExact(fact)) {
        pack_record(std::string_view(PyBytes_AS_STRING(fact), size_t(PyBytes_GET_SIZE(fact))), out, codes, &text);
    } else {
        const Packed r = pack_fact(fact, out, &codes, &text);
        if (r != Packed::Done) return r;
    }
    // Body bytes after the length word: with len_at at 5 and out.size at 129, len is 129 - 5 - 4 =
    // 120.
    const uint64_t len = out.size - len_at - 4;
    if (len >= kAbsent) return Packed::Unsupported;
    kv::store_u32be(out.data.get() + len_at, uint32_t(len));
    *bound += kvx_batch_entry_bound(text);
    return Packed::Done;
}

}  // namespace kv::accel

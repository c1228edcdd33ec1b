// The package accelerator korvantessel._accel: a CPython extension that packs
// facts from Python objects into the library's request blobs and turns its
// answers into Python objects. It holds no library state: the entry points
// it calls are those of the library file the package loaded, reached through
// the addresses ctypes gave for them. It keeps only answers (the last one
// per context and source, to read the next one against).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "korvantessel_tamrel_ext.h"
#include "util/bytes.h"

namespace kv::accel {

// The byte-producing entry point shape (size negotiation).
using EntryFn = int32_t (*)(const uint8_t*, size_t, uint8_t*, size_t);

// The package's record types, given once by the package; until then every
// packing answers Unsupported.
struct Types {
    PyTypeObject* fact = nullptr;
    PyTypeObject* sensor = nullptr;
    PyTypeObject* batch_item = nullptr;
};
extern Types g_types;

// A field of one of the record classes: its name and, once the classes are
// set, its slot (read through it instead of looked up by name).
struct Field {
    const char* text;
    PyMemberDef* slot = nullptr;
};
enum FactField { kDeviceId, kFactStatus, kTimestamp, kSensors, kGeohash, kUrl, kMsg, kFactFields };
enum SensorField { kSensorId, kSensorStatus, kValue, kUnit, kSensorFields };
enum ItemField { kAid, kFact, kFull, kItemFields };
extern Field g_fact_fields[kFactFields];
extern Field g_sensor_fields[kSensorFields];
extern Field g_item_fields[kItemFields];
// Takes the package's classes once each keeps every field in a slot of its
// own (setup()); else a TypeError and nothing changed.
bool set_types(PyTypeObject* fact, PyTypeObject* sensor, PyTypeObject* batch_item);
// `type`'s own slot `name` that holds an object (__slots__), or nullptr.
// The record lives as long as the type.
PyMemberDef* own_slot(PyTypeObject* type, const char* name);
// The value in slot `m` of `o` (an instance of exactly the type the slot was
// found on), a new reference; nullptr, without an exception, when unset.
// Read at the offset the slot's record gives, as PyMember_GetOne() does
// for such a slot: that call costs a tenth of packing a fact.
inline PyObject* slot_value(PyObject* o, const PyMemberDef* m) {
    return Py_XNewRef(*reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(o) + m->offset));
}

// Owns one new reference.
struct Ref {
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p); }
};

// The library view (Api) of the module: whether an object is one, and its
// decompress(packet, ctx_id, root).
bool is_api(PyObject* obj);
PyObject* decompress_entry(PyObject* api, PyObject* const* args, Py_ssize_t nargs, bool* reading) noexcept;

// Context.decompress written here (context_method.cpp): the type, made at
// module creation, and context_decompress(method, settle, native_globals,
// loader_globals, Context) that makes one.
bool make_context_method_type();
PyObject* context_decompress(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept;

// What a packing step did: done, left to the pure-Python path (an object of
// another shape, or anything the pure path would reject, so that path raises
// its own exception), or failed with a Python exception set.
enum class Packed { Done, Unsupported, Error };

// Longest configured codes of a compressor; they widen the text bound.
struct CodeMax {
    uint64_t unit = 0;
    uint64_t status = 0;
};

// The request blob under construction: bytes appended through a cursor,
// with one capacity check per piece (std::string's append is several times
// the cost for pieces this small). Kept per thread and reused.
struct Blob {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    size_t cap = 0;

    // Room for n more bytes; std::bad_alloc when memory is exhausted.
    [[gnu::always_inline]] char* room(size_t n) {
        if (cap - size < n) grow(size + n);
        return data.get() + size;
    }
    // Out of line, so that the writers below stay small enough to inline.
    [[gnu::noinline]] void grow(size_t need);
    [[gnu::always_inline]] void add(std::string_view s) {
        if (!s.empty()) std::memcpy(room(s.size()), s.data(), s.size());
        size += s.size();
    }
    [[gnu::always_inline]] void byte(uint8_t b) {
        *room(1) = char(b);
        ++size;
    }
    [[gnu::always_inline]] void u32(uint32_t v) {
        kv::store_u32be(room(4), v);
        size += 4;
    }
    [[gnu::always_inline]] void u64(uint64_t v) {
        u32(uint32_t(v >> 32));
        u32(uint32_t(v));
    }
    [[gnu::always_inline]] void text(std::string_view s) {  // u32 length, then the bytes
        char* w = room(4 + s.size());
        const auto n = uint32_t(s.size());
        kv::store_u32be(w, n);
        if (n) std::memcpy(w + 4, s.data(), n);
        size += 4 + s.size();
    }
    std::string_view view() const { return {data.get(), size}; }
    // Lets a buffer grown for one large request go.
    void trim(size_t keep) {
        if (cap > keep) {
            data.reset();
            cap = size = 0;
        }
    }
};

// Appends the binary fact record of `fact`; with `codes`, adds the bound of
// its compressed text to *text_bound.
Packed pack_fact(PyObject* fact, Blob& out, const CodeMax* codes, uint64_t* text_bound);
// Appends a fact record given as bytes and adds the bound of its text.
void pack_record(std::string_view record, Blob& out, const CodeMax& codes, uint64_t* text_bound);
// Appends one batch item (aid, strategy, record) and adds the bound of its
// result entry to *bound.
Packed pack_item(PyObject* item, Blob& out, const CodeMax& codes, uint64_t* bound);

// Builds the Python value of one JSON answer. Answers nullptr without a
// Python exception set when the text is not JSON this reader takes (the
// caller then leaves it to json.loads), or with one set on memory failure.
PyObject* answer_to_python(std::string_view text);
// The same for answers that tend to repeat the shape of the one last read
// under key % slots (the decompression keys by context and source): an
// answer of that shape is read against the last, only its changed values
// read anew.
// With `reading`, also tells whether the answer is known to be a dict
// without an "error" member (false when it was not looked at).
PyObject* answer_to_python_shaped(std::string_view text, uint64_t key, bool* reading = nullptr);
// Lets handed-out answers be reused once their host has let go of them
// (module creation; without it every answer is a fresh copy).
void watch_answers();

// Answers are read against the last one of their source, and reused, only
// while this holds: that state is shared by every thread, and it relies on
// the interpreter lock to serialise the calls (and on a reference count of 1
// meaning that nobody else holds an answer). Set at module creation; false
// under a free-threaded build or interpreter, where every answer is read
// in full.
extern bool g_shared_state;
// Whether other threads may run Python code beside this one (a
// free-threaded build, or an interpreter that says its lock is off).
bool gil_free();


}  // namespace kv::accel

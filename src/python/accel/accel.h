// The package accelerator korvantessel._accel: a CPython extension that packs
// facts from Python objects into the library's request blobs and turns its
// answers into Python objects. It holds no library state: the entry points
// it calls are those of the library file the package loaded, reached through
// the addresses ctypes gave for them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

// A field of one of the record classes: its interned name and, once the
// class is known and keeps the field in a plain slot, the slot's offset in
// the instance (read directly instead of looked up by name).
struct Field {
    const char* text;
    PyObject* name = nullptr;
    Py_ssize_t offset = -1;
};
enum FactField { kDeviceId, kFactStatus, kTimestamp, kSensors, kGeohash, kUrl, kMsg, kFactFields };
enum SensorField { kSensorId, kSensorStatus, kValue, kUnit, kSensorFields };
enum ItemField { kAid, kFact, kFull, kItemFields };
extern Field g_fact_fields[kFactFields];
extern Field g_sensor_fields[kSensorFields];
extern Field g_item_fields[kItemFields];
// Interns the names (module creation); finds the slots (setup()).
bool make_names();
bool find_slots();

// What a packing step did: done, left to the pure-Python path (an object of
// another shape, or anything the pure path would reject, so that path raises
// its own exception), or failed with a Python exception set.
enum class Packed { Done, Unsupported, Error };

// Longest configured codes of a compressor; they widen the text bound.
struct CodeMax {
    uint64_t unit = 0;
    uint64_t status = 0;
};

// Appends the binary fact record of `fact`; with `codes`, adds the bound of
// its compressed text to *text_bound.
Packed pack_fact(PyObject* fact, std::string& out, const CodeMax* codes, uint64_t* text_bound);
// Appends a fact record given as bytes and adds the bound of its text.
void pack_record(std::string_view record, std::string& out, const CodeMax& codes, uint64_t* text_bound);
// Appends one batch item (aid, strategy, record) and adds the bound of its
// result entry to *bound.
Packed pack_item(PyObject* item, std::string& out, const CodeMax& codes, uint64_t* bound);

// Builds the Python value of one JSON answer. Answers nullptr without a
// Python exception set when the text is not JSON this reader takes (the
// caller then leaves it to json.loads), or with one set on memory failure.
PyObject* answer_to_python(std::string_view text);

inline void put_u32(std::string& out, uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    out.append(b, 4);
}

inline void put_u64(std::string& out, uint64_t v) {
    put_u32(out, uint32_t(v >> 32));
    put_u32(out, uint32_t(v));
}

inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace kv::accel

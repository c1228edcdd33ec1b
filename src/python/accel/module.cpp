// The module korvantessel._accel: setup(), pack_fact() and the Api type,
// whose methods run the batch and the decompression through the entry
// points of one loaded library file. Requests and answers live in buffers
// kept per thread; the library is called with the interpreter lock released.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "json/json_writer.h"
#include "python/accel/accel.h"
#include "util/base64.h"
#include "util/workspace.h"

namespace kv::accel {
namespace {

constexpr size_t kResultMax = (size_t(1) << 31) - 1;
// Buffers grown beyond this for one large call are not kept: the library's
// one rule for what a thread keeps (the accelerator is a module of its own,
// so its few buffers are its own too).
constexpr size_t kKeep = kKeepBytes;
constexpr size_t kAnswerStart = KVX_ANSWER_START;

struct OutBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0;

    // At least n bytes, not zero-filled; nullptr when memory is exhausted.
    uint8_t* reserve(size_t n) {
        if (n > cap) {
            data.reset(new (std::nothrow) uint8_t[n]);
            cap = data ? n : 0;
        }
        return data.get();
    }
    // At least n bytes, the first `cap` kept.
    bool reserve_keeping(size_t n) {
        if (n <= cap) return true;
        const size_t grown = std::max(n, cap + cap / 2);
        std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
        if (!bigger) return false;
        if (cap) std::memcpy(bigger.get(), data.get(), cap);
        data = std::move(bigger);
        cap = grown;
        return true;
    }
    void trim() {
        if (cap > kKeep) {
            data.reset();
            cap = 0;
        }
    }
};

thread_local OutBuffer t_out;
thread_local Blob t_request;
thread_local Blob t_blob;

void trim_request() {
    t_request.trim(kKeep);
    t_blob.trim(kKeep);
}

// The durable contexts' shape: the handle first, a position after the request.
using DurableFn = int32_t (*)(uint64_t, const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*, size_t);

// Where one call goes: a plain entry point, or a durable one with the
// context's handle and the position to journal with the call.
struct Target {
    EntryFn plain = nullptr;
    DurableFn durable = nullptr;
    uint64_t handle = 0;
    std::string_view pos;

    int32_t operator()(const uint8_t* in, size_t n, uint8_t* out, size_t cap) const {
        if (!durable) return plain(in, n, out, cap);
        return durable(handle, in, n, reinterpret_cast<const uint8_t*>(pos.data()), pos.size(), out, cap);
    }
};

int32_t call(const Target& fn, std::string_view request, uint8_t* out, size_t cap) {
    int32_t n;
    Py_BEGIN_ALLOW_THREADS
    n = fn(reinterpret_cast<const uint8_t*>(request.data()), request.size(), out, cap);
    Py_END_ALLOW_THREADS
    return n;
}

PyObject* size_answer(size_t offered, int32_t n) {
    return Py_BuildValue("(nn)", Py_ssize_t(offered), Py_ssize_t(-int64_t(n)));
}

// Runs body; a C++ exception (memory exhaustion in a buffer) becomes a
// Python exception instead of crossing into the interpreter.
template <class F>
PyObject* guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "internal error in korvantessel._accel");
        return nullptr;
    }
}

struct Api {
    PyObject_HEAD
    EntryFn batch;
    EntryFn decompress;
    DurableFn durable_batch;  // null when not given
    DurableFn durable_decompress;
};

PyObject* api_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    static const char* kwlist[] = {"kv_pipeline_batch_v1", "kv_fusion_decompress_json_v1",
                                   "kvx_durable_batch_v1", "kvx_durable_decompress_json_v1", nullptr};
    unsigned long long batch = 0, decompress = 0, durable_batch = 0, durable_decompress = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "KK|KK", const_cast<char**>(kwlist), &batch, &decompress,
                                     &durable_batch, &durable_decompress))
        return nullptr;
    if (!batch || !decompress) {
        PyErr_SetString(PyExc_ValueError, "entry point addresses must not be 0");
        return nullptr;
    }
    auto* self = reinterpret_cast<Api*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->batch = reinterpret_cast<EntryFn>(uintptr_t(batch));
    self->decompress = reinterpret_cast<EntryFn>(uintptr_t(decompress));
    self->durable_batch = reinterpret_cast<DurableFn>(uintptr_t(durable_batch));
    self->durable_decompress = reinterpret_cast<DurableFn>(uintptr_t(durable_decompress));
    return reinterpret_cast<PyObject*>(self);
}

void api_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

bool u64_arg(PyObject* o, uint64_t& v) {
    v = PyLong_AsUnsignedLongLong(o);
    return !(v == uint64_t(-1) && PyErr_Occurred());
}

// One batch through `target`: the request of compressor `handle` on
// context `ctx_id` with `root`, the result cut into packets (batch() below).
PyObject* run_batch(const Target& target, uint64_t handle, uint64_t ctx_id, std::string_view root, PyObject* items,
                    const CodeMax& codes) {
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items);
    PyObject** entries = PySequence_Fast_ITEMS(items);
    if (uint64_t(count) > 0xFFFFFFFFu || root.size() > 0xFFFFFFFEu) Py_RETURN_NOTIMPLEMENTED;

    Blob& req = t_blob;
    req.size = 0;
    req.u64(handle);
    req.u64(ctx_id);
    req.u32(uint32_t(count));
    req.u32(uint32_t(root.size()));
    req.add(root);
    uint64_t bound = KVX_BATCH_RESULT_HEAD_BYTES;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Packed r = pack_item(entries[i], req, codes, &bound);
        if (r == Packed::Error) return nullptr;
        if (r == Packed::Unsupported) {
            trim_request();
            Py_RETURN_NOTIMPLEMENTED;
        }
    }
    if (bound > kResultMax) {
        trim_request();
        Py_RETURN_NOTIMPLEMENTED;  // the pure path says why
    }
    const size_t cap = std::max<size_t>(size_t(bound), kAnswerStart);
    uint8_t* out = t_out.reserve(cap);
    if (!out) return PyErr_NoMemory();
    const size_t offered = std::min(t_out.cap, kResultMax);
    const int32_t n = call(target, req.view(), out, offered);
    trim_request();
    PyObject* result = nullptr;
    if (n == 0) {
        result = Py_NewRef(Py_None);
    } else if (n < 0) {
        result = size_answer(offered, n);
    } else {
        const uint8_t* p = out;
        const uint8_t* end = out + n;
        bool ok = n >= KVX_BATCH_RESULT_HEAD_BYTES && kv::load_u32be(p) == uint64_t(count);
        p += KVX_BATCH_RESULT_HEAD_BYTES;
        result = ok ? PyList_New(count) : nullptr;
        if (ok && !result) {
            t_out.trim();
            return nullptr;
        }
        for (Py_ssize_t i = 0; ok && i < count; ++i) {
            if (end - p < KVX_BATCH_ENTRY_HEAD_BYTES) {
                ok = false;
                break;
            }
            const uint32_t len = kv::load_u32be(p);
            p += KVX_BATCH_ENTRY_HEAD_BYTES;
            if (len > size_t(end - p)) {
                ok = false;
                break;
            }
            PyObject* packet = len ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p), len)
                                   : Py_NewRef(Py_None);
            if (!packet) {
                Py_DECREF(result);
                t_out.trim();
                return nullptr;
            }
            PyList_SET_ITEM(result, i, packet);
            p += len;
        }
        if (!ok || p != end) {
            Py_XDECREF(result);
            result = PyLong_FromLong(-1);
        }
    }
    t_out.trim();
    return result;
}

bool items_arg(PyObject* o) {
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) return true;
    PyErr_SetString(PyExc_TypeError, "the batch items must be a list or tuple");
    return false;
}

// batch(handle, ctx_id, root: bytes, items: list | tuple, unit_code_max,
// status_code_max) -> list of bytes | None per item; NotImplemented when an
// item is left to the pure path (nothing was called); None when the library
// answered 0; (offered, needed) when the result did not fit; -1 when the
// result does not match the request.
PyObject* batch_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "batch() takes 6 arguments");
        return nullptr;
    }
    uint64_t handle = 0, ctx_id = 0;
    CodeMax codes;
    if (!u64_arg(args[0], handle) || !u64_arg(args[1], ctx_id) || !u64_arg(args[4], codes.unit) ||
        !u64_arg(args[5], codes.status))
        return nullptr;
    if (!PyBytes_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "batch() takes the registry root as bytes");
        return nullptr;
    }
    if (!items_arg(args[3])) return nullptr;
    const std::string_view root(PyBytes_AS_STRING(args[2]), size_t(PyBytes_GET_SIZE(args[2])));
    Target target;
    target.plain = reinterpret_cast<Api*>(self)->batch;
    return run_batch(target, handle, ctx_id, root, args[3], codes);
}

// The durable context `handle` and position `pos` of a durable call, or false
// with a TypeError (the package always passes an int and bytes).
bool durable_target(PyObject* handle, PyObject* pos, DurableFn fn, Target& target) {
    if (!fn) {
        PyErr_SetString(PyExc_TypeError, "this Api was made without the durable entry points");
        return false;
    }
    if (!PyBytes_CheckExact(pos)) {
        PyErr_SetString(PyExc_TypeError, "the position must be bytes");
        return false;
    }
    target.durable = fn;
    target.pos = std::string_view(PyBytes_AS_STRING(pos), size_t(PyBytes_GET_SIZE(pos)));
    return u64_arg(handle, target.handle);
}

// durable_batch(context, position: bytes, handle, items, unit_code_max,
// status_code_max): batch() on a durable context, whose request names no
// context or root; answers as batch() does.
PyObject* durable_batch_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 6) {
        PyErr_SetString(PyExc_TypeError, "durable_batch() takes 6 arguments");
        return nullptr;
    }
    Target target;
    uint64_t handle = 0;
    CodeMax codes;
    if (!durable_target(args[0], args[1], reinterpret_cast<Api*>(self)->durable_batch, target) ||
        !u64_arg(args[2], handle) || !u64_arg(args[4], codes.unit) || !u64_arg(args[5], codes.status) ||
        !items_arg(args[3]))
        return nullptr;
    return run_batch(target, handle, 0, {}, args[3], codes);
}

int base_command(int cmd) {
    switch (cmd) {
        case KV_CMD_FULL_SECURE: return KV_CMD_FULL;
        case KV_CMD_HEART_SECURE: return KV_CMD_HEART;
        case KV_CMD_DIFF_SECURE: return KV_CMD_DIFF;
        default: return cmd;
    }
}

// The registry root argument: None or a str. False when it is left to the
// pure path (a text that does not encode).
bool root_arg(PyObject* o, std::optional<std::string_view>& root) {
    root.reset();
    if (o == Py_None) return true;
    Py_ssize_t n = 0;
    const char* s = PyUnicode_Check(o) ? PyUnicode_AsUTF8AndSize(o, &n) : nullptr;
    if (!s) {
        PyErr_Clear();
        return false;
    }
    root = std::string_view(s, size_t(n));
    return true;
}

void append_request(Blob& req, uint64_t ctx_id, std::string_view packet, const std::optional<std::string_view>& root) {
    constexpr std::string_view kCtx = "{\"ctx_id\":", kPacket = ",\"packet_b64\":\"", kRoot = "\",\"registry_root\":";
    char* const start = req.room(kCtx.size() + 20 + kPacket.size() + (packet.size() + 2) / 3 * 4 + kRoot.size());
    char* w = start;
    std::memcpy(w, kCtx.data(), kCtx.size());
    w = std::to_chars(w + kCtx.size(), w + kCtx.size() + 20, ctx_id).ptr;
    std::memcpy(w, kPacket.data(), kPacket.size());
    w = base64_std_encode_to(w + kPacket.size(), reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    std::memcpy(w, kRoot.data(), kRoot.size());
    req.size += size_t(w + kRoot.size() - start);
    if (root) {
        std::string escaped;
        json::append_escaped(escaped, *root);
        req.add(escaped);
    } else {
        req.add("null");
    }
    req.byte('}');
}

// One packet's decompression call as the package makes it: a FULL packet's
// answer is the rendering of its own body, so the body bounds it; HEART and
// DIFF texts come from the stored template and start from a generous buffer.
// Only the HEART changes nothing and may be asked again with the size the
// library named. The answer goes to buf at `at`; runs without the
// interpreter lock. Answers the call's result, or INT32_MIN when memory ran
// out (results of 2^31 bytes or more are never asked for).
struct Decoded {
    int32_t n = 0;
    size_t offered = 0;
};

Decoded decode_one(const Target& fn, std::string_view request, std::string_view packet, OutBuffer& buf, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    const size_t len = packet.size();
    const size_t route = len >= KVX_PACKET_HEADER_MIN ? p[KVX_PACKET_ROUTE_COUNT_AT] : 0;
    const bool whole = len >= KVX_PACKET_HEADER_MIN && len >= kvx_packet_min_len(route);
    const int base = base_command(whole ? p[KVX_PACKET_CMD_AT] : 0);
    size_t bound = size_t(std::min<uint64_t>(kvx_render_bound(p, len), kResultMax));
    if (base == KV_CMD_HEART || base == KV_CMD_DIFF) bound = std::max(bound, kAnswerStart);
    Decoded d;
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (!buf.reserve_keeping(at + bound)) return {INT32_MIN, 0};
        d.offered = std::min(buf.cap - at, kResultMax);
        d.n = fn(reinterpret_cast<const uint8_t*>(request.data()), request.size(), buf.data.get() + at, d.offered);
        if (d.n >= 0 || base != KV_CMD_HEART) break;
        bound = size_t(-int64_t(d.n));
    }
    return d;
}

// The package's view of one answer: the dict; the text as bytes when it is
// not a JSON object this module reads; None for 0; (offered, needed) when a
// state-changing call's answer did not fit.
PyObject* answer_object(const Decoded& d, const uint8_t* out, uint64_t shape_key, bool* reading) {
    if (d.n == 0) return Py_NewRef(Py_None);
    if (d.n < 0) return size_answer(d.offered, d.n);
    const std::string_view text(reinterpret_cast<const char*>(out), size_t(d.n));
    PyObject* result =
        g_shared_state ? answer_to_python_shaped(text, shape_key, reading) : answer_to_python(text);
    if (result && !PyDict_CheckExact(result)) Py_CLEAR(result);
    if (!result && !PyErr_Occurred()) result = PyBytes_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    return result;
}

// Which answer shape a packet's answer is read against: one per context and
// source (answers of one source keep their keys and most values).
uint64_t shape_key(uint64_t ctx_id, std::string_view packet) {
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    const size_t n = packet.size() >= KVX_PACKET_HEADER_MIN ? p[KVX_PACKET_ROUTE_COUNT_AT] : 0;
    const uint64_t aid = n && packet.size() >= kvx_packet_min_len(n) ? kv::load_u32be(p + kvx_packet_source_at(n)) : 0;
    // Consecutive source ids (the usual numbering) take consecutive slots.
    return ctx_id * 0x9E3779B97F4A7C15ull + aid;
}

// One packet's decompression through `target`, its answer read against the
// last one of the same context and source (`ctx_key`).
PyObject* run_decompress(const Target& target, std::string_view packet, uint64_t ctx_id, uint64_t ctx_key,
                         const std::optional<std::string_view>& root, bool* reading) {
    const uint64_t key = shape_key(ctx_key, packet);
    Blob& req = t_request;
    req.size = 0;
    append_request(req, ctx_id, packet, root);
    OutBuffer& out = t_out;
    Decoded d;
    Py_BEGIN_ALLOW_THREADS
    d = decode_one(target, req.view(), packet, out, 0);
    Py_END_ALLOW_THREADS
    trim_request();
    PyObject* result = d.n == INT32_MIN ? PyErr_NoMemory() : answer_object(d, out.data.get(), key, reading);
    out.trim();
    return result;
}

// decompress(packet: bytes, ctx_id, root: str | None) -> the answer_object
// of the packet, or NotImplemented when an argument is left to the pure
// path: a packet that is not bytes, a ctx_id that is not an int in range, a
// root that does not encode.
PyObject* decompress_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, bool* reading) {
    if (reading) *reading = false;
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "decompress() takes a packet, ctx_id and a root");
        return nullptr;
    }
    if (!PyBytes_CheckExact(args[0]) || !PyLong_CheckExact(args[1])) Py_RETURN_NOTIMPLEMENTED;
    uint64_t ctx_id = 0;
    if (!u64_arg(args[1], ctx_id)) {
        // A number out of range is the package's to report, as on its own path.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return nullptr;
        PyErr_Clear();
        Py_RETURN_NOTIMPLEMENTED;
    }
    std::optional<std::string_view> root;
    if (!root_arg(args[2], root)) Py_RETURN_NOTIMPLEMENTED;
    Target target;
    target.plain = reinterpret_cast<Api*>(self)->decompress;
    const std::string_view packet(PyBytes_AS_STRING(args[0]), size_t(PyBytes_GET_SIZE(args[0])));
    return run_decompress(target, packet, ctx_id, ctx_id, root, reading);
}

// durable_decompress(context, packet: bytes, position: bytes): decompress()
// on a durable context; NotImplemented for a packet that is not bytes.
PyObject* durable_decompress_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "durable_decompress() takes a context, a packet and a position");
        return nullptr;
    }
    Target target;
    if (!durable_target(args[0], args[2], reinterpret_cast<Api*>(self)->durable_decompress, target)) return nullptr;
    if (!PyBytes_CheckExact(args[1])) Py_RETURN_NOTIMPLEMENTED;
    const std::string_view packet(PyBytes_AS_STRING(args[1]), size_t(PyBytes_GET_SIZE(args[1])));
    // Answer slots apart from those of the ctx_id contexts (a shared slot
    // would only be read in full, never wrongly).
    const uint64_t ctx_key = target.handle ^ 0xD5A7'0000'0000'0000ull;
    return run_decompress(target, packet, 0, ctx_key, std::nullopt, nullptr);
}

// The Api type of this module, once it is made.
PyTypeObject* g_api_type = nullptr;

}  // namespace

bool is_api(PyObject* obj) { return Py_TYPE(obj) == g_api_type; }

PyObject* decompress_entry(PyObject* api, PyObject* const* args, Py_ssize_t nargs, bool* reading) noexcept {
    return guarded([&] { return decompress_call(api, args, nargs, reading); });
}

namespace {

PyObject* api_decompress(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return decompress_entry(self, args, nargs, nullptr);
}

PyObject* api_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&] { return batch_call(self, args, nargs); });
}

PyObject* api_durable_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&] { return durable_batch_call(self, args, nargs); });
}

PyObject* api_durable_decompress(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&] { return durable_decompress_call(self, args, nargs); });
}


PyMethodDef kApiMethods[] = {
    {"batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(api_batch)), METH_FASTCALL,
     "batch(handle, ctx_id, root, items, unit_code_max, status_code_max)\n--\n\n"
     "Packs the items, runs the batch once and cuts the result into packets."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(api_decompress)), METH_FASTCALL,
     "decompress(packet, ctx_id, root)\n--\n\nDecodes one packet and returns the answer as a dict."},
    {"durable_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(api_durable_batch)),
     METH_FASTCALL,
     "durable_batch(context, position, handle, items, unit_code_max, status_code_max)\n--\n\n"
     "batch() on a durable context, journaled with the position."},
    {"durable_decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(api_durable_decompress)),
     METH_FASTCALL,
     "durable_decompress(context, packet, position)\n--\n\ndecompress() on a durable context, journaled with "
     "the position."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kApiSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(api_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(api_dealloc)},
    {Py_tp_methods, kApiMethods},
    {Py_tp_doc, const_cast<char*>("The batch and decompression entry points (plain and durable) of one "
                                  "loaded library file, given by address.")},
    {0, nullptr},
};

PyType_Spec kApiSpec = {"korvantessel._accel.Api", sizeof(Api), 0, Py_TPFLAGS_DEFAULT, kApiSlots};

PyObject* setup(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 3 || !PyType_Check(args[0]) || !PyType_Check(args[1]) || !PyType_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "setup() takes the Fact, Sensor and BatchItem classes");
        return nullptr;
    }
    auto type = [&](int i) { return reinterpret_cast<PyTypeObject*>(args[i]); };
    if (!set_types(type(0), type(1), type(2))) return nullptr;
    Py_RETURN_NONE;
}

PyObject* pack_fact_py(PyObject*, PyObject* fact) noexcept {
    return guarded([&]() -> PyObject* {
    Blob& record = t_blob;
    record.size = 0;
    const Packed r = pack_fact(fact, record, nullptr, nullptr);
    if (r == Packed::Error) return nullptr;
    if (r == Packed::Unsupported) Py_RETURN_NOTIMPLEMENTED;
    PyObject* out = PyBytes_FromStringAndSize(record.data.get(), Py_ssize_t(record.size));
    record.trim(kKeep);
    return out;
    });
}

// The answer reader on its own, for comparing it with json.loads: the value,
// or the text back as bytes when the reader leaves it to json.loads. With a
// key, read against the answer last read under that key, as decompress()
// reads answers.
PyObject* read_answer(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return guarded([&]() -> PyObject* {
        uint64_t key = 0;
        if (nargs < 1 || nargs > 2 || !PyBytes_CheckExact(args[0]) || (nargs == 2 && !u64_arg(args[1], key))) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "read_answer() takes bytes and an optional key");
            return nullptr;
        }
        PyObject* text = args[0];
        const std::string_view view(PyBytes_AS_STRING(text), size_t(PyBytes_GET_SIZE(text)));
        PyObject* v = nargs == 2 && g_shared_state ? answer_to_python_shaped(view, key) : answer_to_python(view);
        return v || PyErr_Occurred() ? v : Py_NewRef(text);
    });
}


// _shared_state(on) -> the previous setting. Whether answers are read
// against the last one of their source (and reused): on wherever the
// interpreter lock serialises the calls; tests turn it off to check that
// the reading without any kept state gives the same dicts.
PyObject* shared_state_py(PyObject*, PyObject* on) noexcept {
    const int want = PyObject_IsTrue(on);
    if (want < 0) return nullptr;
    if (want && gil_free()) {
        PyErr_SetString(PyExc_ValueError, "other threads run beside this one: no state is kept between calls");
        return nullptr;
    }
    const bool was = g_shared_state;
    g_shared_state = want;
    return PyBool_FromLong(was);
}

PyMethodDef kModuleMethods[] = {
    {"setup", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(setup)), METH_FASTCALL,
     "setup(Fact, Sensor, BatchItem)\n--\n\nNames the package's record classes."},
    {"read_answer", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_answer)), METH_FASTCALL,
     "read_answer(text, key=None)\n--\n\nThe JSON text as Python values, or the text when left to json.loads;\n"
     "with a key, read against the answer last read under it."},
    {"context_decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(context_decompress)),
     METH_FASTCALL,
     "context_decompress(method, settle, native_globals, loader_globals, Context)\n--\n\n"
     "Context.decompress doing the usual case here and the rest through the given functions."},
    {"_shared_state", shared_state_py, METH_O,
     "_shared_state(on)\n--\n\nTurns the state kept between calls on or off; returns the previous setting."},
    {"pack_fact", pack_fact_py, METH_O,
     "pack_fact(fact)\n--\n\nThe binary record of a Fact, or NotImplemented for other objects."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool g_shared_state = true;

bool gil_free() {
#ifdef Py_GIL_DISABLED
    return true;  // whether its lock is on depends on what else is imported: keep nothing
#else
    // A build with the lock has it always on; asked all the same, so that an
    // interpreter that says otherwise is believed.
    PyObject* fn = PySys_GetObject("_is_gil_enabled");  // borrowed
    if (!fn) return false;
    const Ref on(PyObject_CallNoArgs(fn));
    if (!on.p) {
        PyErr_Clear();
        return true;  // no answer: assume the worst
    }
    return on.p == Py_False;
#endif
}

namespace {

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT, "korvantessel._accel",
    "Native accelerator of the korvantessel package (no library state of its own).", 0, kModuleMethods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace kv::accel

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__accel() noexcept {
    using namespace kv::accel;
    // The answer shapes and the record classes belong to one interpreter; a
    // subinterpreter gets ImportError and the package's pure path.
    static int64_t first_interpreter = -1;
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (first_interpreter < 0) first_interpreter = id;
    if (id != first_interpreter) {
        PyErr_SetString(PyExc_ImportError, "korvantessel._accel does not support subinterpreters");
        return nullptr;
    }
    if (!make_context_method_type()) return nullptr;
    g_shared_state = !gil_free();
    if (g_shared_state) watch_answers();
    PyObject* module = PyModule_Create(&kModule);
    if (!module) return nullptr;
    PyObject* api = PyType_FromSpec(&kApiSpec);
    if (!api || PyModule_AddObjectRef(module, "Api", api) < 0) {
        Py_XDECREF(api);
        Py_DECREF(module);
        return nullptr;
    }
    Py_XSETREF(g_api_type, reinterpret_cast<PyTypeObject*>(api));
    return module;
}

// Context.decompress as a method written here. A receiver calls it for every
// packet, and as a Python function it costs two frames and several lookups
// around the decode, a good part of the whole call. This method does the
// usual case itself: a context on the default library without a registry
// directory, a packet that decodes to a reading. Anything else goes to the
// package's own Python method (when nothing was called yet) or to its
// settling of the answer (when the library was called), so both paths keep
// one behaviour.
#include "python/accel/accel.h"

#include <structmember.h>

#include <utility>

namespace kv::accel {
namespace {

struct Method {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* fallback;  // the package's Context.decompress
    PyObject* settle;    // its settling of answers other than a reading
    PyObject* native;    // the globals that hold the accelerator in use ("accel")
    PyObject* loader;    // the globals that hold the default library ("_default")
    PyObject* context;   // the Context class
    Py_ssize_t ctx_id_at, root_at, library_at;  // its slots
    // The default library last seen and its view for this module, while
    // the accelerator is in use; checked again whenever one of the two
    // modules' globals changed (the accelerator turned off, another default).
    PyObject* lib;
    PyObject* api;
    uint64_t seen;
};

struct Names {
    PyObject* accel;
    PyObject* default_lib;
    PyObject* accel_api;
    PyObject* error;
};
Names g_names{};

PyTypeObject* g_method_type = nullptr;

// Counts changes to the globals of the package modules the methods read;
// without a watcher id free, they read them on every call.
int g_module_watcher = -1;
uint64_t g_module_changes = 1;

int on_module_event(PyDict_WatchEvent event, PyObject*, PyObject*, PyObject*) {
    if (event != PyDict_EVENT_DEALLOCATED) ++g_module_changes;
    return 0;
}

PyObject* slot_at(PyObject* obj, Py_ssize_t at) {
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + at);
}

PyObject* by_python(Method* m, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(m->fallback, args, nargsf, kwnames);
}

// The library view of the default library while the accelerator is in
// use, or nullptr (an exception only on failure) when the package's own
// method is to decide.
PyObject* current_api(Method* m) {
    if (m->api && m->seen == g_module_changes && mech_on(kMechWatchers)) return m->api;
    Py_CLEAR(m->api);
    Py_CLEAR(m->lib);
    m->seen = g_module_changes;
    PyObject* accel = PyDict_GetItemWithError(m->native, g_names.accel);
    PyObject* lib = accel && accel != Py_None ? PyDict_GetItemWithError(m->loader, g_names.default_lib) : nullptr;
    if (!lib || lib == Py_None) return nullptr;
    PyObject* api = PyObject_GetAttr(lib, g_names.accel_api);
    if (!api || !is_api(api)) {
        // None until the package first asks for it.
        Py_XDECREF(api);
        return nullptr;
    }
    m->lib = Py_NewRef(lib);
    m->api = api;
    if (g_module_watcher < 0 || !mech_on(kMechWatchers)) m->seen = 0;  // nothing tells of changes: look again next time
    return api;
}

PyObject* method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    auto* m = reinterpret_cast<Method*>(self);
    if (kwnames || PyVectorcall_NARGS(nargsf) != 2 || Py_TYPE(args[0]) != reinterpret_cast<PyTypeObject*>(m->context))
        return by_python(m, args, nargsf, kwnames);
    PyObject* ctx = args[0];
    PyObject* packet = args[1];
    PyObject* ctx_id = slot_at(ctx, m->ctx_id_at);
    if (!ctx_id || slot_at(ctx, m->root_at) != Py_None || slot_at(ctx, m->library_at) != Py_None)
        return by_python(m, args, nargsf, kwnames);
    PyObject* api = current_api(m);
    if (!api) {
        if (PyErr_Occurred()) return nullptr;
        return by_python(m, args, nargsf, kwnames);
    }
    // Held across the call, which lets other threads run.
    const Ref lib_ref(Py_NewRef(m->lib));
    const Ref api_ref(Py_NewRef(api));
    PyObject* call_args[3] = {packet, ctx_id, Py_None};
    bool reading = false;
    PyObject* res = decompress_entry(api, call_args, 3, &reading);
    if (!res || reading) return res;
    if (PyDict_CheckExact(res)) {
        const int has_error = PyDict_Contains(res, g_names.error);
        if (has_error == 0) return res;
        if (has_error < 0) {
            Py_DECREF(res);
            return nullptr;
        }
    }
    if (res == Py_NotImplemented) {  // nothing was called: the package's checks decide
        Py_DECREF(res);
        return by_python(m, args, nargsf, kwnames);
    }
    PyObject* settle_args[5] = {res, packet, ctx_id, Py_None, lib_ref.p};
    PyObject* out = PyObject_Vectorcall(m->settle, settle_args, 5, nullptr);
    Py_DECREF(res);
    return out;
}

// Bound to an instance as a Python function would be; the interpreter calls
// it unbound with the instance first (a method descriptor).
PyObject* method_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Its name, qualified name, signature and so on are the Python method's.
PyObject* method_getattro(PyObject* self, PyObject* name) noexcept {
    PyObject* v = PyObject_GenericGetAttr(self, name);
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    PyErr_Clear();
    return PyObject_GetAttr(reinterpret_cast<Method*>(self)->fallback, name);
}

PyObject* method_doc(PyObject* self, void*) noexcept {
    return PyObject_GetAttrString(reinterpret_cast<Method*>(self)->fallback, "__doc__");
}

// The references a method holds, for the collector.
constexpr PyObject* Method::*kRefs[] = {&Method::fallback, &Method::settle, &Method::native, &Method::loader,
                                        &Method::context,  &Method::lib,    &Method::api};

int method_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    auto* m = reinterpret_cast<Method*>(self);
    Py_VISIT(Py_TYPE(self));
    for (PyObject* Method::*ref : kRefs) Py_VISIT(m->*ref);
    return 0;
}

int method_clear(PyObject* self) noexcept {
    auto* m = reinterpret_cast<Method*>(self);
    for (PyObject* Method::*ref : kRefs) Py_CLEAR(m->*ref);
    return 0;
}

void method_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef kMethodMembers[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Method, vectorcall), Py_READONLY, nullptr},
    {"__wrapped__", Py_T_OBJECT_EX, offsetof(Method, fallback), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef kMethodGetSet[] = {
    {"__doc__", method_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kMethodSlots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(method_getattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_members, kMethodMembers},
    {Py_tp_getset, kMethodGetSet},
    {0, nullptr},
};

PyType_Spec kMethodSpec = {
    "korvantessel._accel.ContextDecompress", sizeof(Method), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR, kMethodSlots};

}  // namespace

bool make_context_method_type() {
    for (auto [name, text] : {std::pair{&g_names.accel, "accel"}, std::pair{&g_names.default_lib, "_default"},
                              std::pair{&g_names.accel_api, "_accel_api"}, std::pair{&g_names.error, "error"}})
        if (!*name && !(*name = PyUnicode_InternFromString(text))) return false;
    if (g_module_watcher < 0) {
        g_module_watcher = PyDict_AddWatcher(on_module_event);
        if (g_module_watcher < 0) PyErr_Clear();
    }
    PyObject* type = PyType_FromSpec(&kMethodSpec);
    if (!type) return false;
    Py_XSETREF(g_method_type, reinterpret_cast<PyTypeObject*>(type));
    return true;
}

// context_decompress(fallback, settle, native_globals, loader_globals, Context)
PyObject* context_decompress(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 5 || !PyCallable_Check(args[0]) || !PyCallable_Check(args[1]) || !PyDict_CheckExact(args[2]) ||
        !PyDict_CheckExact(args[3]) || !PyType_Check(args[4])) {
        PyErr_SetString(PyExc_TypeError,
                        "context_decompress() takes the method, the settling function, two module dicts and the class");
        return nullptr;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(args[4]);
    Py_ssize_t at[3];
    const char* fields[3] = {"ctx_id", "registry_root", "library"};
    for (int i = 0; i < 3; ++i) {
        const Ref name(PyUnicode_FromString(fields[i]));
        if (!name.p) return nullptr;
        at[i] = object_slot_offset(type, name.p);
    }
    const auto [ctx_id_at, root_at, library_at] = at;
    if (ctx_id_at < 0 || root_at < 0 || library_at < 0) {
        PyErr_SetString(PyExc_TypeError, "the class keeps ctx_id, registry_root and library in slots of its own");
        return nullptr;
    }
    auto* m = PyObject_GC_New(Method, g_method_type);
    if (!m) return nullptr;
    m->vectorcall = method_call;
    m->fallback = Py_NewRef(args[0]);
    m->settle = Py_NewRef(args[1]);
    m->native = Py_NewRef(args[2]);
    m->loader = Py_NewRef(args[3]);
    m->context = Py_NewRef(args[4]);
    m->ctx_id_at = ctx_id_at;
    m->root_at = root_at;
    m->library_at = library_at;
    m->lib = m->api = nullptr;
    m->seen = 0;
    if (g_module_watcher >= 0 && (PyDict_Watch(g_module_watcher, args[2]) < 0 ||
                                  PyDict_Watch(g_module_watcher, args[3]) < 0)) {
        Py_DECREF(m);
        return nullptr;
    }
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject*>(m);
}

}  // namespace kv::accel

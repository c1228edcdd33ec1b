// Context.decompress as a method written here. A receiver calls it for every
// packet, and as a Python function it costs two frames and several lookups
// around the decode, a good part of the whole call. This method does the
// usual case itself: a context on the default library without a registry
// directory, a packet that decodes to a reading. Anything else goes to the
// package's own Python method (when nothing was called yet) or to its
// settling of the answer (when the library was called), so both paths keep
// one behaviour.
#include "python/accel/accel.h"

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
    PyMemberDef* ctx_id; // its slots
    PyMemberDef* root;
    PyMemberDef* library;
};

struct Names {
    PyObject* accel;
    PyObject* default_lib;
    PyObject* accel_api;
    PyObject* error;
};
Names g_names{};

PyTypeObject* g_method_type = nullptr;

PyObject* by_python(Method* m, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(m->fallback, args, nargsf, kwnames);
}

// The default library and its view for this module while the accelerator
// is in use, both new references; lib.p stays nullptr (an exception only
// on failure) when the package's own method is to decide. Looked up on
// every call: nothing is kept between calls that another thread could
// change beside this one.
bool current_api(Method* m, Ref& lib, Ref& api) {
    Ref accel;
    const int in_use = PyDict_GetItemRef(m->native, g_names.accel, &accel.p);
    if (in_use <= 0 || accel.p == Py_None) return in_use >= 0;
    const int found = PyDict_GetItemRef(m->loader, g_names.default_lib, &lib.p);
    if (found <= 0 || lib.p == Py_None) {
        Py_CLEAR(lib.p);
        return found >= 0;
    }
    api.p = PyObject_GetAttr(lib.p, g_names.accel_api);
    if (api.p && is_api(api.p)) return true;
    // None until the package first asks for it.
    Py_CLEAR(lib.p);
    Py_CLEAR(api.p);
    return !PyErr_Occurred();
}

PyObject* method_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    auto* m = reinterpret_cast<Method*>(self);
    if (kwnames || PyVectorcall_NARGS(nargsf) != 2 || Py_TYPE(args[0]) != reinterpret_cast<PyTypeObject*>(m->context))
        return by_python(m, args, nargsf, kwnames);
    PyObject* ctx = args[0];
    PyObject* packet = args[1];
    const Ref ctx_id(slot_value(ctx, m->ctx_id)), root(slot_value(ctx, m->root)), library(slot_value(ctx, m->library));
    if (!ctx_id.p || root.p != Py_None || library.p != Py_None) return by_python(m, args, nargsf, kwnames);
    // Both held across the call, which lets other threads run.
    Ref lib, api;
    if (!current_api(m, lib, api)) return nullptr;
    if (!lib.p) return by_python(m, args, nargsf, kwnames);
    PyObject* call_args[3] = {packet, ctx_id.p, Py_None};
    bool reading = false;
    PyObject* res = decompress_entry(api.p, call_args, 3, &reading);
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
    PyObject* settle_args[5] = {res, packet, ctx_id.p, Py_None, lib.p};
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
                                        &Method::context};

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
    PyMemberDef* ctx_id = own_slot(type, "ctx_id");
    PyMemberDef* root = own_slot(type, "registry_root");
    PyMemberDef* library = own_slot(type, "library");
    if (!ctx_id || !root || !library) {
        PyErr_SetString(PyExc_TypeError, "the class keeps ctx_id, registry_root and library in slots of its own");
        return nullptr;
    }
    // The package globals each call reads: a name renamed on the Python
    // side fails here, at import, instead of turning the method off quietly.
    for (auto [globals, name] : {std::pair{args[2], g_names.accel}, std::pair{args[3], g_names.default_lib}}) {
        const int has = PyDict_Contains(globals, name);
        if (has < 0) return nullptr;
        if (!has) {
            PyErr_Format(PyExc_ImportError, "korvantessel._accel: the package defines no global %R", name);
            return nullptr;
        }
    }
    auto* m = PyObject_GC_New(Method, g_method_type);
    if (!m) return nullptr;
    m->vectorcall = method_call;
    m->fallback = Py_NewRef(args[0]);
    m->settle = Py_NewRef(args[1]);
    m->native = Py_NewRef(args[2]);
    m->loader = Py_NewRef(args[3]);
    m->context = Py_NewRef(args[4]);
    m->ctx_id = ctx_id;
    m->root = root;
    m->library = library;
    PyObject_GC_Track(m);
    return reinterpret_cast<PyObject*>(m);
}

}  // namespace kv::accel

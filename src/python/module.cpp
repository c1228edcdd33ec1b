// The Python module shell. Importing the library file gives Python one
// function, abi_info_py, which names the interface style; all real work goes
// through the C entry points of the same loaded file. This is the only code
// that touches the CPython API.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace {

constexpr char kModuleName[] = "korvantessel_tamrel";
// Module name, a blank, then the ABI tag: the interface is the C ABI, and the
// module shell is written directly against the CPython 3 C API ("cpy3").
constexpr char kAbiInfo[] = "korvantessel_tamrel c-api+cpy3";
static_assert(sizeof(kAbiInfo) - 1 == 30, "abi info is 30 characters");

// Set once per process, under the GIL.
PyObject* g_module = nullptr;
int64_t g_interpreter_id = -1;

// Both functions of the shell call only the CPython C API, which reports
// failures through its return values and never throws, so a failure here is
// always a Python exception already set.
PyObject* abi_info_py(PyObject*, PyObject*) noexcept {
    return PyUnicode_FromStringAndSize(kAbiInfo, sizeof(kAbiInfo) - 1);
}

// The doc string holds only the text signature "()": Python shows the
// signature and reports no docstring.
PyMethodDef kAbiInfoDef = {"abi_info_py", abi_info_py, METH_NOARGS, "abi_info_py()\n--\n\n"};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    kModuleName,
    "",       // empty docstring
    0,        // no per-module state
    nullptr,  // the initialiser adds the one function itself
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* build_module() {
    PyObject* module = PyModule_Create(&kModuleDef);
    if (!module) return nullptr;
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* fn = PyCFunction_NewEx(&kAbiInfoDef, module, name);
    Py_DECREF(name);
    if (!fn) {
        Py_DECREF(module);
        return nullptr;
    }
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(fn);
            Py_DECREF(module);
            return nullptr;
        }
    }
    PyObject* entry = PyUnicode_FromString("abi_info_py");
    int rc = entry ? PyList_Append(all, entry) : -1;
    Py_XDECREF(entry);
    Py_DECREF(all);
    if (rc < 0 || PyObject_SetAttrString(module, "abi_info_py", fn) < 0) {
        Py_DECREF(fn);
        Py_DECREF(module);
        return nullptr;
    }
    Py_DECREF(fn);
    return module;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_korvantessel_tamrel() noexcept {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0) return nullptr;
    if (g_interpreter_id < 0) {
        g_interpreter_id = id;
    } else if (g_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError, "korvantessel_tamrel does not support subinterpreters");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);
    PyObject* module = build_module();
    if (!module) return nullptr;
    g_module = Py_NewRef(module);  // kept for the life of the process
    return module;
}

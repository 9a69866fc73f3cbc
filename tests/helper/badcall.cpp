// Test-only extension: callables that break the call protocol, which Python
// code cannot write. BadCall(mode, vectorcall) objects return
//   mode 0: no result and no exception;
//   mode 1: None while an exception (ValueError) is set.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace {

// The call pointer lives in each object, so instances of the one type can differ in which call
// path they take.
struct BadCall {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    int mode;
};

// Zero is the only value that yields null without an exception; any other mode sets ValueError and
// still returns a new reference to None.
PyObject *misbehave(int mode) {
    if (mode == 0) return nullptr;
    PyErr_SetString(PyExc_ValueError, "set by the callee");
    Py_RETURN_NONE;
}

PyObject *bad_call(PyObject *self, PyObject *, PyObject *) { return misbehave(reinterpret_cast<BadCall *>(self)->mode); }

PyObject *bad_vectorcall(PyObject *self, PyObject *const *, size_t, PyObject *) {
    return misbehave(reinterpret_cast<BadCall *>(self)->mode);
}

PyObject *bad_new(PyTypeObject *type, PyObject *args, PyObject *) {
    int mode = 0, vector = 0;
    if (!PyArg_ParseTuple(args, "i|p", &mode, &vector)) return nullptr;
    auto *self = reinterpret_cast<BadCall *>(type->tp_alloc(type, 0));
    if (self == nullptr) return nullptr;
    self->mode = mode;
    // With a null pointer here the interpreter falls back to tp_call. BadCall(1) therefore goes
    // through bad_call and BadCall(1, True) through bad_vectorcall, both ending in misbehave(1).
    self->vectorcall = vector ? bad_vectorcall : nullptr;
    return reinterpret_cast<PyObject *>(self);
}

PyTypeObject bad_type = [] {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = "_vpc_badcall.BadCall";
    t.tp_basicsize = sizeof(BadCall);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL;
    // Read only because the flags include Py_TPFLAGS_HAVE_VECTORCALL; it tells the interpreter
    // where in the object the pointer sits.
    t.tp_vectorcall_offset = offsetof(BadCall, vectorcall);
    t.tp_call = bad_call;
    t.tp_new = bad_new;
    return t;
}();

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_vpc_badcall", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit__vpc_badcall(void) {
    if (PyType_Ready(&bad_type) < 0) return nullptr;
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    // PyModule_AddObject steals this reference only on success, so the failure branch must drop it
    // itself.
    Py_INCREF(&bad_type);
    if (PyModule_AddObject(module, "BadCall", reinterpret_cast<PyObject *>(&bad_type)) < 0) {
        Py_DECREF(&bad_type);
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// Lookups, calls and errors shared by the stages and the constructor.
#include "interp.hpp"
#include "stages.hpp"
#include "state.hpp"

namespace vpc {

// The format must take exactly one object through a conversion such as %U, since name is its sole
// argument.
void raise_name_error(const char *format, PyObject *name) {
    PyErr_Format(PyExc_NameError, format, name);
    // The interpreter also records the name on the exception.
    Failure err;
    err.fetch();
    // The raw pointers are needed because normalising may replace all three in place; ownership
    // returns to the Refs right after.
    PyObject *t = err.type.release(), *v = err.value.release(), *b = err.tb.release();
    PyErr_NormalizeException(&t, &v, &b);
    err.type = Ref::steal(t);
    err.value = Ref::steal(v);
    err.tb = Ref::steal(b);
    // Normalising can itself fail and leave a different exception, so the type is tested before
    // the cast to the NameError layout.
    if (err.value && PyErr_GivenExceptionMatches(err.value.get(), PyExc_NameError)) {
        auto *exc = reinterpret_cast<PyNameErrorObject *>(err.value.get());
        if (exc->name == nullptr) exc->name = Py_NewRef(name);
    }
    err.restore();
}

Ref global_lookup(PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(g.dict, name);
    // Builtins are tried only on a clean miss; an error from the first lookup goes to the caller
    // unchanged.
    if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(builtins_dict(), name);
    if (value != nullptr) return Ref::borrow(value);
    if (!PyErr_Occurred()) raise_name_error("name '%U' is not defined", name);
    return Ref();
}

void raise_no_context(PyObject *type, const char *text) {
    PyObject *message = PyUnicode_FromString(text);
    if (message == nullptr) return;
    // PyErr_Restore takes over both references and, unlike PyErr_SetString, does not chain an
    // exception being handled as __context__.
    PyErr_Restore(Py_NewRef(type), message, nullptr);
}

// Takes ownership of result and enforces the call protocol: either a value with no exception set,
// or null with one.
Ref check_result(PyObject *result) {
    if (result == nullptr) {
        if (!PyErr_Occurred()) raise_no_context(PyExc_SystemError, "NULL result without error from call");
        return Ref();
    }
    if (PyErr_Occurred()) {
        Py_DECREF(result);
        PyErr_Clear();
        raise_no_context(PyExc_SystemError, "result with exception set from call");
        return Ref();
    }
    return Ref::steal(result);
}

Ref call_checked(PyObject *callable, PyObject *args, PyObject *kwargs) {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (call == nullptr) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not callable", Py_TYPE(callable)->tp_name);
        return Ref();
    }
    return check_result(call(callable, args, kwargs));
}

}  // namespace vpc

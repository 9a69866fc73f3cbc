// The constructor function: attributes, descriptor get, argument binding.
#include "function.hpp"

#include <cstddef>

#include "state.hpp"

namespace vpc {

namespace {

// Binds one call into `self` and a new, exact dict of the keywords, then
// runs the body. The keyword values follow the positional arguments in
// `args` (vectorcall), or come from `kwdict` (tp_call).
PyObject *bind(FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames, PyObject *kwdict) {
    // The raw nargsf may carry the vectorcall offset flag in its top bit, so the count is masked
    // out here. The unmasked value is kept because it is handed on in CallVector.
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Constants &c = g.c;
    // At most one of kwnames and kwdict is set by the two callers. nkw counts the keywords as
    // passed, before equal names merge in the dict, and the test for `exact` below relies on that.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : kwdict ? PyDict_GET_SIZE(kwdict) : 0;
    Ref kwargs = Ref::steal(_PyDict_NewPresized(nkw));
    if (!kwargs) return nullptr;
    // Keys are checked before any argument count, so a non-string key is reported first. A
    // repeated key overwrites the earlier value and leaves the dict smaller than nkw.
    auto store = [&](PyObject *key, PyObject *value) {
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return false;
        }
        return PyDict_SetItem(kwargs.get(), key, value) == 0;
    };
    if (kwnames) {
        // Keyword values start right after the n positional ones: for a call with self, a=1 and
        // b=2, n is 1 and the values sit in args[1] and args[2].
        for (Py_ssize_t i = 0; i < nkw; ++i)
            if (!store(PyTuple_GET_ITEM(kwnames, i), args[n + i])) return nullptr;
    } else if (kwdict) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwdict, &pos, &key, &value)) {
            // The caller's dict may run code on a key comparison: hold both.
            Ref k = Ref::borrow(key), v = Ref::borrow(value);
            if (!store(k.get(), v.get())) return nullptr;
        }
    }

    Ref self;
    // The instance may itself arrive as the keyword `self`. It is taken out of kwargs so that the
    // body sees only the other keywords, and a reference is held first because the deletion drops
    // the dict's own.
    if (nkw != 0) {
        PyObject *by_keyword = PyDict_GetItemWithError(kwargs.get(), c.s_self);
        if (by_keyword != nullptr) {
            self = Ref::borrow(by_keyword);
            if (PyDict_DelItem(kwargs.get(), c.s_self) < 0) return nullptr;
        } else if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    // This test comes before the one for too many positionals, so self=x together with two
    // positionals reports multiple values, not a wrong count.
    if (self && n >= 1) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%s'", f->qualname, "self");
        return nullptr;
    }
    if (!self && n == 0) {
        PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %s", f->qualname,
                     Py_ssize_t{1}, "", "'self'");
        return nullptr;
    }
    // Three positionals give "takes 1 positional argument but 3 were given". Past this check n is
    // exactly 1 unless self came by keyword.
    if (n >= 2) {
        PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd%s were given", f->qualname,
                     Py_ssize_t{1}, "", n, "");
        return nullptr;
    }
    // With self given by keyword, args does not begin with it, so the array cannot be offered as a
    // CallVector.
    if (self) return constructor_body(f, std::move(self), std::move(kwargs), nullptr);
    self = Ref::borrow(args[0]);
    CallVector vector{args, nargsf, kwnames};
    // Equal sizes prove that no keyword was merged: names (a, a) give a dict of 1 against nkw of
    // 2, and the body then gets no vector. The vector lives on this stack frame and points at the
    // caller's array, so it must not outlive the call.
    bool exact = kwdict == nullptr && PyDict_GET_SIZE(kwargs.get()) == nkw;
    return constructor_body(f, std::move(self), std::move(kwargs), exact ? &vector : nullptr);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return bind(reinterpret_cast<FunctionObject *>(self), args, nargsf, kwnames, nullptr);
}

// The tuple's item array stands in for the vectorcall array and holds positionals only. The count
// goes in without the offset flag, so no callee may borrow the slot before args[0].
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    return bind(reinterpret_cast<FunctionObject *>(self), &PyTuple_GET_ITEM(args, 0),
                static_cast<size_t>(PyTuple_GET_SIZE(args)), nullptr, kwargs);
}

// Read through the class, obj is null and the function itself comes back; read through an
// instance, it is bound to that instance.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    PyObject *method = PyMethod_New(self, obj);
    if (method == nullptr)
        PyErr_Format(PyExc_RuntimeError, "cannot create method %U", reinterpret_cast<FunctionObject *>(self)->name);
    return method;
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->closure);
    Py_VISIT(f->annotations);
    return 0;
}

// Drops only the references that can form cycles. The name and qualname stay until deallocation,
// so repr still works on a cleared object.
int function_clear(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->annotations);
    return 0;
}

void function_dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    // Untracking comes first: dropping the fields can run other code and start a collection, which
    // must not traverse a half-dismantled object.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    PyObject_GC_Del(self);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FunctionObject *>(self)->qualname, self);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->name); }
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->qualname);
}

// A null value means the attribute is being deleted, which is refused like a non-string. The new
// reference is taken before the old one is dropped, so assigning the same object again is
// harmless.
int set_text(PyObject *&slot, PyObject *value, const char *what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(slot, value);
    return 0;
}
int set_name(PyObject *self, PyObject *value, void *) {
    return set_text(reinterpret_cast<FunctionObject *>(self)->name, value, "__name__");
}
int set_qualname(PyObject *self, PyObject *value, void *) {
    return set_text(reinterpret_cast<FunctionObject *>(self)->qualname, value, "__qualname__");
}

PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }
// Looks the name up in the module's dict on every read, so a later change of `__name__` shows. A
// missing name gives None, while a lookup error gives null with the error still set.
PyObject *get_module(PyObject *self, void *) {
    PyObject *dict = PyModule_GetDict(reinterpret_cast<FunctionObject *>(self)->module);
    PyObject *name = PyDict_GetItemWithError(dict, g.c.s_name);
    if (name == nullptr && !PyErr_Occurred()) name = Py_None;
    return Py_XNewRef(name);
}
// The dict is stored on first read and returned again afterwards, so changes made by a reader
// persist.
PyObject *get_annotations(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
PyObject *get_closure(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<FunctionObject *>(self)->closure);
}
// Every constructor function shares the one code record, so self is not consulted.
PyObject *get_code(PyObject *, void *) { return Py_NewRef(reinterpret_cast<PyObject *>(g.init_code)); }
PyObject *get_globals(PyObject *self, void *) {
    return Py_NewRef(PyModule_GetDict(reinterpret_cast<FunctionObject *>(self)->module));
}

// Only the first two entries have a setter; assigning to the others raises AttributeError.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject function_type = [] {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = "vpc.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    // The method descriptor flag lets the interpreter call the function with the instance as first
    // argument, without creating a bound method. That holds only while function_descr_get binds in
    // the ordinary way.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}();

}  // namespace

Ref make_constructor_function(PyObject *cell) {
    // The static type is readied on first use; the flag skips that work for later functions.
    if (!(function_type.tp_flags & Py_TPFLAGS_READY) && PyType_Ready(&function_type) < 0) return Ref();
    Ref closure = Ref::steal(PyTuple_Pack(1, cell));
    if (!closure) return Ref();
    // PyObject_GC_New leaves the fields uninitialised, so each one must be set before the object
    // is tracked and the collector can visit it.
    auto *f = PyObject_GC_New(FunctionObject, &function_type);
    if (f == nullptr) return Ref();
    f->vectorcall = function_vectorcall;
    f->name = Py_NewRef(g.c.s_init);
    f->qualname = Py_NewRef(g.c.s_init_qualname);
    f->closure = closure.release();
    // The function keeps the module current at its creation, so `__globals__` and `__module__` go
    // on reading that module even if g.module changes.
    f->module = Py_NewRef(g.module);
    f->annotations = nullptr;
    PyObject_GC_Track(f);
    return Ref::steal(reinterpret_cast<PyObject *>(f));
}

}  // namespace vpc

// ScwVpc.__init__: fills lan_name, then hands every keyword to the next
// __init__ in the instance's method resolution order, through super.
#include "frames.hpp"
#include "function.hpp"
#include "stages.hpp"
#include "state.hpp"

namespace vpc {

namespace {

// The interpreter's super object layout.
struct SuperObject {
    PyObject_HEAD
    PyTypeObject *type;
    PyObject *obj;
    PyTypeObject *obj_type;
};

// The type whose MRO super walks for `self`, as zero-argument super picks
// it; an error reading self.__class__ counts as no fit. Empty: no fit.
Ref super_start(PyTypeObject *cls, PyObject *self) {
    if (PyType_Check(self) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(self), cls))
        return Ref::borrow(self);
    if (PyType_IsSubtype(Py_TYPE(self), cls)) return Ref::borrow(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    PyObject *attr = nullptr;
    if (_PyObject_LookupAttr(self, g.c.s_class, &attr) < 0) PyErr_Clear();
    Ref klass = Ref::steal(attr);
    if (klass && PyType_Check(klass.get()) && klass.get() != reinterpret_cast<PyObject *>(Py_TYPE(self)) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass.get()), cls))
        return klass;
    return Ref();
}

// A super object as super(cls, self) makes it; `start` empty when unbound.
Ref make_super(PyTypeObject *cls, PyObject *self, const Ref &start) {
    if (PySuper_Type.tp_basicsize != static_cast<Py_ssize_t>(sizeof(SuperObject))) {
        // Not the layout this module knows: let super itself make it.
        PyObject *args[] = {reinterpret_cast<PyObject *>(cls), start ? self : Py_None};
        return Ref::steal(PyObject_Vectorcall(reinterpret_cast<PyObject *>(&PySuper_Type), args, 2, nullptr));
    }
    Ref su = Ref::steal(PySuper_Type.tp_alloc(&PySuper_Type, 0));
    if (!su) return Ref();
    auto *s = reinterpret_cast<SuperObject *>(su.get());
    s->type = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(cls)));
    if (start) {
        s->obj = Py_NewRef(self);
        s->obj_type = reinterpret_cast<PyTypeObject *>(start.new_ref());
    }
    return su;
}

// What looking up __init__ on super(cls, self) finds, when it is a plain
// function on a class after `cls` in `start`'s MRO: super would only bind
// it to self, so the function is called with self in front instead. Null
// otherwise, with no error set.
Ref next_plain_init(PyTypeObject *cls, PyTypeObject *start, PyObject *self) {
    if (self == reinterpret_cast<PyObject *>(start)) return Ref();
    // Held: a key comparison in a class dict could replace the type's MRO.
    Ref mro_ref = Ref::borrow(start->tp_mro);
    PyObject *mro = mro_ref.get();
    if (mro == nullptr) return Ref();
    Py_ssize_t n = PyTuple_GET_SIZE(mro), i = 0;
    while (i + 1 < n && PyTuple_GET_ITEM(mro, i) != reinterpret_cast<PyObject *>(cls)) ++i;
    for (++i; i < n; ++i) {
        PyObject *dict = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        PyObject *found = PyDict_GetItemWithError(dict, g.c.s_init);
        if (found != nullptr) return Py_IS_TYPE(found, &PyFunction_Type) ? Ref::borrow(found) : Ref();
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return Ref();
        }
    }
    return Ref();
}

// `names` + ("lan_name",), the same tuple while the names are the same objects.
PyObject *names_with_lan_name(PyObject *names) {
    Py_ssize_t n = names ? PyTuple_GET_SIZE(names) : 0;
    PyObject *cached = g.filled_names;
    if (cached != nullptr && PyTuple_GET_SIZE(cached) == n + 1) {
        Py_ssize_t i = 0;
        while (i < n && PyTuple_GET_ITEM(cached, i) == PyTuple_GET_ITEM(names, i)) ++i;
        if (i == n) return cached;
    }
    PyObject *fresh = PyTuple_New(n + 1);
    if (fresh == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(fresh, i, Py_NewRef(PyTuple_GET_ITEM(names, i)));
    PyTuple_SET_ITEM(fresh, n, Py_NewRef(g.c.s_lan_name));
    Py_XSETREF(g.filled_names, fresh);
    return fresh;
}

// Calls a plain function base with self and the keywords as the call's
// own vector gave them, plus the filled lan_name: the same call as with
// the kwargs dict, without turning the dict back into a vector.
Ref call_with_vector(PyObject *init, PyObject *self, const CallVector &vector, PyObject *filled) {
    if (filled == nullptr)
        return check_result(PyObject_Vectorcall(init, vector.args, 1 | (vector.nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET),
                                                vector.kwnames));
    Ref names = Ref::borrow(names_with_lan_name(vector.kwnames));
    if (!names) return Ref();
    Py_ssize_t nkw = PyTuple_GET_SIZE(names.get());
    // One spare slot in front lets the callee put a bound self there.
    PyObject *small[16];
    size_t total = static_cast<size_t>(nkw) + 2;
    PyObject **buffer = total <= 16 ? small : static_cast<PyObject **>(PyMem_Malloc(total * sizeof(PyObject *)));
    if (buffer == nullptr) return Ref::steal(PyErr_NoMemory());
    buffer[1] = self;
    for (Py_ssize_t i = 0; i + 1 < nkw; ++i) buffer[2 + i] = vector.args[1 + i];
    buffer[1 + nkw] = filled;
    Ref result = check_result(PyObject_Vectorcall(init, buffer + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()));
    if (buffer != small) PyMem_Free(buffer);
    return result;
}

bool run_base_init(FunctionObject *func, PyObject *self, PyObject *kwargs, const CallVector *vector,
                   PyObject *filled) {
    const Constants &c = g.c;
    PyObject *cls_obj = PyCell_GET(cell_of(func));
    if (cls_obj == nullptr) {
        raise_name_error("free variable '%U' referenced before assignment in enclosing scope", c.s_class);
        return false;
    }
    if (!PyType_Check(cls_obj)) {
        PyErr_Format(PyExc_RuntimeError, "super(): __class__ is not a type (%s)", Py_TYPE(cls_obj)->tp_name);
        return false;
    }
    auto *cls = reinterpret_cast<PyTypeObject *>(cls_obj);
    Ref start;
    if (self != Py_None) {
        start = super_start(cls, self);
        if (!start) {
            raise_no_context(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
            return false;
        }
        auto *start_type = reinterpret_cast<PyTypeObject *>(start.get());
        if (Ref init = next_plain_init(cls, start_type, self)) {
            if (vector != nullptr) return bool(call_with_vector(init.get(), self, *vector, filled));
            return bool(check_result(PyObject_VectorcallDict(init.get(), &self, 1, kwargs)));
        }
    }
    Ref init;
    {
        Ref su = make_super(cls, self, start);
        if (!su) return false;
        init = Ref::steal(PyObject_GetAttr(su.get(), c.s_init));
    }
    if (!init) return false;
    return bool(call_checked(init.get(), c.empty_tuple, kwargs));
}

}  // namespace

PyObject *constructor_body(FunctionObject *func, Ref self, Ref kwargs, const CallVector *vector) {
    const Constants &c = g.c;
    int has_lan_name = PyDict_Contains(kwargs.get(), c.s_lan_name);
    if (has_lan_name < 0) return nullptr;
    PyObject *filled = nullptr;  // held by kwargs
    if (!has_lan_name) {
        Ref name = Ref::borrow(PyDict_GetItemWithError(kwargs.get(), c.s_field_name));
        if (!name && PyErr_Occurred()) return nullptr;
        filled = name ? name.get() : c.s_empty;
        if (PyDict_SetItem(kwargs.get(), c.s_lan_name, filled) < 0) return nullptr;
        // A key comparison may have run code: the vector may no longer match.
        if (vector != nullptr && PyDict_GET_SIZE(kwargs.get()) != (vector->kwnames ? PyTuple_GET_SIZE(vector->kwnames) : 0) + 1)
            vector = nullptr;
    }

    Frame frame;
    if (!frame.push_reusable(g.init_code)) return nullptr;
    if (!run_base_init(func, self.get(), kwargs.get(), vector, filled)) {
        fail_at(frame, line::kInitBody, {self.get(), kwargs.get(), cell_of(func)});
        return nullptr;
    }
    frame.pop_reusable();
    Py_RETURN_NONE;
}

}  // namespace vpc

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
// it; an error reading self.__class__ counts as no fit.
PyTypeObject *super_start(PyTypeObject *cls, PyObject *self) {
    if (PyType_Check(self) && PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(self), cls))
        return reinterpret_cast<PyTypeObject *>(self);
    if (PyType_IsSubtype(Py_TYPE(self), cls)) return Py_TYPE(self);
    PyObject *attr = nullptr;
    if (_PyObject_LookupAttr(self, g.c.s_class, &attr) < 0) PyErr_Clear();
    Ref klass = Ref::steal(attr);
    if (klass && PyType_Check(klass.get()) && klass.get() != reinterpret_cast<PyObject *>(Py_TYPE(self)) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(klass.get()), cls))
        return reinterpret_cast<PyTypeObject *>(klass.get());  // kept alive by self's class
    return nullptr;
}

Ref make_super(PyObject *cls_obj, PyObject *self) {
    if (!PyType_Check(cls_obj)) {
        PyErr_Format(PyExc_RuntimeError, "super(): __class__ is not a type (%s)", Py_TYPE(cls_obj)->tp_name);
        return Ref();
    }
    auto *cls = reinterpret_cast<PyTypeObject *>(cls_obj);
    PyTypeObject *start = nullptr;
    if (self != Py_None) {
        start = super_start(cls, self);
        if (start == nullptr) {
            raise_no_context(PyExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
            return Ref();
        }
    }
    Ref start_ref = Ref::borrow(reinterpret_cast<PyObject *>(start));
    Ref su = Ref::steal(PySuper_Type.tp_alloc(&PySuper_Type, 0));
    if (!su) return Ref();
    auto *s = reinterpret_cast<SuperObject *>(su.get());
    s->type = reinterpret_cast<PyTypeObject *>(Py_NewRef(cls_obj));
    if (start != nullptr) {
        s->obj = Py_NewRef(self);
        s->obj_type = reinterpret_cast<PyTypeObject *>(start_ref.release());
    }
    return su;
}

bool run_base_init(FunctionObject *func, PyObject *self, PyObject *kwargs) {
    const Constants &c = g.c;
    PyObject *cls = PyCell_GET(cell_of(func));
    if (cls == nullptr) {
        raise_name_error("free variable '%U' referenced before assignment in enclosing scope", c.s_class);
        return false;
    }
    Ref init;
    {
        Ref su = make_super(cls, self);
        if (!su) return false;
        init = Ref::steal(PyObject_GetAttr(su.get(), c.s_init));
    }
    if (!init) return false;
    Ref result = call_checked(init.get(), c.empty_tuple, kwargs);
    return bool(result);
}

}  // namespace

PyObject *constructor_body(FunctionObject *func, Ref self, Ref kwargs) {
    const Constants &c = g.c;
    int has_lan_name = PyDict_Contains(kwargs.get(), c.s_lan_name);
    if (has_lan_name < 0) return nullptr;
    if (!has_lan_name) {
        Ref name = Ref::borrow(PyDict_GetItemWithError(kwargs.get(), c.s_field_name));
        if (!name && PyErr_Occurred()) return nullptr;
        if (PyDict_SetItem(kwargs.get(), c.s_lan_name, name ? name.get() : c.s_empty) < 0) return nullptr;
    }

    Frame frame;
    if (!frame.push(g.init_code)) return nullptr;
    if (!run_base_init(func, self.get(), kwargs.get())) {
        fail_at(frame, line::kInitBody, {self.get(), kwargs.get(), cell_of(func)});
        return nullptr;
    }
    frame.pop();
    Py_RETURN_NONE;
}

}  // namespace vpc

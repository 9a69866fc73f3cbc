// The constructor function type: ScwVpc.__init__.
#pragma once

#include "ref.hpp"

namespace vpc {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *name;
    PyObject *qualname;
    PyObject *closure;      // (cell,)
    PyObject *module;       // the module object of the run that made it
    PyObject *annotations;  // made at the first read
};

inline PyObject *cell_of(FunctionObject *f) { return PyTuple_GET_ITEM(f->closure, 0); }

// A new constructor function whose closure is `cell`; null with the error set.
Ref make_constructor_function(PyObject *cell);

// The constructor itself: takes over `self` and `kwargs`.
PyObject *constructor_body(FunctionObject *func, Ref self, Ref kwargs);

}  // namespace vpc

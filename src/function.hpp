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

// A vectorcall's own arguments, when `self` came first among them and the
// keywords are exactly the names of `kwnames` in order: a plain base
// __init__ can then take them as they stand.
struct CallVector {
    PyObject *const *args;  // self, then the keyword values
    size_t nargsf;
    PyObject *kwnames;      // may be null
};

// The constructor itself: takes over `self` and `kwargs`; `vector` may be null.
PyObject *constructor_body(FunctionObject *func, Ref self, Ref kwargs, const CallVector *vector);

}  // namespace vpc

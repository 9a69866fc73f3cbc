// Module attributes: __package__, __builtins__, the spec, __doc__, __file__,
// the module frame, the spec's origin and has_location, __cached__.
#include "interp.hpp"
#include "stages.hpp"
#include "state.hpp"

namespace vpc {

// Runs ahead of the registration in sys.modules, so that the module is
// marked as initialising from the moment another thread can find it.
bool attributes_before_registration(BodyRun &run) {
    // The dict already holds what the import machinery or an earlier step put there, so each entry
    // below is checked or replaced with that in mind.
    const Constants &c = g.c;
    PyObject *dict = g.dict;
    run.line = 0;

    PyObject *name = PyDict_GetItemWithError(dict, c.s_name);
    if (name != nullptr && PyUnicode_Check(name)) {
        // Direction -1 searches from the right, so "a.b.vpc" gives dot 3 and the package "a.b". A
        // result of -1 means no dot, and __package__ is then left as it was; -2 means an exception
        // is set.
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GetLength(name), -1);
        if (dot == -2) return false;
        if (dot >= 0) {
            Ref package = Ref::steal(PyUnicode_Substring(name, 0, dot));
            if (!package || PyDict_SetItem(dict, c.s_package, package.get()) < 0) return false;
        }
    } else if (PyErr_Occurred()) {
        return false;
    }

    int has_builtins = PyDict_Contains(dict, c.s_builtins);
    if (has_builtins < 0) return false;
    if (!has_builtins && PyDict_SetItem(dict, c.s_builtins, builtins_dict()) < 0) return false;

    // Kept in g after the first successful import, so later runs reuse the same module object.
    if (g.bootstrap == nullptr) {
        g.bootstrap = PyImport_ImportModule("importlib._bootstrap");
        if (g.bootstrap == nullptr) return false;
    }
    Ref spec;
    {
        Ref spec_from_module = Ref::steal(PyObject_GetAttr(g.bootstrap, c.s_spec_from_module));
        if (!spec_from_module) return false;
        spec = Ref::steal(PyObject_CallOneArg(spec_from_module.get(), g.module));
    }
    if (!spec) return false;
    if (PyObject_SetAttr(spec.get(), c.s_initializing, Py_True) < 0) return false;
    if (PyDict_SetItem(dict, c.s_spec, spec.get()) < 0) return false;

    // The cell starts empty. class_body hands it to the constructor function, and class_statement
    // fills it once the class exists.
    run.class_cell = Ref::steal(PyCell_New(nullptr));
    return bool(run.class_cell);
}

bool attributes(BodyRun &run) {
    const Constants &c = g.c;
    PyObject *dict = g.dict;
    run.line = 0;
    if (PyDict_SetItem(dict, c.s_doc, Py_None) < 0) return false;
    if (PyDict_SetItem(dict, c.s_file, g.file_name) < 0) return false;

    // run.line stays 0 until this push succeeds, and the failure path reports a line only for a
    // pushed frame.
    if (!run.module_frame.push(g.module_code, g.dict)) return false;
    run.line = line::kModule;

    // Fetched anew before each assignment, because setting an attribute can run code that rebinds
    // __spec__.
    Ref spec = global_lookup(c.s_spec);
    if (!spec || PyObject_SetAttr(spec.get(), c.s_origin, g.file_name) < 0) return false;
    spec = global_lookup(c.s_spec);
    if (!spec || PyObject_SetAttr(spec.get(), c.s_has_location, Py_True) < 0) return false;
    return PyDict_SetItem(dict, c.s_cached, Py_None) == 0;
}

}  // namespace vpc

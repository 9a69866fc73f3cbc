// Framework imports: StringField and IntField from qor_fields (line 1),
// Document from qor_engine (line 2).
#include "interp.hpp"
#include "stages.hpp"
#include "state.hpp"

namespace vpc {

namespace {

Ref call_import(PyObject *name, PyObject *locals, PyObject *fromlist) {
    // The order is that of `__import__`: name, globals, locals, fromlist, level. Level zero makes
    // the import absolute.
    PyObject *args[] = {name, g.dict, locals, fromlist, g.c.zero};
    return Ref::steal(PyObject_Vectorcall(g.import_func, args, 5, nullptr));
}

// 1 found, 0 AttributeError (cleared), -1 other error.
int lookup_attr(PyObject *obj, PyObject *name, Ref &out) {
    PyObject *value = nullptr;
    int found = _PyObject_LookupAttr(obj, name, &value);
    out = Ref::steal(value);
    return found;
}

// Leaves an exception pending on every path. Each failed lookup is replaced by a placeholder,
// giving for example "cannot import name 'IntField' from 'qor_fields' (unknown location)"; if even
// a placeholder cannot be made, that error stays instead.
void raise_missing_name(PyObject *result, PyObject *name) {
    Ref location = Ref::steal(PyModule_GetFilenameObject(result));
    if (!location) {
        PyErr_Clear();
        location = Ref::steal(PyUnicode_FromString("unknown location"));
        if (!location) return;
    }
    Ref module_name = Ref::steal(PyObject_GetAttr(result, g.c.s_name));
    if (!module_name) {
        PyErr_Clear();
        module_name = Ref::steal(PyUnicode_FromString("<unknown module name>"));
        if (!module_name) return;
    }
    Ref message = Ref::steal(
        PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, module_name.get(), location.get()));
    if (message) PyErr_SetObject(PyExc_ImportError, message.get());
}

// The package of module `result`, worked out from its own dict as an
// import does; an empty Ref with no error set when it has none.
Ref package_of(PyObject *result) {
    const Constants &c = g.c;
    PyObject *globals = PyModule_GetDict(result);
    // Both values are held by reference because the comparison and the warnings below can run
    // Python code that changes the module's dict.
    Ref package = Ref::borrow(PyDict_GetItemWithError(globals, c.s_package));
    if (!package && PyErr_Occurred()) return Ref();
    Ref spec = Ref::borrow(PyDict_GetItemWithError(globals, c.s_spec));
    if (!spec && PyErr_Occurred()) return Ref();

    // A `__package__` other than None wins. Disagreement with the spec's parent only warns, but a
    // warning filter may turn that into an exception, which ends the lookup.
    if (package && package.get() != Py_None) {
        if (!PyUnicode_Check(package.get())) {
            PyErr_SetString(PyExc_TypeError, "package must be a string");
            return Ref();
        }
        if (spec && spec.get() != Py_None) {
            Ref parent = Ref::steal(PyObject_GetAttr(spec.get(), c.s_parent));
            if (!parent) return Ref();
            int equal = PyObject_RichCompareBool(package.get(), parent.get(), Py_EQ);
            if (equal < 0) return Ref();
            if (equal == 0 && PyErr_WarnEx(PyExc_ImportWarning, "__package__ != __spec__.parent", 1) < 0)
                return Ref();
        }
        return package;
    }
    // Without `__package__` the spec's parent decides. A failed attribute read falls through to
    // the return as an empty Ref with its error set.
    if (spec && spec.get() != Py_None) {
        package = Ref::steal(PyObject_GetAttr(spec.get(), c.s_parent));
        if (package && !PyUnicode_Check(package.get())) {
            PyErr_SetString(PyExc_TypeError, "__spec__.parent must be a string");
            return Ref();
        }
        return package;
    }
    if (PyErr_WarnEx(PyExc_ImportWarning,
                     "can't resolve package from __spec__ or __package__, falling back on __name__ and __path__",
                     1) < 0)
        return Ref();
    package = Ref::borrow(PyDict_GetItemWithError(globals, c.s_name));
    if (!package) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "'__name__' not in globals");
        return Ref();
    }
    if (!PyUnicode_Check(package.get())) {
        PyErr_SetString(PyExc_TypeError, "__name__ must be a string");
        return Ref();
    }
    // A module with `__path__` is itself a package, so its full name is the answer.
    int is_package = PyDict_Contains(globals, c.s_path);
    if (is_package < 0) return Ref();
    if (is_package) return package;
    // The search runs from the right, so "a.b.c" yields "a.b", while a plain "a" has no dot and so
    // no package.
    Py_ssize_t dot = PyUnicode_FindChar(package.get(), '.', 0, PyUnicode_GetLength(package.get()), -1);
    if (dot < 0) return Ref();  // -1: no package; -2: error set
    return Ref::steal(PyUnicode_Substring(package.get(), 0, dot));
}

// `name` from an import's result, with the submodule fallback for packages.
Ref fetch(PyObject *result, PyObject *name) {
    Ref value;
    int found = lookup_attr(result, name, value);
    // Covers both success and a real error: on -1 the value is empty and the error stays pending.
    // Only a missing attribute goes on to the fallback.
    if (found != 0) return value;
    if (PyModule_Check(result)) {
        Ref package = package_of(result);
        // An empty Ref is ambiguous, so the pending error tells a failure from a module without a
        // package.
        if (!package && PyErr_Occurred()) return Ref();
        if (package && PyUnicode_GetLength(package.get()) > 0) {
            Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
            if (!full) return Ref();
            // With an empty fromlist the import returns the top-level package, not the submodule.
            // The result therefore serves only as a success signal, and the submodule is fetched
            // from the loaded modules by its full name.
            Ref imported = call_import(full.get(), g.dict, g.c.empty_tuple);
            if (imported) {
                imported.reset();
                Ref submodule = Ref::steal(PyImport_GetModule(full.get()));
                if (submodule) return submodule;
            }
            // A failed submodule import is dropped here, so the caller sees the missing-name
            // ImportError unless the second lookup succeeds.
            PyErr_Clear();
        }
        // The attempted import can run code that sets the attribute on the module, so it is looked
        // up once more.
        found = lookup_attr(result, name, value);
        if (found != 0) return value;
    }
    raise_missing_name(result, name);
    return Ref();
}

bool import_names(PyObject *module_name, PyObject *fromlist) {
    // A non-empty fromlist makes the import return the named module itself, even for a dotted
    // name.
    Ref result = call_import(module_name, Py_None, fromlist);
    if (!result) return false;
    Py_ssize_t n = PyTuple_GET_SIZE(fromlist);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *name = PyTuple_GET_ITEM(fromlist, i);
        Ref value = fetch(result.get(), name);
        // Names are bound one at a time, so those fetched before a failure remain in the module's
        // dict.
        if (!value || PyDict_SetItem(g.dict, name, value.get()) < 0) return false;
    }
    return true;
}

}  // namespace

bool framework_imports(BodyRun &run) {
    const Constants &c = g.c;
    // run.line is set before any step that can fail, so that a failure is recorded against the
    // right statement. The frame's own line is moved separately, for code that inspects the frame
    // during the import.
    run.line = line::kModule;
    if (g.import_func == nullptr) {
        PyObject *import_func = PyDict_GetItemWithError(builtins_dict(), c.s_import);
        if (import_func == nullptr) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
            return false;
        }
        // The dict lookup gives a borrowed reference, so a new one is taken for the cache. Later
        // runs reuse it and do not look at the builtins again.
        g.import_func = Py_NewRef(import_func);
    }
    run.module_frame.set_line(line::kModule);
    if (!import_names(c.s_qor_fields, c.fromlist_fields)) return false;
    run.line = line::kEngine;
    run.module_frame.set_line(line::kEngine);
    return import_names(c.s_qor_engine, c.fromlist_engine);
}

}  // namespace vpc

// The namespace of ScwVpc: standard entries, _key_fields, the twelve fields
// and their annotations, then __init__.
#include "function.hpp"
#include "stages.hpp"
#include "state.hpp"

namespace vpc {

namespace {

// 1 found, 0 missing (a KeyError, cleared), -1 other error.
int namespace_lookup(PyObject *ns, PyObject *key, Ref &out) {
    // Only an exact dict may be read directly: a subclass or another mapping from __prepare__ can
    // define its own __getitem__ or __missing__, which PyObject_GetItem honours.
    if (PyDict_CheckExact(ns)) {
        out = Ref::borrow(PyDict_GetItemWithError(ns, key));
        if (out) return 1;
        return PyErr_Occurred() ? -1 : 0;
    }
    out = Ref::steal(PyObject_GetItem(ns, key));
    if (out) return 1;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
}

Ref call_factory(PyObject *factory, const FieldRow &row) {
    PyObject *const *values = &PyTuple_GET_ITEM(row.values, 0);
    // With zero positional arguments, every entry of values is a keyword value named by kwnames.
    // The lan_name row thus becomes StringField(description="Lan Name", unique=True), with no dict
    // built.
    if (vectorcallfunc vectorcall = PyVectorcall_Function(factory))
        return check_result(vectorcall(factory, values, 0, row.kwnames));
    // Reached only for an object that cannot be called. call_checked raises its TypeError before
    // looking at the null arguments.
    if (Py_TYPE(factory)->tp_call == nullptr) return call_checked(factory, nullptr, nullptr);
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs) return Ref();
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(row.kwnames); i < n; ++i) {
        if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(row.kwnames, i), values[i]) < 0) return Ref();
    }
    return call_checked(factory, g.c.empty_tuple, kwargs.get());
}

bool field_step(PyObject *ns, Frame &frame, const FieldRow &row) {
    Ref factory;
    // Resolves the factory as a class body resolves a name: the namespace first, then module
    // globals, then builtins. A __prepare__ that supplies its own StringField therefore wins over
    // the imported one.
    int found = namespace_lookup(ns, row.factory_name, factory);
    if (found < 0) return false;
    if (found == 0) {
        factory = global_lookup(row.factory_name);
        if (!factory) return false;
    }
    frame.set_line(row.line);
    Ref field = call_factory(factory.get(), row);
    factory.reset();
    if (!field || PyObject_SetItem(ns, row.name, field.get()) < 0) return false;
    field.reset();

    Ref annotation;
    found = namespace_lookup(ns, row.annotation_name, annotation);
    if (found < 0) return false;
    // A miss goes straight to the interpreter's type, without consulting the globals, so a
    // module-level name "str" or "int" has no effect here.
    if (found == 0) annotation = Ref::borrow(row.annotation_type);
    Ref annotations;
    found = namespace_lookup(ns, g.c.s_annotations, annotations);
    if (found < 0) return false;
    // class_body stores __annotations__ before the first field, so a miss means the namespace
    // dropped it or code run since then removed it.
    if (found == 0) {
        raise_name_error("name '%U' is not defined", g.c.s_annotations);
        return false;
    }
    return PyObject_SetItem(annotations.get(), row.name, annotation.get()) == 0;
}

// Entries made while the class-body frame is current.
bool body_in_frame(BodyRun &run, PyObject *ns, Frame &frame, int &failed_line) {
    const Constants &c = g.c;
    // Kept up to date before each step, because the caller reads it only after a false return, to
    // place the traceback entry.
    failed_line = line::kKeyFields;
    {
        // A fresh list per run, as the class may change its list and the shared constant must stay
        // as it was made. PyList_SET_ITEM steals, hence the new reference for each item.
        Ref key_fields = Ref::steal(PyList_New(2));
        if (!key_fields) return false;
        for (Py_ssize_t i = 0; i < 2; ++i)
            PyList_SET_ITEM(key_fields.get(), i, Py_NewRef(PyList_GET_ITEM(c.key_fields, i)));
        if (PyObject_SetItem(ns, c.s_key_fields, key_fields.get()) < 0) return false;
    }
    for (const FieldRow &row : c.fields) {
        failed_line = row.line;
        if (!field_step(ns, frame, row)) return false;
    }
    failed_line = line::kInit;
    // The function receives the cell while it is still empty; it can be created now but cannot
    // find its class until class_statement fills the cell.
    Ref init = make_constructor_function(run.class_cell.get());
    return init && PyObject_SetItem(ns, c.s_init, init.get()) == 0;
}

}  // namespace

bool class_body(BodyRun &run, PyObject *ns) {
    const Constants &c = g.c;
    {
        // Goes through global_lookup, so a missing __name__ ends in NameError here, unlike the
        // tolerant lookup for the frame's locals below.
        Ref module_name = global_lookup(c.s_name);
        if (!module_name || PyObject_SetItem(ns, c.s_module, module_name.get()) < 0) return false;
    }
    if (PyObject_SetItem(ns, c.s_doc, c.s_docstring) < 0) return false;
    if (PyObject_SetItem(ns, c.s_qualname, c.s_ScwVpc) < 0) return false;
    {
        Ref annotations = Ref::steal(PyDict_New());
        if (!annotations || PyObject_SetItem(ns, c.s_annotations, annotations.get()) < 0) return false;
    }

    // The frame's locals are a dict of its own, not the namespace.
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return false;
    if (PyObject *name = PyDict_GetItemWithError(g.dict, c.s_name)) {
        if (PyDict_SetItem(locals.get(), c.s_module, name) < 0) return false;
    } else if (PyErr_Occurred()) {
        return false;
    }
    Frame frame;
    if (!frame.push(g.class_code, locals.get())) return false;
    locals.reset();

    int failed_line = 0;
    if (!body_in_frame(run, ns, frame, failed_line))
        return fail_at(frame, failed_line, {run.class_cell.get()});
    frame.pop();
    return true;
}

}  // namespace vpc

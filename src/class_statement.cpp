// The class statement of ScwVpc: bases, metaclass, __prepare__, the class
// body, __orig_bases__, the metaclass call, the __class__ cell, the binding.
#include "interp.hpp"
#include "stages.hpp"
#include "state.hpp"

namespace vpc {

namespace {

// Whether `obj` has attribute `name`; never raises. With the generic
// attribute lookup, finding the name is enough: its value is not produced.
bool has_attribute(PyObject *obj, PyObject *name) {
    PyTypeObject *type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // _PyType_Lookup walks the type's MRO and sets no exception; the instance dict is
        // consulted only if that finds nothing.
        if (_PyType_Lookup(type, name) != nullptr) return true;
        PyObject **dictptr = _PyObject_GetDictPtr(obj);
        if (dictptr != nullptr && *dictptr != nullptr) {
            if (PyDict_GetItemWithError(*dictptr, name) != nullptr) return true;
            PyErr_Clear();
        }
        return false;
    }
    // Types have their own attribute lookup, so a metaclass takes this path: the value is really
    // fetched, then dropped, and any error counts as absence.
    Ref value = Ref::steal(PyObject_GetAttr(obj, name));
    if (!value) PyErr_Clear();
    return bool(value);
}

// Builds the real bases from the declared ones. A type is kept as it is, even if it defines
// __mro_entries__; another object with that method is replaced by what it returns. If X returns
// (A, B), the declared (X,) becomes (A, B).
Ref resolve_bases(PyObject *declared) {
    Ref resolved = Ref::steal(PyList_New(0));
    Ref iter = Ref::steal(PyObject_GetIter(declared));
    if (!resolved || !iter) return Ref();
    while (Ref base = Ref::steal(PyIter_Next(iter.get()))) {
        if (PyType_Check(base.get()) || !has_attribute(base.get(), g.c.s_mro_entries)) {
            if (PyList_Append(resolved.get(), base.get()) < 0) return Ref();
        } else {
            Ref method = Ref::steal(PyObject_GetAttr(base.get(), g.c.s_mro_entries));
            if (!method) return Ref();
            Ref args = Ref::steal(PyTuple_Pack(1, declared));
            if (!args) return Ref();
            Ref entries = call_checked(method.get(), args.get(), nullptr);
            if (!entries) return Ref();
            // Extending accepts any iterable and returns a new reference to None, which the Ref
            // releases.
            Ref none = Ref::steal(_PyList_Extend(reinterpret_cast<PyListObject *>(resolved.get()), entries.get()));
            if (!none) return Ref();
        }
        if (!pending_work_check()) return Ref();
    }
    // PyIter_Next gives null both at the end and on failure, so only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) return Ref();
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

// Returns a borrowed pointer to the most derived metaclass among the bases, or null with TypeError
// set. For bases whose metaclasses are type and then M, a subclass of type, the winner moves from
// type to M. Without bases it is type itself.
PyObject *choose_metaclass(PyObject *bases) {
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    PyTypeObject *winner = n == 0 ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *type = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The current winner already covers this base. Only when neither type derives from the
        // other is there a conflict.
        if (PyType_IsSubtype(winner, type)) continue;
        if (PyType_IsSubtype(type, winner)) {
            winner = type;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(winner);
}

// The TypeError for a namespace without __getitem__.
void raise_not_mapping(PyObject *meta, PyObject *ns) {
    const Constants &c = g.c;
    Ref meta_name = Ref::steal(PyObject_GetAttr(meta, c.s_name));
    if (!meta_name) {
        // Only a missing __name__ gets the fallback text; another error from the lookup stays set
        // in place of the TypeError.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return;
        PyErr_Clear();
        meta_name = Ref::borrow(c.s_metaclass_fallback);
    }
    Ref ns_name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(ns)), c.s_name));
    if (!ns_name) return;
    Ref pair = Ref::steal(PyTuple_Pack(2, meta_name.get(), ns_name.get()));
    if (!pair) return;
    Ref message = Ref::steal(PyUnicode_Format(c.s_mapping_format, pair.get()));
    if (message) PyErr_SetObject(PyExc_TypeError, message.get());
}

// 1 when the resolved bases differ from the declared ones, 0 if not, -1 error.
int bases_changed(PyObject *resolved, PyObject *declared) {
    Py_ssize_t n = PyTuple_GET_SIZE(resolved);
    // A differing length settles it without comparing: declared (X,) against resolved (A, B) is 1
    // against 2, so changed.
    if (n != PyTuple_GET_SIZE(declared)) return 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *a = PyTuple_GET_ITEM(resolved, i), *b = PyTuple_GET_ITEM(declared, i);
        // Identity comes first, which spares the usual case a rich comparison that could run
        // Python code or fail.
        if (a == b) continue;
        Ref eq = Ref::steal(PyObject_RichCompare(a, b, Py_EQ));
        if (!eq) return -1;
        int truth = PyObject_IsTrue(eq.get());
        if (truth < 0) return -1;
        if (!truth) return 1;
    }
    return 0;
}

}  // namespace

bool class_statement(BodyRun &run) {
    const Constants &c = g.c;
    // This is the line the failure path reports if any step below returns false.
    run.line = line::kClass;
    Frame &frame = run.module_frame;

    Ref document = global_lookup(c.s_Document);
    if (!document) return false;
    Ref declared = Ref::steal(PyTuple_Pack(1, document.get()));
    if (!declared) return false;
    Ref bases = resolve_bases(declared.get());
    if (!bases) return false;
    // The same empty dict is passed to __prepare__ and to the metaclass call, as this class
    // statement has no keywords.
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) return false;
    Ref meta = Ref::borrow(choose_metaclass(bases.get()));
    if (!meta) return false;

    Ref ns;
    if (has_attribute(meta.get(), c.s_prepare)) {
        Ref prepare = Ref::steal(PyObject_GetAttr(meta.get(), c.s_prepare));
        if (!prepare) return false;
        frame.set_line(line::kClass);
        Ref args = Ref::steal(PyTuple_Pack(2, c.s_ScwVpc, bases.get()));
        if (!args) return false;
        ns = call_checked(prepare.get(), args.get(), keywords.get());
        if (!ns) return false;
        // Tested before the body runs, since the body stores its entries through the mapping
        // protocol.
        if (!has_attribute(ns.get(), c.s_getitem)) {
            raise_not_mapping(meta.get(), ns.get());
            return false;
        }
    } else {
        ns = Ref::steal(PyDict_New());
        if (!ns) return false;
    }

    // Must come before the metaclass call, which receives the filled namespace.
    if (!class_body(run, ns.get())) return false;

    int changed = bases_changed(bases.get(), declared.get());
    if (changed < 0) return false;
    // __orig_bases__ records the declared tuple only when resolution altered it; with a plain
    // class as Document the namespace gets no such entry.
    if (changed && PyObject_SetItem(ns.get(), c.s_orig_bases, declared.get()) < 0) return false;

    frame.set_line(line::kClass);
    Ref args = Ref::steal(PyTuple_Pack(3, c.s_ScwVpc, bases.get(), ns.get()));
    if (!args) return false;
    // The cell is still empty during this call. If the metaclass creates an instance here, the
    // constructor fails with a NameError about the free variable __class__.
    Ref cls = call_checked(meta.get(), args.get(), keywords.get());
    if (!cls) return false;
    // Only now can the constructor reach its class.
    PyCell_SET(run.class_cell.get(), cls.new_ref());
    // The global name is bound last, so code that finds ScwVpc in the module also finds its cell
    // filled.
    return PyDict_SetItem(g.dict, c.s_ScwVpc, cls.get()) == 0;
}

}  // namespace vpc

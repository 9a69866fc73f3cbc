// PyInit_vpc, registration, the body's driver, the failure path, the file keeper.
#include "interp.hpp"
#include "stages.hpp"
#include "state.hpp"

namespace vpc {

namespace {

// Runs of the entry point never overlap: another thread's run waits without
// the interpreter lock; a nested run on the same thread is refused.
class RunGuard {
public:
    bool acquire(const char *context) {
        if (g.run_lock == nullptr) {
            g.run_lock = PyThread_allocate_lock();
            if (g.run_lock == nullptr) {
                PyErr_NoMemory();
                return false;
            }
        }
        unsigned long me = PyThread_get_thread_ident();
        if (g.running && g.run_owner == me) {
            PyErr_Format(PyExc_ImportError,
                         "cannot import the vpc extension as %s while this thread is importing it as %s",
                         context != nullptr ? context : g.full_name(),
                         g.full_name());
            return false;
        }
        if (!PyThread_acquire_lock(g.run_lock, NOWAIT_LOCK)) {
            Py_BEGIN_ALLOW_THREADS
            PyThread_acquire_lock(g.run_lock, WAIT_LOCK);
            Py_END_ALLOW_THREADS
        }
        g.running = true;
        g.run_owner = me;
        held_ = true;
        return true;
    }
    ~RunGuard() {
        if (!held_) return;
        g.running = false;
        g.run_owner = 0;
        PyThread_release_lock(g.run_lock);
    }

private:
    bool held_ = false;
};

// The entry of `module` in the keeper's list, or -1.
Py_ssize_t kept_index(PyObject *module) {
    if (g.kept_files == nullptr) return -1;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(g.kept_files); i < n; ++i)
        if (PyTuple_GET_ITEM(PyList_GET_ITEM(g.kept_files, i), 1) == module) return i;
    return -1;
}

int file_keeper(PyObject *obj, PyObject *name, PyObject *value) {
    Py_ssize_t i = kept_index(obj);
    if (i < 0) return g.saved_slot(obj, name, value);
    // Acts once for this module; once no module waits, attribute assignment
    // on modules is ordinary again.
    Ref entry = Ref::borrow(PyList_GET_ITEM(g.kept_files, i));
    if (PyList_SetSlice(g.kept_files, i, i + 1, nullptr) < 0) return -1;
    if (PyList_GET_SIZE(g.kept_files) == 0) PyModule_Type.tp_setattro = g.saved_slot;
    if (PyTuple_GET_SIZE(entry.get()) == 3 &&
        PyDict_SetItem(PyModule_GetDict(obj), g.c.s_file, PyTuple_GET_ITEM(entry.get(), 2)) < 0)
        return -1;
    if (PyUnicode_Check(name) && PyUnicode_Compare(name, g.c.s_spec) == 0) return 0;
    return g.saved_slot(obj, name, value);
}

// Saves __file__ for the host's first attribute assignment on `module`.
// Each thread has one module waiting at most: a later run on the same
// thread replaces it, while runs on other threads keep their own.
bool install_file_keeper(PyObject *module) {
    if (g.kept_files == nullptr && (g.kept_files = PyList_New(0)) == nullptr) return false;
    PyObject *file = PyDict_GetItemWithError(PyModule_GetDict(module), g.c.s_file);
    if (file == nullptr && PyErr_Occurred()) return false;
    Ref thread = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    if (!thread) return false;
    Ref entry = Ref::steal(file ? PyTuple_Pack(3, thread.get(), module, file) : PyTuple_Pack(2, thread.get(), module));
    if (!entry) return false;
    Py_ssize_t i = 0, n = PyList_GET_SIZE(g.kept_files);
    while (i < n && PyLong_AsUnsignedLong(PyTuple_GET_ITEM(PyList_GET_ITEM(g.kept_files, i), 0)) !=
                        PyThread_get_thread_ident())
        ++i;
    if (i < n) {
        if (PyList_SetItem(g.kept_files, i, entry.release()) < 0) return false;
    } else if (PyList_Append(g.kept_files, entry.get()) < 0) {
        return false;
    }
    if (PyModule_Type.tp_setattro != file_keeper) {
        g.saved_slot = PyModule_Type.tp_setattro;
        PyModule_Type.tp_setattro = file_keeper;
    }
    return true;
}

bool prepare_once() {
    if (g.prepared) return true;
    if (!g.constants_ready) {
        if (!make_constants(g.c)) return false;
        g.constants_ready = true;
    }
    if (!prepare_frames()) return false;
    g.prepared = true;
    return true;
}

// Stores the module in sys.modules under the full name; the key is kept
// for the removal.
bool register_module(PyObject *module, Ref &key) {
    key = Ref::steal(PyUnicode_FromString(g.full_name()));
    if (!key) return false;
    if (PyObject_SetItem(PyImport_GetModuleDict(), key.get(), module) < 0) {
        key.reset();
        return false;
    }
    return true;
}

// Takes the module out of sys.modules again, only where it still stands.
void unregister_module(PyObject *module, const Ref &key) {
    if (!key) return;
    PyObject *modules = PyImport_GetModuleDict();
    Ref current = Ref::steal(PyObject_GetItem(modules, key.get()));
    if (current.get() == module && PyObject_DelItem(modules, key.get()) < 0) PyErr_Clear();
    PyErr_Clear();
}

Ref module_body(PyObject *module) {
    g.module = Py_NewRef(module);  // never released: the module lives for the process
    g.dict = PyModule_GetDict(module);

    BodyRun run;
    Ref key;
    bool ok = prepare_once() && attributes_before_registration(run) && register_module(module, key) &&
              attributes(run) && framework_imports(run) && class_statement(run);
    if (ok) {
        run.module_frame.pop();
        // The keeper comes last: without memory for it the import fails
        // rather than leave the module with the host's __file__.
        if (install_file_keeper(module)) return Ref::borrow(module);
    }
    Failure err;
    err.fetch();
    if (run.module_frame.pushed()) run.module_frame.report(err, run.line);
    unregister_module(module, key);
    err.restore();
    return Ref();
}

}  // namespace

}  // namespace vpc

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_vpc(void) {
    using namespace vpc;
    // The host's context is a process global that another import may
    // change while this run waits for its turn: take it first.
    Text context;
    if (_Py_PackageContext != nullptr && !context.assign(_Py_PackageContext)) return PyErr_NoMemory();
    RunGuard guard;
    if (!guard.acquire(context.get())) return nullptr;
    if (context.get() != nullptr) g.stored_name.take(context);
    g.def.m_name = g.full_name();
    Ref module = Ref::steal(PyModule_Create2(&g.def, 1013));
    if (!module) return nullptr;
    return module_body(module.get()).release();
}

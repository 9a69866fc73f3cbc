#include "frames.hpp"

#include <dlfcn.h>
#include <libgen.h>

#include <cstring>

#include "interp.hpp"
#include "state.hpp"

namespace vpc {

namespace {

// D + "/vpc.py", D the directory of the shared object as the loader names it.
Ref make_file_name() {
    Dl_info info{};
    const char *path = nullptr;
    if (dladdr(reinterpret_cast<void *>(&make_file_name), &info) != 0) path = info.dli_fname;
    if (path == nullptr || *path == '\0') return Ref::steal(PyUnicode_FromString("vpc.py"));

    // dirname may write into its argument: cut a private copy.
    size_t length = strlen(path);
    char *copy = static_cast<char *>(PyMem_RawMalloc(length + 1));
    if (copy == nullptr) return Ref::steal(PyErr_NoMemory());
    memcpy(copy, path, length + 1);
    const char *dir = dirname(copy);
    static const char kBase[] = "/vpc.py";
    size_t dir_length = strlen(dir);
    char *joined = static_cast<char *>(PyMem_RawMalloc(dir_length + sizeof kBase));
    if (joined != nullptr) {
        memcpy(joined, dir, dir_length);
        memcpy(joined + dir_length, kBase, sizeof kBase);
    }
    PyMem_RawFree(copy);
    if (joined == nullptr) return Ref::steal(PyErr_NoMemory());
    Py_ssize_t size = static_cast<Py_ssize_t>(dir_length + sizeof kBase - 1);
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(joined, size, nullptr));
    if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        // Not UTF-8: decode as the interpreter decodes file names.
        PyErr_Clear();
        text = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(joined, size));
    }
    PyMem_RawFree(joined);
    return text;
}

Ref make_tuple(std::initializer_list<PyObject *> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!t) return t;
    Py_ssize_t i = 0;
    for (PyObject *item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
    return t;
}

Ref make_code(PyObject *file_name, PyObject *name, int firstlineno, int flags, int argcount,
              std::initializer_list<PyObject *> varnames, std::initializer_list<PyObject *> freevars) {
    const Constants &c = g.c;
    Ref vars = make_tuple(varnames);
    Ref frees = make_tuple(freevars);
    if (!vars || !frees) return Ref();
    return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, 0, 0, flags, c.empty_bytes, c.empty_tuple, c.empty_tuple, vars.get(), frees.get(),
        c.empty_tuple, file_name, name, firstlineno, c.empty_bytes)));
}

// Locals attached to a failed frame: a dict subclass only the module makes.
PyTypeObject attached_type = [] {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = "vpc.attached_locals";
    t.tp_basicsize = sizeof(PyDictObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;  // garbage-collector support comes from dict
    t.tp_base = &PyDict_Type;
    return t;
}();

// frame.f_locals: for a frame with attached locals, a new dict on every
// read, each cell shown as what it holds; for every other frame, the
// interpreter's own getter.
PyObject *frame_locals(PyObject *frame, void *closure) {
    PyObject *kept = reinterpret_cast<PyFrameObject *>(frame)->f_locals;
    if (kept == nullptr || !Py_IS_TYPE(kept, &attached_type)) return g.frame_locals_getter(frame, closure);
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(kept, &pos, &name, &value)) {
        if (PyCell_Check(value)) value = PyCell_GET(value);
        if (value != nullptr && PyDict_SetItem(locals.get(), name, value) < 0) return nullptr;
    }
    return locals.release();
}

PyGetSetDef frame_locals_def = {"f_locals", frame_locals, nullptr, nullptr, nullptr};

bool take_over_frame_locals() {
    if (g.frame_locals_getter != nullptr) return true;
    if (PyType_Ready(&attached_type) < 0) return false;
    PyObject *dict = PyFrame_Type.tp_dict;
    PyObject *current = PyDict_GetItemWithError(dict, g.c.s_f_locals);
    if (current == nullptr && PyErr_Occurred()) return false;
    if (current == nullptr || !Py_IS_TYPE(current, &PyGetSetDescr_Type)) {
        PyErr_SetString(PyExc_ImportError, "vpc: frame objects have no f_locals getter");
        return false;
    }
    getter original = reinterpret_cast<PyGetSetDescrObject *>(current)->d_getset->get;
    Ref descr = Ref::steal(PyDescr_NewGetSet(&PyFrame_Type, &frame_locals_def));
    if (!descr || PyDict_SetItem(dict, g.c.s_f_locals, descr.get()) < 0) return false;
    PyType_Modified(&PyFrame_Type);
    g.frame_locals_getter = original;
    return true;
}

}  // namespace

bool prepare_frames() {
    const Constants &c = g.c;
    if (!take_over_frame_locals()) return false;
    Ref file_name = make_file_name();
    if (!file_name) return false;
    Ref module_code = make_code(file_name.get(), c.s_module_code_name, line::kModule, CO_NOFREE, 0, {}, {});
    if (!module_code) return false;
    Ref class_code = make_code(file_name.get(), c.s_ScwVpc, line::kClass, CO_NOFREE, 0, {c.s_class}, {});
    if (!class_code) return false;
    Ref init_code = make_code(file_name.get(), c.s_init, line::kInit, CO_OPTIMIZED | CO_NEWLOCALS | CO_VARKEYWORDS,
                              1, {c.s_self, c.s_kwargs, c.s_class}, {c.s_class});
    if (!init_code) return false;
    g.file_name = file_name.release();
    g.module_code = reinterpret_cast<PyCodeObject *>(module_code.release());
    g.class_code = reinterpret_cast<PyCodeObject *>(class_code.release());
    g.init_code = reinterpret_cast<PyCodeObject *>(init_code.release());
    return true;
}

namespace {

void replace(PyObject *&slot, PyObject *value) {
    if (slot == value) return;
    Py_INCREF(value);
    Py_XSETREF(slot, value);
}

}  // namespace

bool Frame::push(PyCodeObject *code, PyObject *locals) {
    PyThreadState *tstate = PyThreadState_Get();
    PyFrameObject *f = PyFrame_New(tstate, code, g.dict, locals);
    if (f == nullptr) return false;
    frame_ = Ref::steal(reinterpret_cast<PyObject *>(f));
    // The interpreter's builtins, whatever the module's __builtins__ holds.
    replace(f->f_builtins, builtins_dict());
    f->f_lineno = code->co_firstlineno;
    f->f_state = FRAME_EXECUTING;
    // PyFrame_New linked the thread's current frame as f_back.
    tstate->frame = f;
    pushed_ = true;
    return true;
}

bool Frame::push_reusable(PyCodeObject *code) {
    PyObject *spare = g.spare_init_frame;
    if (spare == nullptr) return push(code);
    g.spare_init_frame = nullptr;
    if (Py_REFCNT(spare) != 1) {
        // Someone took hold of it: it is theirs now, and a new one is made.
        Py_DECREF(spare);
        return push(code);
    }
    frame_ = Ref::steal(spare);
    PyFrameObject *f = get();
    // Back to the state PyFrame_New gives, for this run's module.
    replace(f->f_globals, g.dict);
    replace(f->f_builtins, builtins_dict());
    Py_CLEAR(f->f_locals);
    Py_CLEAR(f->f_trace);
    for (PyObject **slot = f->f_localsplus; slot < f->f_valuestack; ++slot) Py_CLEAR(*slot);
    f->f_trace_lines = 1;
    f->f_trace_opcodes = 0;
    f->f_lasti = -1;
    f->f_iblock = 0;
    f->f_lineno = code->co_firstlineno;
    f->f_state = FRAME_EXECUTING;
    PyThreadState *tstate = PyThreadState_Get();
    f->f_back = reinterpret_cast<PyFrameObject *>(Py_XNewRef(reinterpret_cast<PyObject *>(tstate->frame)));
    tstate->frame = f;
    pushed_ = true;
    return true;
}

void Frame::pop_reusable() noexcept {
    pop();
    if (frame_ && g.spare_init_frame == nullptr && Py_REFCNT(frame_.get()) == 1)
        g.spare_init_frame = frame_.release();
}

void Frame::pop() noexcept {
    if (!pushed_) return;
    pushed_ = false;
    PyFrameObject *f = get();
    PyThreadState *tstate = PyThreadState_Get();
    tstate->frame = f->f_back;  // borrowed, as the eval loop keeps it
    f->f_state = FRAME_RETURNED;
    Py_CLEAR(f->f_back);
}

void Frame::report(Failure &err, int lineno, std::initializer_list<PyObject *> attached) {
    PyFrameObject *f = get();
    auto *head = err.tb && PyTraceBack_Check(err.tb.get()) ? reinterpret_cast<PyTracebackObject *>(err.tb.get())
                                                           : nullptr;
    if (head == nullptr || head->tb_frame != f) {
        Ref entry = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyTraceBack_Type), "OOii",
                                                     err.tb ? err.tb.get() : Py_None, f, 0, lineno));
        if (entry)
            err.tb = std::move(entry);
        else
            PyErr_Clear();  // out of memory: the exception goes on without this entry
    }
    if (attached.size() != 0) {
        // Kept as given (cells as cells) in a dict of our own type, from
        // which every read of the frame's locals builds a new dict.
        PyCodeObject *code = f->f_code;
        Ref kept = Ref::steal(PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&attached_type)));
        bool ok = bool(kept);
        Py_ssize_t i = 0;
        for (PyObject *value : attached) {
            if (!ok) break;
            PyObject *name = PyTuple_GET_ITEM(code->co_varnames, i++);
            if (value != nullptr) ok = PyDict_SetItem(kept.get(), name, value) == 0;
        }
        if (ok)
            Py_XSETREF(f->f_locals, kept.release());
        else
            PyErr_Clear();  // out of memory: the frame keeps its locals
    }
    pop();
}

bool fail_at(Frame &frame, int lineno, std::initializer_list<PyObject *> attached) {
    Failure err;
    err.fetch();
    frame.report(err, lineno, attached);
    err.restore();
    return false;
}

}  // namespace vpc

#include "frames.hpp"

#include <dlfcn.h>
#include <libgen.h>

#include <cstring>
#include <string>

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

    std::string copy(path);  // dirname may write into its argument
    std::string dir(dirname(copy.data()));
    dir += "/vpc.py";
    Ref text = Ref::steal(PyUnicode_DecodeUTF8(dir.data(), static_cast<Py_ssize_t>(dir.size()), nullptr));
    if (!text && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
        // Not UTF-8: decode as the interpreter decodes file names.
        PyErr_Clear();
        text = Ref::steal(PyUnicode_DecodeFSDefaultAndSize(dir.data(), static_cast<Py_ssize_t>(dir.size())));
    }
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

}  // namespace

bool prepare_frames() {
    const Constants &c = g.c;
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
    if (spare == nullptr || Py_REFCNT(spare) != 1) return push(code);
    g.spare_init_frame = nullptr;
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
    auto *head = reinterpret_cast<PyTracebackObject *>(err.tb.get());
    if (head == nullptr || head->tb_frame != f) {
        Ref entry = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyTraceBack_Type), "OOii",
                                                     err.tb ? err.tb.get() : Py_None, f, 0, lineno));
        if (entry)
            err.tb = std::move(entry);
        else
            PyErr_Clear();  // out of memory: the exception goes on without this entry
    }
    if (attached.size() != 0) {
        // Locals become the attached values, by variable name; a cell shows
        // what it holds, and only when it holds something.
        PyCodeObject *code = f->f_code;
        Ref locals = Ref::steal(PyDict_New());
        bool ok = bool(locals);
        Py_ssize_t i = 0;
        for (PyObject *value : attached) {
            if (!ok) break;
            PyObject *name = PyTuple_GET_ITEM(code->co_varnames, i++);
            if (value != nullptr && PyCell_Check(value)) value = PyCell_GET(value);
            if (value != nullptr) ok = PyDict_SetItem(locals.get(), name, value) == 0;
        }
        if (ok) {
            Py_XSETREF(f->f_locals, locals.release());
            // An optimized frame refreshes its free variables from its slots
            // on each read of its locals: give them the attached cells.
            Py_ssize_t nfree = PyTuple_GET_SIZE(code->co_freevars);
            Py_ssize_t first_free = code->co_nlocals + PyTuple_GET_SIZE(code->co_cellvars);
            i = 0;
            for (PyObject *value : attached) {
                PyObject *name = PyTuple_GET_ITEM(code->co_varnames, i++);
                for (Py_ssize_t k = 0; k < nfree; ++k) {
                    if (value != nullptr && PyCell_Check(value) &&
                        PyUnicode_Compare(PyTuple_GET_ITEM(code->co_freevars, k), name) == 0) {
                        Py_INCREF(value);
                        Py_XSETREF(f->f_localsplus[first_free + k], value);
                    }
                }
            }
        } else {
            PyErr_Clear();  // out of memory: the frame keeps its locals
        }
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

// The only file that sees the interpreter's internal structures; it reads
// the flags the eval loop itself reads.
#define PY_SSIZE_T_CLEAN
#define Py_BUILD_CORE 1
#include <Python.h>
// Plain-int atomics have the same layout and work in C++.
#undef HAVE_STD_ATOMIC
#include <internal/pycore_interp.h>
#include <internal/pycore_runtime.h>

#include "interp.hpp"

namespace vpc {

PyObject *builtins_dict() { return PyThreadState_Get()->interp->builtins; }

bool pending_work_check() {
    PyThreadState *tstate = PyThreadState_Get();
    PyInterpreterState *interp = tstate->interp;
    _ceval_state *ceval2 = &interp->ceval;
    _ceval_runtime_state *ceval = &interp->runtime->ceval;

    if (_Py_atomic_load_relaxed(&ceval->signals_pending) ||
        _Py_atomic_load_relaxed(&ceval2->pending.calls_to_do)) {
        if (Py_MakePendingCalls() < 0 && PyErr_Occurred()) return false;
    }
    if (_Py_atomic_load_relaxed(&ceval2->gil_drop_request)) {
        PyThreadState *saved = PyEval_SaveThread();
        PyEval_AcquireThread(saved);
    }
    if (tstate->async_exc != nullptr) {
        PyObject *exc = tstate->async_exc;
        tstate->async_exc = nullptr;
        // Unsignal it as the eval loop does, recomputing its breaker flag.
        ceval2->pending.async_exc = 0;
        int breaker = _Py_atomic_load_relaxed(&ceval2->gil_drop_request) |
                      _Py_atomic_load_relaxed(&ceval->signals_pending) |
                      _Py_atomic_load_relaxed(&ceval2->pending.calls_to_do);
        _Py_atomic_store_relaxed(&ceval2->eval_breaker, breaker != 0);
        PyErr_SetNone(exc);
        Py_DECREF(exc);
        return false;
    }
    return true;
}

}  // namespace vpc

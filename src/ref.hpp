// The owning handle for interpreter references: every reference the module
// takes is released by a Ref going out of scope, on every path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>

#include <utility>

namespace vpc {

class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        if (this != &other) {
            PyObject *old = std::exchange(p_, std::exchange(other.p_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    // A new reference that an API call returned (may be null).
    [[nodiscard]] static Ref steal(PyObject *p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    // A reference of our own to a borrowed object (may be null).
    [[nodiscard]] static Ref borrow(PyObject *p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject *get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference on to a function that steals it.
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(p_, nullptr); }
    // A new reference for a caller, keeping ours.
    [[nodiscard]] PyObject *new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    PyObject *p_ = nullptr;
};

// An exception taken off the thread state, carried while the stage that
// failed releases what it holds, and made pending again at the end.
struct Failure {
    Ref type, value, tb;

    void fetch() noexcept {
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        type = Ref::steal(t);
        value = Ref::steal(v);
        tb = Ref::steal(b);
    }
    void restore() noexcept { PyErr_Restore(type.release(), value.release(), tb.release()); }
    explicit operator bool() const noexcept { return bool(type); }
};

}  // namespace vpc

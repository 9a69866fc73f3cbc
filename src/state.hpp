// The process-wide storage, and nothing else: one set for the process, each
// item overwritten by the latest run of the entry point.
#pragma once

#include "constants.hpp"

namespace vpc {

// An owned copy of a C text, kept in the interpreter's raw allocator so the
// module needs no C++ runtime library.
class Text {
public:
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() { PyMem_RawFree(p_); }
    // False when out of memory.
    bool assign(const char *text) {
        size_t n = strlen(text) + 1;
        char *copy = static_cast<char *>(PyMem_RawMalloc(n));
        if (copy == nullptr) return false;
        memcpy(copy, text, n);
        PyMem_RawFree(p_);
        p_ = copy;
        return true;
    }
    void take(Text &other) {
        PyMem_RawFree(p_);
        p_ = other.p_;
        other.p_ = nullptr;
    }
    const char *get() const { return p_; }

private:
    char *p_ = nullptr;
};

struct ProcessState {
    // Full dotted name: "vpc" until a package context names another.
    Text stored_name;
    const char *full_name() const { return stored_name.get() ? stored_name.get() : "vpc"; }
    // No docstring, no functions, state for the whole process.
    PyModuleDef def{PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

    // Latest module object (a reference that is never released) and its dict.
    PyObject *module = nullptr;
    PyObject *dict = nullptr;

    Constants c{};
    bool constants_ready = false;
    bool prepared = false;

    // The interpreter's own frame.f_locals getter, which the module's
    // stands in front of.
    getter frame_locals_getter = nullptr;

    // Made once in the preparation.
    PyObject *file_name = nullptr;
    PyCodeObject *module_code = nullptr;
    PyCodeObject *class_code = nullptr;
    PyCodeObject *init_code = nullptr;

    // A constructor frame that nothing references any more, kept for the
    // next construction (taken out while in use).
    PyObject *spare_init_frame = nullptr;

    // The keyword names of the latest construction whose lan_name was
    // filled, with "lan_name" appended: reused while callers pass the same
    // names.
    PyObject *filled_names = nullptr;

    // Looked up once, held for the process.
    PyObject *bootstrap = nullptr;    // importlib._bootstrap
    PyObject *import_func = nullptr;  // builtins.__import__

    // File keeper: (thread ident, module[, saved __file__]) for each module
    // whose first attribute assignment has not come yet, and the slot it
    // stands in front of.
    PyObject *kept_files = nullptr;
    setattrofunc saved_slot = nullptr;

    // Keeps runs of the entry point from overlapping.
    PyThread_type_lock run_lock = nullptr;
    unsigned long run_owner = 0;
    bool running = false;
};

extern ProcessState g;

}  // namespace vpc

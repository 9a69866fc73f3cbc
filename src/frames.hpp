// Module file name, code records, the module's frames and traceback entries.
#pragma once

#include <initializer_list>

#include "ref.hpp"

namespace vpc {

// Lines recorded by failing steps, and the frames' current lines.
namespace line {
inline constexpr int kModule = 1;        // module frame's first line; attributes, qor_fields
inline constexpr int kEngine = 2;        // qor_engine
inline constexpr int kClass = 5;         // class statement; class-body frame's first line
inline constexpr int kKeyFields = 7;
inline constexpr int kInit = 23;         // constructor function; constructor frame's line
inline constexpr int kInitBody = 26;     // constructor failures
}  // namespace line

// Module file name and the three code records, made once per process.
bool prepare_frames();

// One frame of the module on the thread's frame stack; popped on every path.
class Frame {
public:
    Frame() = default;
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;
    ~Frame() { pop(); }

    // Makes the frame for `code` with the module's dict as globals and
    // pushes it. `locals` null: a dict made at the first read. False with
    // the error set and nothing pushed.
    bool push(PyCodeObject *code, PyObject *locals = nullptr);
    // The same for the constructor frame, reusing the spare one when it
    // exists; pop_reusable keeps this one as the spare when nothing else
    // references it.
    bool push_reusable(PyCodeObject *code);
    void pop_reusable() noexcept;
    void pop() noexcept;
    bool pushed() const noexcept { return pushed_; }
    PyFrameObject *get() const noexcept { return reinterpret_cast<PyFrameObject *>(frame_.get()); }
    void set_line(int lineno) noexcept { get()->f_lineno = lineno; }

    // Reports the failing step at `lineno`: puts this frame's entry in front
    // of the failure's traceback (unless its head is already this frame's),
    // attaches `attached` as the values of the code's variable names, pops.
    void report(Failure &err, int lineno, std::initializer_list<PyObject *> attached = {});

private:
    Ref frame_;
    bool pushed_ = false;
};

// The same as Frame::report for an exception that is pending: it stays pending.
bool fail_at(Frame &frame, int lineno, std::initializer_list<PyObject *> attached = {});

}  // namespace vpc

// What the module needs of the interpreter's own state that the public API
// does not offer.
#pragma once

#include "ref.hpp"

namespace vpc {

// The dict of the interpreter's builtins module (borrowed).
PyObject *builtins_dict();

// The chance the eval loop takes at a loop's back edge: pending calls and
// signals, a requested hand-over of the interpreter lock, an asynchronous
// exception posted for this thread. False with the exception set.
bool pending_work_check();

}  // namespace vpc

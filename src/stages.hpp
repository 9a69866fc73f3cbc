// The stages of the module body and what one run of it carries between them.
#pragma once

#include "frames.hpp"

namespace vpc {

struct BodyRun {
    Frame module_frame;  // pushed by the attributes stage
    Ref class_cell;      // the __class__ cell, made empty before the class statement
    // Line the module frame records when the failing step is one of its own
    // (0 while the module frame does not exist yet).
    int line = 0;
};

// Each stage returns false with the exception pending and run.line set.
bool attributes_before_registration(BodyRun &run);
bool attributes(BodyRun &run);
bool framework_imports(BodyRun &run);
bool class_statement(BodyRun &run);
// The class body: fills `ns`; the class-body frame is pushed and popped inside.
bool class_body(BodyRun &run, PyObject *ns);

// Shared lookups of the body.
// Module dict, then builtins, else NameError; a new reference or null.
Ref global_lookup(PyObject *name);
// Sets NameError "name '%s' is not defined" the way the interpreter does.
void raise_name_error(const char *format, PyObject *name);
// Raises `type(text)` without chaining the exception being handled.
void raise_no_context(PyObject *type, const char *text);
// Calls through the callee's call slot and checks the result.
Ref call_checked(PyObject *callable, PyObject *args, PyObject *kwargs);
Ref check_result(PyObject *result);

}  // namespace vpc

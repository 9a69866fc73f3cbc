// Every name, text and tuple the module uses, made once per process.
#pragma once

#include "ref.hpp"

namespace vpc {

// X(member, text): interned str constants.
#define VPC_STRINGS(X)                                                   \
    X(s_name, "__name__")                                                \
    X(s_package, "__package__")                                          \
    X(s_builtins, "__builtins__")                                        \
    X(s_spec, "__spec__")                                                \
    X(s_doc, "__doc__")                                                  \
    X(s_file, "__file__")                                                \
    X(s_cached, "__cached__")                                            \
    X(s_initializing, "_initializing")                                   \
    X(s_origin, "origin")                                                \
    X(s_has_location, "has_location")                                    \
    X(s_import, "__import__")                                            \
    X(s_path, "__path__")                                                \
    X(s_parent, "parent")                                                \
    X(s_qor_fields, "qor_fields")                                        \
    X(s_qor_engine, "qor_engine")                                        \
    X(s_StringField, "StringField")                                      \
    X(s_IntField, "IntField")                                            \
    X(s_Document, "Document")                                            \
    X(s_mro_entries, "__mro_entries__")                                  \
    X(s_prepare, "__prepare__")                                          \
    X(s_getitem, "__getitem__")                                          \
    X(s_orig_bases, "__orig_bases__")                                    \
    X(s_metaclass_fallback, "<metaclass>")                               \
    X(s_mapping_format, "%s.__prepare__() must return a mapping, not %s") \
    X(s_ScwVpc, "ScwVpc")                                                \
    X(s_module, "__module__")                                            \
    X(s_qualname, "__qualname__")                                        \
    X(s_annotations, "__annotations__")                                  \
    X(s_key_fields, "_key_fields")                                       \
    X(s_docstring, "Simplest Vpc which contains a public IP and a LAN")  \
    X(s_str, "str")                                                      \
    X(s_int, "int")                                                      \
    X(s_description, "description")                                      \
    X(s_unique, "unique")                                                \
    X(s_init, "__init__")                                                \
    X(s_init_qualname, "ScwVpc.__init__")                                \
    X(s_lan_name, "lan_name")                                            \
    X(s_field_name, "name")                                              \
    X(s_project_id, "project_id")                                        \
    X(s_empty, "")                                                       \
    X(s_self, "self")                                                    \
    X(s_kwargs, "kwargs")                                                \
    X(s_class, "__class__")                                              \
    X(s_module_code_name, "<module vpc>")                                \
    X(s_spec_from_module, "_spec_from_module")                          \
    X(s_f_locals, "f_locals")

// One row of the field table.
struct FieldRow {
    // Used twice by the class body: as the key of the field in the namespace and as its key in
    // __annotations__. The row holds raw pointers, so code that keeps one beyond a call takes its
    // own reference.
    PyObject *name;             // namespace key
    // A name rather than the factory itself, because the object is looked up while the class body
    // runs, first in the namespace and then in the globals.
    PyObject *factory_name;     // "StringField" or "IntField"
    // A tuple whose item array is passed directly as the vectorcall arguments. For lan_name it is
    // ("Lan Name", True), for project_id just ("Project ID",).
    PyObject *values;           // keyword values, in call order
    // Must have exactly as many entries as values, in the same order: the callee pairs them by
    // position, and the dict path indexes values by the length of this tuple.
    PyObject *kwnames;          // keyword names, shared between rows
    // Searched for only in the class namespace, which matters when __prepare__ returns one that
    // already has entries.
    PyObject *annotation_name;  // "str" or "int"
    // Taken when the namespace has no entry under annotation_name. It points at a static type
    // object and is borrowed.
    PyObject *annotation_type;  // the interpreter's own str or int
    // Set on the class-body frame before the factory is called, and used as the failure line for
    // the whole row, including its annotation.
    int line;
};

// Sizes both the static table in constants.cpp and the array of rows below, and bounds the loops
// that fill them.
inline constexpr int kFieldCount = 12;

// Holds raw pointers and has no destructor, so assigning one to another copies addresses without
// touching reference counts. That suits make_constants, which fills a local copy and assigns it
// once; the references then belong to the copy that is kept.
struct Constants {
// Ignores the text and declares just the member. The same list also drives creation and hand-over
// in make_constants, so a new string needs only one added line in VPC_STRINGS.
#define VPC_DECLARE(member, text) PyObject *member;
    VPC_STRINGS(VPC_DECLARE)
#undef VPC_DECLARE
    PyObject *empty_tuple;
    PyObject *empty_bytes;
    PyObject *zero;
    PyObject *fromlist_fields;    // ("StringField", "IntField")
    PyObject *fromlist_engine;    // ("Document",)
    // Goes with one-item value tuples, which is the case for every field except lan_name. One
    // tuple can serve all those rows because tuples are immutable.
    PyObject *kwnames_plain;      // ("description",)
    PyObject *kwnames_unique;     // ("description", "unique")
    // A list is mutable, so the class body copies its two items into a new list; storing this one
    // would let a change made through one class show up in a later run.
    PyObject *key_fields;         // ["project_id", "name"], never stored itself
    // Filled in the order of the static table, and walked in that order by the class body, so it
    // also fixes the order of the namespace entries.
    FieldRow fields[kFieldCount];
};

// Makes the constants once; false with an exception set (nothing is kept).
bool make_constants(Constants &c);

}  // namespace vpc

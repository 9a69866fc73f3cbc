/*
 * Builds the Python objects that the other stages read through raw pointers: interned names, small
 * tuples and the table of fields. Creation runs first with owning Refs, so a failure at any point
 * releases what was made so far. Once nothing more can fail, ownership moves into a plain struct,
 * which is copied to the caller as the last step. The field table starts as static C++ data and is
 * turned into rows that the class body can pass straight to a vectorcall.
 */
#include "constants.hpp"

namespace vpc {

namespace {

struct FieldSpec {
    const char *name;
    bool is_int;
    const char *label;
    bool unique;
    int line;
};

// Row order is the order in which the class body creates the fields. A surplus row does not
// compile, but a missing one would be zero-filled and leave a null name for intern, so kFieldCount
// must change along with the table.
constexpr FieldSpec kFieldSpecs[kFieldCount] = {
    {"project_id", false, "Project ID", false, 9},
    {"name", false, "VPC Name", false, 10},
    {"type", false, "VPC Type", false, 11},
    {"tf_state", false, "Terraform Job Status", false, 12},
    {"ip_id", false, "Public IP ID", false, 14},
    {"wan_ip", false, "Public IP", false, 15},
    {"bastion_port", true, "Bastien Port", false, 16},
    {"lan_name", false, "Lan Name", true, 17},
    {"lan_subnet", false, "Lan Subnet", false, 18},
    {"lan_address", false, "Lan gateway address", false, 19},
    {"lan_low", false, "Lan IP DHCP Low", false, 20},
    {"lan_high", false, "Lan IP DHCP High", false, 21},
};

Ref intern(const char *text) { return Ref::steal(PyUnicode_InternFromString(text)); }

}  // namespace

bool make_constants(Constants &out) {
    // Built into a scratch set of Refs, handed over only when all exist.
    Constants c{};
#define VPC_MAKE(member, text) \
    Ref member = intern(text); \
    if (!member) return false;
    // Each expansion declares a local Ref with the member's own name, which is why s_Document and
    // the others can be used below.
    VPC_STRINGS(VPC_MAKE)
#undef VPC_MAKE
    Ref empty_tuple = Ref::steal(PyTuple_New(0));
    Ref empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!empty_tuple || !empty_bytes || !zero) return false;
    Ref fromlist_fields = Ref::steal(PyTuple_Pack(2, s_StringField.get(), s_IntField.get()));
    Ref fromlist_engine = Ref::steal(PyTuple_Pack(1, s_Document.get()));
    Ref kwnames_plain = Ref::steal(PyTuple_Pack(1, s_description.get()));
    Ref kwnames_unique = Ref::steal(PyTuple_Pack(2, s_description.get(), s_unique.get()));
    Ref key_fields = Ref::steal(PyList_New(2));
    if (!fromlist_fields || !fromlist_engine || !kwnames_plain || !kwnames_unique || !key_fields)
        return false;
    // PyList_SET_ITEM steals a reference, so the string gets an extra one and its Ref stays valid
    // for the hand-over.
    PyList_SET_ITEM(key_fields.get(), 0, s_project_id.new_ref());
    PyList_SET_ITEM(key_fields.get(), 1, s_field_name.new_ref());

    Ref names[kFieldCount], values[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) {
        const FieldSpec &spec = kFieldSpecs[i];
        names[i] = intern(spec.name);
        if (!names[i]) return false;
        Ref label = Ref::steal(PyUnicode_FromString(spec.label));
        if (!label) return false;
        // The tuple's length must match the kwnames chosen from the same flag further down: two
        // values for ("description", "unique"), one for ("description",).
        values[i] = Ref::steal(spec.unique ? PyTuple_Pack(2, label.get(), Py_True)
                                           : PyTuple_Pack(1, label.get()));
        if (!values[i]) return false;
    }

    // Everything exists: keep it for the life of the process.
#define VPC_KEEP(member, text) c.member = member.release();
    VPC_STRINGS(VPC_KEEP)
#undef VPC_KEEP
    c.empty_tuple = empty_tuple.release();
    c.empty_bytes = empty_bytes.release();
    c.zero = zero.release();
    c.fromlist_fields = fromlist_fields.release();
    c.fromlist_engine = fromlist_engine.release();
    c.kwnames_plain = kwnames_plain.release();
    c.kwnames_unique = kwnames_unique.release();
    c.key_fields = key_fields.release();
    for (int i = 0; i < kFieldCount; ++i) {
        const FieldSpec &spec = kFieldSpecs[i];
        // Only the name and the values are owned by the row. The other pointers alias constants
        // that are never released, so they need no references of their own.
        c.fields[i] = FieldRow{
            names[i].release(),
            spec.is_int ? c.s_IntField : c.s_StringField,
            values[i].release(),
            spec.unique ? c.kwnames_unique : c.kwnames_plain,
            spec.is_int ? c.s_int : c.s_str,
            spec.is_int ? reinterpret_cast<PyObject *>(&PyLong_Type)
                        : reinterpret_cast<PyObject *>(&PyUnicode_Type),
            spec.line,
        };
    }
    // The caller's struct is written only here, so a failed attempt leaves it untouched and can be
    // repeated.
    out = c;
    return true;
}

}  // namespace vpc

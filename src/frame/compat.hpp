// The interpreter's internals the frame reads, in one place.
//
// Everything here reaches past the stable C API: private functions, struct fields, unstable
// functions and version-dependent details.  No other file of the tree names them; the rest of
// the frame (and through it every module) asks these functions instead, so a port to another
// interpreter version changes this header alone.  (Dict stamps are not among them: they come
// from a dict watcher, public API since 3.12; see stamps.cpp.)
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace qen::compat {

// Whether the dict shares its values with an object's attributes.  Attribute stores may reach
// such a dict without giving it a new stamp, so conclusions about it are never cached.
inline bool dict_shares_values(PyObject* d) noexcept {
    return reinterpret_cast<PyDictObject*>(d)->ma_values != nullptr;
}

// Whether the dict's layout alone guarantees that every key is an exact str: a dict sharing its
// keys with other instances' attribute dicts only ever holds exact str keys (storing any other
// key converts it to an ordinary table first).
inline bool dict_keys_exact_str_by_layout(PyObject* d) noexcept { return dict_shares_values(d); }

// A number that changes whenever the class or one of its bases is changed (assigning or
// deleting any attribute gives it a new one); assigned first if the class has none.  0 when
// the interpreter has run out of them: conclusions must then be drawn afresh.
inline unsigned int type_stamp(PyTypeObject* type) noexcept {
    if (type->tp_version_tag == 0) PyUnstable_Type_AssignVersionTag(type);
    return type->tp_version_tag;
}

// The attribute `name` found along the class's MRO, as attribute lookup finds it (borrowed;
// null without an exception when no class has it).
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept {
    return _PyType_Lookup(type, name);
}

// The class's own namespace (borrowed).
inline PyObject* type_own_dict(PyTypeObject* type) noexcept { return type->tp_dict; }

// The class's method resolution order as it stands (borrowed; null while it is being built).
inline PyObject* type_mro(PyTypeObject* type) noexcept {
    PyObject* mro = type->tp_mro;
    return mro && PyTuple_Check(mro) ? mro : nullptr;
}

// `obj.name` looked up as a method call looks it up: 1 with `*found` the function found on the
// type, unbound (no instance attribute hides it); 0 with `*found` the attribute's value; -1
// with `*found` null and the lookup's error set.  Null `*found` is always an error.
inline int method_lookup(PyObject* obj, PyObject* name, PyObject** found) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    *found = nullptr;
    const int unbound = _PyObject_GetMethod(obj, name, found);
    return *found ? unbound : -1;
#else
    // 3.13 keeps that lookup private: take the attribute, and unwrap a method bound to `obj`.
    PyObject* value = PyObject_GetAttr(obj, name);
    *found = value;
    if (!value) return -1;
    if (PyMethod_Check(value) && PyMethod_GET_SELF(value) == obj) {
        *found = Py_NewRef(PyMethod_GET_FUNCTION(value));
        Py_DECREF(value);
        return 1;
    }
    return 0;
#endif
}

// The name a builtin function was defined with (its method table entry's, not __name__).
inline const char* builtin_function_name(PyObject* fn) noexcept {
    return reinterpret_cast<PyCFunctionObject*>(fn)->m_ml->ml_name;
}

// The value of an exact int that fits one digit, without a call: true with `*out` set, false
// when the int is larger (then ask PyLong_AsLongLongAndOverflow).
inline bool compact_int(PyObject* exact_int, long long* out) noexcept {
    auto* value = reinterpret_cast<PyLongObject*>(exact_int);
    if (!PyUnstable_Long_IsCompact(value)) return false;
    *out = static_cast<long long>(PyUnstable_Long_CompactValue(value));
    return true;
}

// The code object of the last function defined by the compiled module `module_code` (borrowed;
// null without an exception when it defines none).
inline PyObject* last_function_code(PyObject* module_code) noexcept {
    PyObject* found = nullptr;
    PyObject* consts = reinterpret_cast<PyCodeObject*>(module_code)->co_consts;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts); ++i) {
        if (PyCode_Check(PyTuple_GET_ITEM(consts, i))) found = PyTuple_GET_ITEM(consts, i);
    }
    return found;
}

// Whether two code objects run the same: same instructions, constants, names, locals, argument
// counts, flags and cells.  -1 with an exception when a comparison fails.
inline int same_code(PyObject* a, PyObject* b) noexcept {
    static const char* const fields[] = {
        "co_code",           "co_consts",          "co_names", "co_varnames", "co_argcount",
        "co_kwonlyargcount", "co_posonlyargcount", "co_flags", "co_freevars", "co_cellvars"};
    for (const char* field : fields) {
        PyObject* mine = PyObject_GetAttrString(a, field);
        PyObject* theirs = mine ? PyObject_GetAttrString(b, field) : nullptr;
        const int same = theirs ? PyObject_RichCompareBool(mine, theirs, Py_EQ) : -1;
        Py_XDECREF(mine);
        Py_XDECREF(theirs);
        if (same <= 0) return same;
    }
    return 1;
}

// A module object as the interpreter lays it out (3.12 and 3.13 alike; later fields omitted).
struct ModuleLayout {
    PyObject_HEAD
    PyObject* md_dict;
    PyModuleDef* md_def;
    void* md_state;
};

// Lets importlib.reload() run the module's exec slot again.  The import system marks a module
// whose exec slots have run by giving it a state block even when its definition asks for none
// (m_size 0), and skips the slots of a marked module on reload; this removes the mark.  Done
// only when the object is laid out as expected; otherwise reload stays what it is there.
inline void allow_exec_again(PyObject* module) noexcept {
    auto* layout = reinterpret_cast<ModuleLayout*>(module);
    PyModuleDef* def = PyModule_GetDef(module);
    if (!PyModule_CheckExact(module) || !def || def->m_size != 0 || layout->md_def != def ||
        layout->md_dict != PyModule_GetDict(module) || !layout->md_state ||
        layout->md_state != PyModule_GetState(module)) {
        PyErr_Clear();
        return;
    }
    PyMem_Free(layout->md_state);
    layout->md_state = nullptr;
}

}  // namespace qen::compat

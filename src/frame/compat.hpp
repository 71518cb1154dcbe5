// The interpreter's internals the frame reads, in one place.
//
// Everything here reaches past the stable C API: private functions, struct fields and
// version-dependent details.  No other file of the tree names them; the rest of the frame (and
// through it every module) asks these functions instead, so a port to another interpreter
// version changes this header alone.  In particular the dict stamps below come from
// `ma_version_tag`, which Python 3.14 removed: a port keeps `dict_stamp`'s promise with dict
// watchers (PyDict_AddWatcher / PyDict_Watch from `track_dict`, a counter bumped by the
// callback), and nothing outside this header changes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace qen::compat {

// A number that changes whenever the exact dict `d` is changed (a key added, replaced or
// removed), for caching a conclusion drawn from its contents.  0 means "no stamp": the
// conclusion must then be drawn afresh.  A stamp is never handed out twice, so an unchanged
// non-zero stamp means an unchanged dict.
inline std::uint64_t dict_stamp(PyObject* d) noexcept {
#if PY_VERSION_HEX < 0x030E0000
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#elif defined(_MSC_VER)
#pragma warning(push)
#pragma warning(disable : 4996)
#endif
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC diagnostic pop
#elif defined(_MSC_VER)
#pragma warning(pop)
#endif
#else
    (void)d;
    return 0;
#endif
}

// Declares that stamps of `d` will be asked for from now on.  The interpreters this builds
// for stamp every dict, so there is nothing to do; a port to dict watchers registers `d` here.
inline bool track_dict(PyObject* d) noexcept {
    (void)d;
    return true;
}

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

}  // namespace qen::compat

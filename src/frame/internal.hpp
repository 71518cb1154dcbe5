// Pieces of the frame shared between its own translation units; modules do not include this.
#pragma once

#include <cstdint>

#include "frame.hpp"

namespace qen::detail {

// The dict of this library's module object (null before exec).
PyObject* module_dict() noexcept;

// The function type; readied once per library.
bool ready_function_type() noexcept;
PyObject* new_function(const FunctionDef& def, PyObject* module_name) noexcept;

// TypeError "Argument '<name>' has incorrect type (expected <expected>, got <type>)", with a
// note when `value` is an instance of a subclass of `base`.
PyObject* argument_type_error(const char* name, const char* expected, PyTypeObject* base,
                              PyObject* value) noexcept;

// The `name` of `from source import name`: the attribute, else a submodule of that name that
// is already in sys.modules (still being imported), else ImportError "cannot import name %S".
Ref imported_name(PyObject* source, PyObject* name) noexcept;

// A number that changes whenever the exact dict `d` is changed (a key added, replaced or
// removed), for caching a conclusion drawn from its contents; 0 when the interpreter keeps no
// such number, or the dict has none yet: the conclusion must then be drawn afresh.
inline std::uint64_t dict_version(PyObject* d) noexcept {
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

}  // namespace qen::detail

// Pieces of the frame shared between its own translation units; modules do not include this.
#pragma once

#include "frame.hpp"

namespace qen::detail {

// The dict of this library's module object (null before exec), and where its stamp is kept
// (null: none).
PyObject* module_dict() noexcept;
const std::uint64_t* module_stamp() noexcept;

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

}  // namespace qen::detail

// JSON text without the json module, for the forms a module meets most: writing an object of
// texts and ints exactly as json.dumps writes it, and reading an object of plain values exactly
// as json.loads reads it.  Anything outside those forms is left to the json module itself, so
// results and errors stay json's own.
//
// Included by the module files that use it.
#pragma once

#include "frame.hpp"

namespace qen::json {

// One member of an object to write.
struct Member {
    PyObject* key;    // an exact str
    PyObject* value;  // a plain value (see below)
};

// Whether json.dumps writes `value` the way dumps_object does: an exact str or an exact int.
// A bool, a float, a subclass of str or int, or any other object is not plain (json.dumps
// takes its text from elsewhere).
inline bool plain_value(PyObject* value) noexcept {
    return PyUnicode_CheckExact(value) || PyLong_CheckExact(value);
}

// The text json.dumps(d, ensure_ascii=False) returns for a dict `d` holding `members` in this
// order (keys distinct, as a dict holds them), with the default separators ", " and ": ", no
// indent and no key sorting: texts keep every character except '"', '\\' and the controls below
// U+0020, which are escaped as json escapes them; ints are written as int.__repr__ writes them.
// The result's storage kind is the widest of its characters, so it is canonical.  A new str, or
// null with an exception set: MemoryError, or the ValueError of an int too long for str().
PyObject* dumps_object(std::span<const Member> members) noexcept;

// json.loads(text) for a str `text` of the common flat form: one object whose values are
// strings, numbers, true, false or null, with JSON white space between the tokens.  Returns a
// new dict equal to json.loads's result (the same keys in the same order, a repeated key keeping
// its last value).
// Returns null with no exception set when the text has any other form, valid or not (an array,
// nested values, NaN and the infinities, numbers of 19 characters or more written without a
// fraction or an exponent, others of 64 or more, every malformed text): the caller
// then hands the text to json.loads, which parses it or raises its own error.  Returns null with
// an exception set only when creating the objects failed.
PyObject* loads_flat_object(PyObject* text) noexcept;

}  // namespace qen::json

// Comparing secrets without an early exit.
#include <cstddef>

#include "internal.hpp"

namespace qen {


bool equal_ct(const void* a, std::size_t na, const void* b, std::size_t nb) noexcept {
    if (na != nb) return false;
    // Read through volatile pointers so that the compiler cannot turn the loop into one that
    // stops at the first difference.
    const volatile unsigned char* pa = static_cast<const unsigned char*>(a);
    const volatile unsigned char* pb = static_cast<const unsigned char*>(b);
    unsigned diff = 0;
    for (std::size_t i = 0; i < na; ++i) diff |= static_cast<unsigned>(pa[i] ^ pb[i]);
    return diff == 0;
}

bool equal_ct(PyObject* a, PyObject* b) noexcept {
    // str objects are stored in the narrowest kind that holds their code points, so equal
    // texts always have the same kind and the same bytes.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    if (n != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
    const std::size_t size = static_cast<std::size_t>(n) * static_cast<std::size_t>(kind);
    return equal_ct(PyUnicode_DATA(a), size, PyUnicode_DATA(b), size);
}

bool equal_ct(PyObject* text, const char* ascii, std::size_t n) noexcept {
    if (!PyUnicode_IS_ASCII(text)) return false;
    return equal_ct(PyUnicode_1BYTE_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
                    ascii, n);
}

}  // namespace qen

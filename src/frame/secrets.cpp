// Comparing secrets without an early exit.
#include <cstddef>
#include <cstdint>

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

namespace {

// The code points of two texts of n code points each, every one of them read (through volatile
// pointers, as above), or'ed together as differences.
template <class A, class B>
std::uint32_t unit_differences(const void* a, const void* b, std::size_t n) noexcept {
    const volatile A* pa = static_cast<const A*>(a);
    const volatile B* pb = static_cast<const B*>(b);
    std::uint32_t diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint32_t>(pa[i]) ^ static_cast<std::uint32_t>(pb[i]);
    return diff;
}

template <class A>
std::uint32_t unit_differences(const void* a, int kind_b, const void* b, std::size_t n) noexcept {
    switch (kind_b) {
        case PyUnicode_1BYTE_KIND: return unit_differences<A, Py_UCS1>(a, b, n);
        case PyUnicode_2BYTE_KIND: return unit_differences<A, Py_UCS2>(a, b, n);
        default: return unit_differences<A, Py_UCS4>(a, b, n);
    }
}

}  // namespace

bool equal_ct(PyObject* a, PyObject* b) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    const int kind_a = PyUnicode_KIND(a);
    const int kind_b = PyUnicode_KIND(b);
    const std::size_t count = static_cast<std::size_t>(n);
    if (kind_a == kind_b) {
        const std::size_t size = count * static_cast<std::size_t>(kind_a);
        return equal_ct(PyUnicode_DATA(a), size, PyUnicode_DATA(b), size);
    }
    // Equal texts are stored in the same kind, so these differ; every code point is still
    // compared, so that the time taken does not tell the kinds apart from a late difference.
    const void* da = PyUnicode_DATA(a);
    const void* db = PyUnicode_DATA(b);
    std::uint32_t diff;
    switch (kind_a) {
        case PyUnicode_1BYTE_KIND: diff = unit_differences<Py_UCS1>(da, kind_b, db, count); break;
        case PyUnicode_2BYTE_KIND: diff = unit_differences<Py_UCS2>(da, kind_b, db, count); break;
        default: diff = unit_differences<Py_UCS4>(da, kind_b, db, count); break;
    }
    return diff == 0;
}

bool equal_ct(PyObject* text, const char* ascii, std::size_t n) noexcept {
    if (static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) != n) return false;
    // A wider text holds a code point beyond ASCII, so it differs; it is read to its end all the
    // same.
    const int kind = PyUnicode_KIND(text);
    if (kind == PyUnicode_1BYTE_KIND) return equal_ct(PyUnicode_DATA(text), n, ascii, n);
    return unit_differences<Py_UCS1>(ascii, kind, PyUnicode_DATA(text), n) == 0;
}

}  // namespace qen

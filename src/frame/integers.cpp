// Integers and their decimal text, and the application's safe_int as module bodies call it.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

#include "compat.hpp"
#include "internal.hpp"

namespace qen {

Name SafeInt::n_safe_int{"safe_int"};

const IntConstant k_zero{0}, k_one{1}, k_two{2}, k_three{3}, k_four{4}, k_five{5}, k_six{6},
    k_seven{7}, k_eight{8}, k_nine{9};

bool IntConstant::create_all() noexcept {
    for (const IntConstant* c : {&k_zero, &k_one, &k_two, &k_three, &k_four, &k_five, &k_six,
                                 &k_seven, &k_eight, &k_nine}) {
        if (!c->obj_) c->obj_ = PyLong_FromLong(c->value_);
        if (!c->obj_) return false;
    }
    return true;
}

bool as_small(PyObject* exact_int, long long* out) noexcept {
    if (compat::compact_int(exact_int, out)) return true;  // one digit: the value is at hand
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

bool Decimal::init(PyObject* value) noexcept {
    if (PyLong_CheckExact(value)) {
        // Values up to 2**64 - 1 (every 20-digit weight parameter among them) are written here.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        unsigned long long magnitude = 0;
        bool negative = false;
        bool small = true;
        if (overflow == 0) {
            negative = v < 0;
            magnitude = negative ? 0ull - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
        } else if (overflow > 0) {
            magnitude = PyLong_AsUnsignedLongLong(value);
            if (magnitude == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                small = false;
            }
        } else {
            small = false;
        }
        if (small) {
            char* end = buf_ + sizeof buf_;
            char* p = end;
            do {
                *--p = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (negative) *--p = '-';
            data_ = p;
            size_ = end - p;
            return true;
        }
    }
    big_ = Ref(PyObject_Str(value));
    if (!big_) return false;
    if (!PyUnicode_IS_ASCII(big_.get())) {
        PyErr_SetString(PyExc_SystemError, "decimal text of an int is not ASCII");
        return false;
    }
    data_ = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(big_.get()));
    size_ = PyUnicode_GET_LENGTH(big_.get());
    return true;
}

namespace {

// Whether the eight bytes of `v` are all ASCII digits: each byte's high nibble must be 3, and
// adding 6 must leave it 3 (which rules out ':' to '?').
constexpr bool eight_digits(std::uint64_t v) noexcept {
    constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
    return ((v & high) | (((v + 0x0606060606060606ull) & high) >> 4)) == 0x3333333333333333ull;
}

// The value of eight ASCII digits loaded little-endian (first digit in the lowest byte): pairs,
// then quadruples, then the whole group are combined with one multiply each.
constexpr std::uint32_t eight_digit_value(std::uint64_t v) noexcept {
    v -= 0x3030303030303030ull;
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<std::uint32_t>(v);
}

// The value of a text of 1 to 20 ASCII digits when it fits an unsigned 64-bit integer (every
// weight parameter does); false for any other text.
bool digits_value(const char* s, Py_ssize_t n, unsigned long long* out) noexcept {
    if (n < 1 || n > 20) return false;
    unsigned long long v = 0;
    Py_ssize_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; n - i >= 8; i += 8) {  // at most two groups: 16 digits always fit
            std::uint64_t group;
            std::memcpy(&group, s + i, 8);
            if (!eight_digits(group)) return false;
            v = v * 100000000ull + eight_digit_value(group);
        }
    }
    for (; i < n; ++i) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
        if (d > 9 || v > (ULLONG_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

}  // namespace

Ref int_from_ascii(const char* s, Py_ssize_t n) noexcept {
    unsigned long long v;
    if (n == 1) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[0])) - '0';
        if (d <= 9) return Ref(PyLong_FromLong(static_cast<long>(d)));
    } else if (digits_value(s, n, &v)) {
        return Ref(PyLong_FromUnsignedLongLong(v));
    }
    // Signs, blanks, underscores, other digits and errors: exactly as int() parses a str.
    Ref text(PyUnicode_FromStringAndSize(s, n));
    return text ? Ref(PyLong_FromUnicodeObject(text.get(), 10)) : Ref();
}

Ref int_from_str(PyObject* text) noexcept {
    if (PyUnicode_IS_ASCII(text)) {
        return int_from_ascii(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)),
                              PyUnicode_GET_LENGTH(text));
    }
    return Ref(PyLong_FromUnicodeObject(text, 10));
}

bool SafeInt::bind(ModuleBuilder& m) noexcept {
    return m.from_import(".utils", "safe_int", &original_);
}

Ref SafeInt::operator()(const char* ascii, Py_ssize_t n) const noexcept {
    if (untouched_.holds()) return int_from_ascii(ascii, n);
    Ref text(PyUnicode_FromStringAndSize(ascii, n));
    return text ? (*this)(text.get()) : Ref();
}

Ref SafeInt::operator()(PyObject* text) const noexcept {
    if (PyUnicode_CheckExact(text) && untouched_.holds()) {
        return int_from_str(text);
    }
    Ref fn = global(n_safe_int);
    return fn ? Ref(PyObject_CallOneArg(fn.get(), text)) : Ref();
}

bool WeightText::init(PyObject* weight) noexcept {
    if (PyLong_CheckExact(weight)) {
        if (!decimal_.init(weight)) return false;
        ascii_ = decimal_.data();
        size_ = decimal_.size();
        return true;
    }
    text_ = Ref(PyObject_Str(weight));
    if (!text_) return false;
    if (PyUnicode_CheckExact(text_.get())) {
        size_ = PyUnicode_GET_LENGTH(text_.get());
        if (PyUnicode_IS_ASCII(text_.get())) {
            ascii_ = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text_.get()));
        }
        return true;
    }
    size_ = PyObject_Length(text_.get());  // a str subclass may measure itself
    return size_ >= 0;
}

PyObject* WeightText::text() noexcept {
    if (!text_) text_ = Ref(PyUnicode_FromStringAndSize(ascii_, size_));
    return text_.get();
}

Ref WeightText::digit_at(Py_ssize_t index) noexcept {
    if (ascii_) return safe_int_(ascii_ + index, 1);
    Ref i(PyLong_FromSsize_t(index));
    Ref ch(i ? PyObject_GetItem(text_.get(), i.get()) : nullptr);
    return ch ? safe_int_(ch.get()) : Ref();
}

Ref WeightText::digit_at_position(PyObject* position) noexcept {
    long long p;
    // Bounded so that `p - 1` and the index arithmetic below cannot overflow.
    if (ascii_ && salts::small_int(position, &p)) {
        if (size_ < p) return Ref::borrow(k_one);
        long long index = p - 1;
        if (index < 0) index += size_;
        if (index < 0) {
            PyErr_SetString(PyExc_IndexError, "string index out of range");
            return Ref();
        }
        return safe_int_(ascii_ + index, 1);
    }
    Ref length(PyLong_FromSsize_t(size_));
    Ref enough(length ? PyObject_RichCompare(length.get(), position, Py_GE) : nullptr);
    const int truth = enough ? PyObject_IsTrue(enough.get()) : -1;
    if (truth <= 0) return truth == 0 ? Ref::borrow(k_one) : Ref();
    Ref index(PyNumber_Subtract(position, k_one));
    PyObject* str = index ? text() : nullptr;
    Ref ch(str ? PyObject_GetItem(str, index.get()) : nullptr);
    return ch ? safe_int_(ch.get()) : Ref();
}

}  // namespace qen

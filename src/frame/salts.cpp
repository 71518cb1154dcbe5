// Salt values and digest cuts with Python's semantics: exact small ints take native paths, any
// other object goes through the C API, so results and errors are those of the equivalent
// Python expressions (`1 <= v <= 9`, `text * n`, `s[a:b] + s[-c:]`, ...).
#include <algorithm>
#include <cstring>

#include "frame.hpp"

namespace qen {
namespace {

Name n_sha256_hash{"sha256_hash"};
Text t_fail_marker{"_FAIL"};
Text t_cpu_fallback{"CPU_FALLBACK"};
Text t_disk_fallback{"DISK_FALLBACK"};

// Repeated texts up to the digest's streaming limit are hashed in pieces; a longer one is built
// as Python builds it, so that a repetition too large for memory fails as it would there.
constexpr long long max_streamed = static_cast<long long>(sha256::stream_limit);

}  // namespace

namespace salts {


// An exact int small enough for native index arithmetic.
bool small_int(PyObject* v, long long* out) noexcept {
    constexpr long long bound = 1LL << 40;
    return PyLong_CheckExact(v) && qen::as_small(v, out) && *out > -bound && *out < bound;
}

// The value of an exact int in 0..9, or -1.
int small_digit(PyObject* v) noexcept {
    if (!PyLong_CheckExact(v)) return -1;
    long long x;
    return qen::as_small(v, &x) && x >= 0 && x <= 9 ? static_cast<int>(x) : -1;
}

// `if v == 0: v = 1`
bool zero_to_one(Ref& v) noexcept {
    if (PyLong_CheckExact(v.get())) {
        long long x;
        if (qen::as_small(v.get(), &x) && x == 0) v = Ref::borrow(k_one);
        return true;
    }
    const int zero = PyObject_RichCompareBool(v.get(), k_zero, Py_EQ);
    if (zero < 0) return false;
    if (zero) v = Ref::borrow(k_one);
    return true;
}

// `1 <= v <= 9`: 1 when it holds, 0 when not, -1 when a comparison raised.
int in_digit_range(PyObject* v) noexcept {
    if (PyLong_CheckExact(v)) {
        long long x;
        return qen::as_small(v, &x) && x >= 1 && x <= 9;
    }
    const int low = PyObject_RichCompareBool(k_one, v, Py_LE);
    if (low <= 0) return low;
    return PyObject_RichCompareBool(v, k_nine, Py_LE);
}

// salts[key] on an exact dict; KeyError(key) when it is gone.
Ref item(PyObject* salts, PyObject* key) noexcept {
    PyObject* v = PyDict_GetItemWithError(salts, key);
    if (v) return Ref::borrow(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return Ref();
}

// salts.get(key, 1)
Ref item_or_one(PyObject* salts, PyObject* key) noexcept {
    PyObject* v = PyDict_GetItemWithError(salts, key);
    if (v) return Ref::borrow(v);
    return PyErr_Occurred() ? Ref() : Ref::borrow(k_one);
}

}  // namespace salts

Ref Sha256Hash::repeated(PyObject* first, PyObject* n_first, PyObject* second,
                         PyObject* n_second) const noexcept {
    long long c1, c2;
    if (salts::small_int(n_first, &c1) && salts::small_int(n_second, &c2)) {
        c1 = std::max(c1, 0LL);
        c2 = std::max(c2, 0LL);
        const long long l1 = PyUnicode_GET_LENGTH(first);
        const long long l2 = PyUnicode_GET_LENGTH(second);
        if ((l1 == 0 || c1 <= max_streamed / l1) && (l2 == 0 || c2 <= max_streamed / l2) &&
            l1 * c1 + l2 * c2 <= max_streamed) {
            const qen::sha256::Piece pieces[] = {{first, static_cast<Py_ssize_t>(c1)},
                                                 {second, static_cast<Py_ssize_t>(c2)}};
            return (*this)(pieces);
        }
    }
    Ref a(PyNumber_Multiply(first, n_first));
    Ref b(a ? PyNumber_Multiply(second, n_second) : nullptr);
    Ref text(b ? PyNumber_Add(a.get(), b.get()) : nullptr);
    if (!text) return Ref();
    if (PyUnicode_CheckExact(text.get())) return (*this)(text.get());
    Ref fn = qen::global(n_sha256_hash);
    return fn ? Ref(PyObject_CallOneArg(fn.get(), text.get())) : Ref();
}

namespace salts {

int too_short(PyObject* digest) noexcept {
    constexpr Py_ssize_t digest_len = sha256::hex_len;
    if (PyUnicode_CheckExact(digest)) return PyUnicode_GET_LENGTH(digest) < digest_len;
    const int empty = PyObject_Not(digest);
    if (empty != 0) return empty;
    const Py_ssize_t n = PyObject_Size(digest);
    return n < 0 ? -1 : n < digest_len;
}

// len(obj) as an int object.
Ref length_of(PyObject* obj) noexcept {
    const Py_ssize_t n = PyObject_Size(obj);
    return n < 0 ? Ref() : Ref(PyLong_FromSsize_t(n));
}

// ----- cutting the digest ---------------------------------------------------------------------------

// s[start:stop] + s[tail:] for an exact str, the bounds clamped as Python clamps them.
PyObject* join_cuts(PyObject* s, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t tail) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const Py_ssize_t n1 = PySlice_AdjustIndices(n, &start, &stop, 1);
    Py_ssize_t tail_stop = PY_SSIZE_T_MAX;
    const Py_ssize_t n2 = PySlice_AdjustIndices(n, &tail, &tail_stop, 1);
    if (PyUnicode_IS_ASCII(s)) {
        PyObject* r = PyUnicode_New(n1 + n2, 127);
        if (!r || n1 + n2 == 0) return r;
        const Py_UCS1* src = PyUnicode_1BYTE_DATA(s);
        Py_UCS1* out = PyUnicode_1BYTE_DATA(r);
        std::memcpy(out, src + start, static_cast<std::size_t>(n1));
        std::memcpy(out + n1, src + tail, static_cast<std::size_t>(n2));
        return r;
    }
    Ref head(PyUnicode_Substring(s, start, start + n1));
    Ref rest(head ? PyUnicode_Substring(s, tail, tail + n2) : nullptr);
    return rest ? PyUnicode_Concat(head.get(), rest.get()) : nullptr;
}

// seq[start:stop], evaluated as Python's slice subscript.
Ref slice(PyObject* seq, PyObject* start, PyObject* stop) noexcept {
    Ref bounds(PySlice_New(start, stop, nullptr));
    return bounds ? Ref(PyObject_GetItem(seq, bounds.get())) : Ref();
}

// digest[head_salt - 1:end] + digest[-tail_salt:].  With `keep_inside`, a start
// not below len(digest) becomes 0 and the end is min(end, len(digest)); otherwise slicing alone
// decides.  Errors are raw.
Ref cut(PyObject* digest, PyObject* head_salt, long long end, PyObject* tail_salt,
        bool keep_inside) noexcept {
    long long h, t;
    if (PyUnicode_CheckExact(digest) && small_int(head_salt, &h) && small_int(tail_salt, &t)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(digest);
        long long start = h - 1;
        long long stop = end;
        if (keep_inside) {
            if (start >= n) start = 0;
            stop = std::min<long long>(end, n);
        }
        return Ref(join_cuts(digest, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(stop),
                             static_cast<Py_ssize_t>(-t)));
    }
    Ref start(PyNumber_Subtract(head_salt, k_one));
    if (!start) return Ref();
    Ref stop;
    if (keep_inside) {
        Ref length = length_of(digest);
        if (!length) return Ref();
        const int past = PyObject_RichCompareBool(start.get(), length.get(), Py_GE);
        if (past < 0) return Ref();
        if (past) start = Ref::borrow(k_zero);
        const Py_ssize_t n = PyObject_Size(digest);
        if (n < 0) return Ref();
        stop = Ref(PyLong_FromLongLong(std::min<long long>(end, n)));
    } else {
        stop = Ref(PyLong_FromLongLong(end));
    }
    Ref head(stop ? slice(digest, start.get(), stop.get()) : Ref());
    Ref from(head ? PyNumber_Negative(tail_salt) : nullptr);
    Ref rest(from ? slice(digest, from.get(), Py_None) : Ref());
    return rest ? Ref(PyNumber_Add(head.get(), rest.get())) : Ref();
}

// a == b for secrets: two exact str compare without an early exit, anything else as
// Python's == does.
PyObject* equal(PyObject* a, PyObject* b) noexcept {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) return PyBool_FromLong(a == b || equal_ct(a, b));
    return PyObject_RichCompare(a, b, Py_EQ);
}

}  // namespace salts
namespace salts {

bool checked(PyObject* salts, std::span<const Key> keys, Ref* out, const ConstStr& error_name,
             const ConstStr& range_message) noexcept {
    if (str_keys_only(salts)) {
        // No lookup can run Python code: each presence test and read is one lookup.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            PyObject* v = PyDict_GetItemWithError(salts, keys[i].name);
            if (!v) {
                if (PyErr_Occurred()) return false;
                return raise_error(error_name, keys[i].missing) != nullptr;
            }
            out[i] = Ref::borrow(v);
        }
    } else {
        for (const Key& key : keys) {
            const int present = PyDict_Contains(salts, key.name);
            if (present < 0) return false;
            if (!present) return raise_error(error_name, key.missing) != nullptr;
        }
        for (std::size_t i = 0; i < keys.size(); ++i) {
            out[i] = item(salts, keys[i].name);
            if (!out[i]) return false;
        }
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const int ok = in_digit_range(out[i].get());
        if (ok < 0) return false;
        if (!ok) return raise_error(error_name, range_message) != nullptr;
    }
    return true;
}

int degraded(PyObject* cpu_serial, PyObject* disk_id, PyObject* salts,
             std::span<PyObject* const> keys, PyObject** cpu, PyObject** disk, Ref* out) noexcept {
    int marked = PyUnicode_Contains(cpu_serial, t_fail_marker);
    if (marked == 0) marked = PyUnicode_Contains(disk_id, t_fail_marker);
    if (marked <= 0) return marked;
    *cpu = PyUnicode_GET_LENGTH(cpu_serial) ? cpu_serial : t_cpu_fallback.get();
    *disk = PyUnicode_GET_LENGTH(disk_id) ? disk_id : t_disk_fallback.get();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out[i] = item_or_one(salts, keys[i]);
        if (!out[i]) return -1;
    }
    return 1;
}

PyObject* false_unless_interrupted() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_FALSE;
}

PyObject* verify(PyObject* given, Ref generated, bool first_item) noexcept {
    if (generated && first_item) {
        PyObject* g = generated.get();
        if (PyTuple_CheckExact(g) && PyTuple_GET_SIZE(g) > 0) {
            generated = Ref::borrow(PyTuple_GET_ITEM(g, 0));
        } else {
            generated = Ref(PyObject_GetItem(g, k_zero));  // `generated[0]`, as any object answers it
        }
    }
    PyObject* result = generated ? equal(given, generated.get()) : nullptr;
    return result ? result : false_unless_interrupted();
}

}  // namespace salts
}  // namespace qen

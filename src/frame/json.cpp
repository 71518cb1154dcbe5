// JSON text without the json module: json.dumps of an object of texts and ints, and json.loads
// of a flat object.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>

#include "json.hpp"

namespace qen::json {
namespace {

// ----- writing --------------------------------------------------------------------------------------

// Characters json escapes in a string: the quotation mark, the backslash and the controls below
// U+0020.  Five of the controls have two-character escapes; the others take six (\u00XX).
constexpr Py_ssize_t escape_extra(Py_UCS4 c) noexcept {
    if (c >= 0x20) return (c == '"' || c == '\\') ? 1 : 0;
    switch (c) {
        case '\b': case '\f': case '\n': case '\r': case '\t': return 1;
        default: return 5;
    }
}

// How many characters json escapes.  Written without branches so that the compiler can
// vectorise it: most texts have none, and are then copied as they are.
template <typename In>
Py_ssize_t escaped_count(const In* p, Py_ssize_t n) noexcept {
    Py_ssize_t count = 0;
    // Each comparison yields 0 or 1, and OR-ing them counts a character at most once. The `< 0x20`
    // test covers every control because each In is an unsigned code-unit type.
    for (Py_ssize_t i = 0; i < n; ++i) count += (p[i] < 0x20) | (p[i] == '"') | (p[i] == '\\');
    return count;
}

template <typename In>
Py_ssize_t escaped_extra(const In* p, Py_ssize_t n) noexcept {
    // The cheap branchless pass runs first, so the per-character switch only runs for texts that
    // hold at least one escapable character.
    if (escaped_count(p, n) == 0) return 0;
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = p[i];
        if (c < 0x20 || c == '"' || c == '\\') extra += escape_extra(c);
    }
    return extra;
}

// Dispatches on the storage width of the str so that each kind is scanned as its own code-unit
// type.
Py_ssize_t escaped_extra(PyObject* s) noexcept {
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: return escaped_extra(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND: return escaped_extra(static_cast<const Py_UCS2*>(data), n);
        default: return escaped_extra(static_cast<const Py_UCS4*>(data), n);
    }
}

template <typename Out>
Out* put_ascii(Out* out, const char* s, std::size_t n) noexcept {
    // The cast through unsigned char keeps a byte from sign-extending when it is widened to a 2-
    // or 4-byte Out.
    for (std::size_t i = 0; i < n; ++i) *out++ = static_cast<Out>(static_cast<unsigned char>(s[i]));
    return out;
}

template <typename Out, typename In>
Out* put_escaped(Out* out, const In* p, Py_ssize_t n) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    // Out is chosen from the largest character over every key and value, so it is never narrower
    // than In, and a plain widening copy is enough.
    if (escaped_count(p, n) == 0) {  // the common text: copied, widened where the kinds differ
        if constexpr (sizeof(Out) == sizeof(In)) {
            if (n) std::memcpy(out, p, static_cast<std::size_t>(n) * sizeof(In));
            return out + n;
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) out[i] = static_cast<Out>(p[i]);
            return out + n;
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = p[i];
        if (c >= 0x20 && c != '"' && c != '\\') {
            *out++ = static_cast<Out>(c);
            continue;
        }
        *out++ = '\\';
        switch (c) {
            case '"': *out++ = '"'; break;
            case '\\': *out++ = '\\'; break;
            case '\b': *out++ = 'b'; break;
            case '\f': *out++ = 'f'; break;
            case '\n': *out++ = 'n'; break;
            case '\r': *out++ = 'r'; break;
            case '\t': *out++ = 't'; break;
            default:
                out = put_ascii(out, "u00", 3);
                *out++ = hex[c >> 4];
                *out++ = hex[c & 0xF];
        }
    }
    return out;
}

template <typename Out>
Out* put_string(Out* out, PyObject* s) noexcept {
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    *out++ = '"';
    switch (PyUnicode_KIND(s)) {
        case PyUnicode_1BYTE_KIND: out = put_escaped(out, static_cast<const Py_UCS1*>(data), n); break;
        case PyUnicode_2BYTE_KIND: out = put_escaped(out, static_cast<const Py_UCS2*>(data), n); break;
        default: out = put_escaped(out, static_cast<const Py_UCS4*>(data), n); break;
    }
    *out++ = '"';
    return out;
}

// The decimal texts of a call's int values: a few in place, more in one allocation.
class Decimals {
public:
    // Holds up to four Decimals inline and uses one PyMem block for more. operator[] must only be
    // used with indexes below the count given to reserve.
    Decimals() noexcept = default;
    Decimals(const Decimals&) = delete;
    Decimals& operator=(const Decimals&) = delete;
    ~Decimals() {
        // Only the heap Decimals need explicit destruction, because they were built with placement
        // new; local_ is destroyed by the compiler.
        if (!heap_) return;
        for (std::size_t i = 0; i < n_heap_; ++i) heap_[i].~Decimal();
        PyMem_Free(heap_);
    }

    bool reserve(std::size_t n) noexcept {
        // Up to four values fit in local_ and need no allocation.
        if (n <= std::size(local_)) return true;
        // Refuses any count whose byte size would exceed PY_SSIZE_T_MAX before it is multiplied.
        if (n > PY_SSIZE_T_MAX / sizeof(Decimal)) {
            PyErr_NoMemory();
            return false;
        }
        heap_ = static_cast<Decimal*>(PyMem_Malloc(n * sizeof(Decimal)));
        if (!heap_) {
            PyErr_NoMemory();
            return false;
        }
        // n_heap_ counts the constructed elements, so the destructor destroys exactly those.
        for (; n_heap_ < n; ++n_heap_) new (heap_ + n_heap_) Decimal();
        return true;
    }
    // Once a heap block exists, every index refers to it and local_ goes unused.
    Decimal& operator[](std::size_t i) noexcept { return heap_ ? heap_[i] : local_[i]; }

private:
    Decimal local_[4];
    Decimal* heap_ = nullptr;
    std::size_t n_heap_ = 0;
};

template <typename Out>
void put_object(Out* out, std::span<const Member> members, Decimals& decimals) noexcept {
    *out++ = '{';
    // Non-str values take consecutive Decimals in member order, the same order in which
    // dumps_object filled them, so the i-th int met here uses decimals[i].
    std::size_t ints = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The separators ", " and ": " are json.dumps's defaults, and the byte count in
        // dumps_object assumes exactly these.
        if (i) out = put_ascii(out, ", ", 2);
        out = put_string(out, members[i].key);
        out = put_ascii(out, ": ", 2);
        PyObject* value = members[i].value;
        if (PyUnicode_CheckExact(value)) {
            out = put_string(out, value);
        } else {
            const Decimal& d = decimals[ints++];
            out = put_ascii(out, d.data(), static_cast<std::size_t>(d.size()));
        }
    }
    *out = '}';
}

// The length of a text as json writes it: the quotes, the characters and their escapes.
Py_ssize_t string_size(PyObject* s) noexcept {
    // For example, a"b measures 2 + 3 + 1 = 6, which matches its written form "a\"b".
    return 2 + PyUnicode_GET_LENGTH(s) + escaped_extra(s);
}

}  // namespace

PyObject* dumps_object(std::span<const Member> members) noexcept {
    // The number of non-str values decides whether the Decimals fit inline before any of them is
    // initialised.
    std::size_t n_ints = 0;
    for (const Member& m : members) n_ints += PyUnicode_CheckExact(m.value) ? 0 : 1;
    Decimals decimals;
    if (!decimals.reserve(n_ints)) return nullptr;
    // A text is written in at most six times its length plus two, which for any text held in
    // memory is far below PY_SSIZE_T_MAX / 2, so one test per term keeps the sum exact.
    constexpr Py_ssize_t limit = PY_SSIZE_T_MAX / 2;
    // dumps_object measures the exact length and widest character first, then allocates the str
    // once and fills it in place. The maxchar floor of 127 keeps the result an ASCII str when
    // every character is ASCII.
    Py_ssize_t size = 2;  // the braces
    Py_UCS4 maxchar = 127;
    std::size_t ints = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        PyObject* key = members[i].key;
        PyObject* value = members[i].value;
        // For example, a second member "a": "b" adds 2 + 3 + 2 + 3 = 10 characters, which is the
        // text `, "a": "b"`.
        Py_ssize_t term = (i ? 2 : 0) + string_size(key) + 2;  // separator, key, ": "
        maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(key));
        if (PyUnicode_CheckExact(value)) {
            term += string_size(value);
            maxchar = std::max(maxchar, PyUnicode_MAX_CHAR_VALUE(value));
        } else {
            Decimal& d = decimals[ints++];  // int.__repr__, with str()'s digit limit
            // The decimal text is built once here and reused by put_object, so the length measured
            // is the length written.
            if (!d.init(value)) return nullptr;
            term += d.size();
        }
        // This compares against the remaining headroom rather than adding first, so the running
        // sum never overflows.
        if (term > limit - size) return PyErr_NoMemory();
        size += term;
    }
    // The kind of the new str follows from maxchar, and put_object writes exactly `size`
    // characters into it.
    PyObject* text = PyUnicode_New(size, maxchar);
    if (!text) return nullptr;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: put_object(PyUnicode_1BYTE_DATA(text), members, decimals); break;
        case PyUnicode_2BYTE_KIND: put_object(PyUnicode_2BYTE_DATA(text), members, decimals); break;
        default: put_object(PyUnicode_4BYTE_DATA(text), members, decimals); break;
    }
    return text;
}

// ----- reading --------------------------------------------------------------------------------------

namespace {

// The reader of loads_flat_object: one object whose values are strings, numbers, true, false or
// null.  It produces exactly what json.loads does for such a text and gives up (null, no
// exception) on anything else, valid or not.
class FlatObjectReader {
public:
    // Keeps the text's kind, data pointer and length, so the text must stay alive for as long as
    // the reader is used.
    explicit FlatObjectReader(PyObject* text) noexcept
        : kind_(PyUnicode_KIND(text)), data_(PyUnicode_DATA(text)), n_(PyUnicode_GET_LENGTH(text)),
          text_(text) {}

    // The object, or null: with an exception set when creating objects failed, without one when
    // the text is not of the simple form.
    PyObject* read() noexcept {
        skip_space();
        if (!eat('{')) return nullptr;
        Ref object(PyDict_New());
        if (!object) return nullptr;
        skip_space();
        // "{}" yields an empty dict. After a comma a key must follow, so a trailing comma makes
        // the reader give up.
        if (!eat('}')) {
            for (;;) {
                Ref key = string();
                if (!key) return nullptr;
                skip_space();
                if (!eat(':')) return nullptr;
                skip_space();
                Ref value = this->value();
                // A repeated key overwrites the earlier value, so the last one wins, as with
                // json.loads.
                if (!value || PyDict_SetItem(object.get(), key.get(), value.get()) < 0) return nullptr;
                skip_space();
                if (eat('}')) break;
                if (!eat(',')) return nullptr;
                skip_space();
            }
        }
        skip_space();
        // Anything after the closing brace other than JSON whitespace means the text is not of the
        // simple form.
        return at_ == n_ ? object.release() : nullptr;
    }

private:
    // Past the end, peek returns 0xFFFFFFFF, which matches no character, so every eat and
    // comparison fails there.
    Py_UCS4 peek() const noexcept { return at_ < n_ ? PyUnicode_READ(kind_, data_, at_) : 0xFFFFFFFF; }
    bool eat(Py_UCS4 c) noexcept {
        if (peek() != c) return false;
        ++at_;
        return true;
    }
    void skip_space() noexcept {
        for (Py_UCS4 c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++at_;
    }
    static int hex_value(Py_UCS4 c) noexcept {
        if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
        // OR-ing with 0x20 folds 'A' to 'F' onto 'a' to 'f'. No other character lands in that
        // range.
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return static_cast<int>((c | 0x20) - 'a' + 10);
        return -1;
    }
    // Four hex digits at `from`, or -1.
    long hex4(Py_ssize_t from) const noexcept {
        // This only checks against the text's length. unescape also checks the string's own end.
        if (from + 4 > n_) return -1;
        long v = 0;
        for (Py_ssize_t i = from; i < from + 4; ++i) {
            const int d = hex_value(PyUnicode_READ(kind_, data_, i));
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    Ref string() noexcept {
        // This first pass only finds the closing quote and notes whether any escape appears.
        // Decoding is left to unescape.
        if (!eat('"')) return Ref();
        const Py_ssize_t start = at_;
        bool escaped = false;
        for (;; ++at_) {
            const Py_UCS4 c = peek();
            if (c == 0xFFFFFFFF || c < 0x20) return Ref();  // unterminated, or a raw control
            if (c == '"') break;
            if (c == '\\') {
                escaped = true;
                // Skipping the character after a backslash keeps \" from ending the string. A
                // backslash in the last position leads to peek returning 0xFFFFFFFF, and the
                // reader gives up.
                ++at_;  // the escaped character is checked when decoding
            }
        }
        const Py_ssize_t end = at_++;
        if (!escaped) return Ref(PyUnicode_Substring(text_, start, end));
        return unescape(start, end);
    }

    Ref unescape(Py_ssize_t start, Py_ssize_t end) noexcept {
        // Every escape is longer than the character it stands for, so the output never exceeds end
        // - start characters. Longer strings use a bytes object as scratch, owned by `hold`.
        Py_UCS4 small[256];
        Py_UCS4* out = small;
        PyObject* big = nullptr;
        if (end - start > 256) {
            big = PyBytes_FromStringAndSize(nullptr, (end - start) * static_cast<Py_ssize_t>(sizeof(Py_UCS4)));
            if (!big) return Ref();
            out = reinterpret_cast<Py_UCS4*>(PyBytes_AS_STRING(big));
        }
        Ref hold(big);
        Py_ssize_t m = 0;
        for (Py_ssize_t i = start; i < end; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind_, data_, i);
            if (c != '\\') {
                out[m++] = c;
                continue;
            }
            // string() skipped this character, so it lies before `end`.
            c = PyUnicode_READ(kind_, data_, ++i);
            switch (c) {
                case '"': case '\\': case '/': break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'u': {
                    const long v = hex4(i + 1);
                    // The four hex digits must lie inside the string, not run past its closing
                    // quote.
                    if (v < 0 || i + 5 > end) return Ref();
                    c = static_cast<Py_UCS4>(v);
                    i += 4;
                    // A high surrogate followed by an escaped low one makes one character.
                    if (c >= 0xD800 && c <= 0xDBFF && i + 6 < end &&
                        PyUnicode_READ(kind_, data_, i + 1) == '\\' &&
                        PyUnicode_READ(kind_, data_, i + 2) == 'u') {
                        const long low = hex4(i + 3);
                        if (low < 0) return Ref();
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<Py_UCS4>(low) - 0xDC00);
                            i += 6;
                        }
                    }
                    break;
                }
                // An unknown escape is left for json.loads to decide.
                default: return Ref();
            }
            out[m++] = c;
        }
        // The UCS4 buffer is handed over with its kind, and the resulting str takes the smallest
        // kind that holds its characters.
        return Ref(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out, m));
    }

    Ref value() noexcept {
        const Py_UCS4 c = peek();
        if (c == '"') return string();
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        static constexpr const char* words[] = {"true", "false", "null"};
        PyObject* objects[] = {Py_True, Py_False, Py_None};
        for (int w = 0; w < 3; ++w) {
            const Py_ssize_t len = static_cast<Py_ssize_t>(std::strlen(words[w]));
            // A word is matched as a prefix. Text such as "nullx" then fails at the next separator
            // check in read.
            if (at_ + len > n_) continue;
            bool same = true;
            for (Py_ssize_t i = 0; same && i < len; ++i) {
                same = PyUnicode_READ(kind_, data_, at_ + i) == static_cast<Py_UCS4>(words[w][i]);
            }
            if (same) {
                at_ += len;
                return Ref::borrow(objects[w]);
            }
        }
        return Ref();
    }

    static bool is_digit(Py_UCS4 c) noexcept { return c >= '0' && c <= '9'; }
    bool digit() const noexcept { return is_digit(peek()); }

    // -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?, as an int or a float.
    Ref number() noexcept {
        char buf[64];
        const Py_ssize_t start = at_;
        eat('-');
        if (!digit()) return Ref();
        // A leading 0 takes no further digits, so "01" stops after the 0 and read gives up at the
        // '1'.
        if (!eat('0')) {
            while (digit()) ++at_;
        }
        bool is_float = false;
        // A '.' without a following digit is not consumed, so the reader gives up at it later.
        if (peek() == '.' && at_ + 1 < n_ && is_digit(PyUnicode_READ(kind_, data_, at_ + 1))) {
            is_float = true;
            ++at_;
            while (digit()) ++at_;
        }
        const Py_ssize_t before_exp = at_;
        if (peek() == 'e' || peek() == 'E') {
            ++at_;
            if (peek() == '+' || peek() == '-') ++at_;
            if (digit()) {
                is_float = true;
                while (digit()) ++at_;
            } else {
                // An 'e' without exponent digits is rewound and left unread, so the reader gives
                // up at it.
                at_ = before_exp;
            }
        }
        const Py_ssize_t len = at_ - start;
        // Ints are limited to 18 characters, sign included, so any accepted int fits a long long.
        // Longer ints and floats of 64 or more characters are left to json.loads.
        if (len >= static_cast<Py_ssize_t>(sizeof buf) || (!is_float && len > 18)) return Ref();
        for (Py_ssize_t i = 0; i < len; ++i) buf[i] = static_cast<char>(PyUnicode_READ(kind_, data_, start + i));
        buf[len] = '\0';
        if (!is_float) return Ref(PyLong_FromString(buf, nullptr, 10));
        char* stop = nullptr;
        const double v = PyOS_string_to_double(buf, &stop, nullptr);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();  // not expected for text of this form; json.loads decides
            return Ref();
        }
        // Anything other than the whole number text being consumed means the reader gives up.
        return stop == buf + len ? Ref(PyFloat_FromDouble(v)) : Ref();
    }

    int kind_;
    const void* data_;
    Py_ssize_t n_;
    PyObject* text_;
    Py_ssize_t at_ = 0;
};

}  // namespace

// A null result with no exception set means only that the text is not of the simple form.
PyObject* loads_flat_object(PyObject* text) noexcept { return FlatObjectReader(text).read(); }

}  // namespace qen::json

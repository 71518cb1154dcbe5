// SHA-256 through libcrypto, shared by every module that digests text: digest_kernel itself,
// and the modules that call its sha256_hash (they take the native path while that function and
// digest_kernel's hashlib are untouched, so the digest cannot differ from the Python-level call).
//
// The digest itself goes through libcrypto's SHA256_Init/Update/Final where the library still
// provides them: for the short texts hashed here, setting up an EVP context per digest costs
// about as much as the hashing.  Builds of libcrypto without those functions use EVP.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#if !defined(OPENSSL_NO_DEPRECATED_3_0)
#define QEN_SHA256_DIRECT 1
#endif

#include <cstdint>
#include <cstring>

#include "internal.hpp"

namespace qen {
namespace sha256 {
namespace {

EVP_MD* g_md = nullptr;

#if QEN_SHA256_DIRECT
// A digest in progress; it lives on the caller's stack, so no state is shared between threads.
class Hasher {
public:
    bool init() noexcept { return SHA256_Init(&ctx_) == 1; }
    bool update(const void* data, std::size_t n) noexcept { return SHA256_Update(&ctx_, data, n) == 1; }
    bool final(unsigned char md[32]) noexcept { return SHA256_Final(md, &ctx_) == 1; }

private:
    SHA256_CTX ctx_;
};
#else
// One reusable EVP context per thread: setting a context up is the dominant cost for short
// inputs.
struct ThreadContext {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~ThreadContext() { EVP_MD_CTX_free(ctx); }
};

class Hasher {
public:
    bool init() noexcept {
        thread_local ThreadContext tc;
        ctx_ = tc.ctx;
        return ctx_ && EVP_DigestInit_ex2(ctx_, g_md, nullptr) == 1;
    }
    bool update(const void* data, std::size_t n) noexcept { return EVP_DigestUpdate(ctx_, data, n) == 1; }
    bool final(unsigned char md[32]) noexcept {
        unsigned int len = 0;
        return EVP_DigestFinal_ex(ctx_, md, &len) == 1 && len == 32;
    }

private:
    EVP_MD_CTX* ctx_ = nullptr;
};
#endif

QEN_COLD void raise_openssl_error() noexcept {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char text[256] = "SHA-256 digest failed";
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    PyErr_SetString(PyExc_ValueError, text);
}

// The two hex digits of every byte value.
struct HexPairs {
    char pair[256][2];
    constexpr HexPairs() noexcept : pair() {
        constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 256; ++i) {
            pair[i][0] = digits[i >> 4];
            pair[i][1] = digits[i & 15];
        }
    }
};
constexpr HexPairs hex_pairs;

void to_hex(const unsigned char md[32], char out[hex_len]) noexcept {
    for (int i = 0; i < 32; ++i) std::memcpy(out + 2 * i, hex_pairs.pair[md[i]], 2);
}

// Code points of one storage kind written as UTF-8.  Surrogates take the ordinary three-byte
// form, which is what the "surrogatepass" error handler produces.
template <class Unit>
std::size_t utf8_encode(const Unit* in, std::size_t n, unsigned char* out) noexcept {
    unsigned char* p = out;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = in[i];
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return static_cast<std::size_t>(p - out);
}

constexpr std::size_t chunk = 2048;  // code points encoded at a time

// Collects short runs of bytes so that many small pieces reach the digest in few updates (each
// update has a fixed cost that dominates for the short texts credentials are made of).  The
// texts digested are often secrets (passwords, keys): what the buffer held is wiped at the end.
class Staging {
public:
    explicit Staging(Hasher& hasher) noexcept : hasher_(hasher) {}
    ~Staging() { OPENSSL_cleanse(buf_, high_); }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    bool put(const void* data, std::size_t n) noexcept {
        if (n > sizeof buf_ / 2) return flush() && hasher_.update(data, n);
        if (used_ + n > sizeof buf_ && !flush()) return false;
        std::memcpy(buf_ + used_, data, n);
        used_ += n;
        if (used_ > high_) high_ = used_;
        return true;
    }

    // `count` copies of `n` bytes.  A short run repeated many times is laid out once as whole
    // copies filling the buffer, and that block is fed as often as it fits: the digest then
    // runs at the speed of long inputs instead of one small copy at a time.
    bool put_repeated(const void* data, std::size_t n, Py_ssize_t count) noexcept {
        const std::size_t per_block = n == 0 ? 0 : sizeof buf_ / n;
        if (n == 0 || n > sizeof buf_ / 8 || count <= 0 ||
            static_cast<std::size_t>(count) <= 2 * per_block) {
            for (Py_ssize_t k = 0; k < count; ++k) {
                if (!put(data, n)) return false;
            }
            return true;
        }
        if (!flush()) return false;
        for (std::size_t i = 0; i < per_block; ++i) std::memcpy(buf_ + i * n, data, n);
        const std::size_t block = per_block * n;
        if (block > high_) high_ = block;
        std::size_t left = static_cast<std::size_t>(count);
        for (; left >= per_block; left -= per_block) {
            if (!hasher_.update(buf_, block)) return false;
        }
        for (; left > 0; --left) {
            if (!put(data, n)) return false;
        }
        return true;
    }

    bool flush() noexcept {
        if (used_ == 0) return true;
        const bool ok = hasher_.update(buf_, used_);
        used_ = 0;
        return ok;
    }

private:
    Hasher& hasher_;
    std::size_t used_ = 0;
    std::size_t high_ = 0;  // the most bytes the buffer has held
    unsigned char buf_[4096];
};

// Feeds `count` copies of the code points of one storage kind.  A short text is encoded once
// and its bytes fed repeatedly; a long one is encoded chunk by chunk for every copy, so no copy
// of the whole text is ever made.
template <class Unit>
bool update_units(Staging& out, const Unit* units, std::size_t n, Py_ssize_t count) noexcept {
    unsigned char buf[chunk * 4];
    std::size_t high = 0;  // the most bytes `buf` has held, wiped before returning
    bool ok = true;
    if (n <= chunk) {
        high = utf8_encode(units, n, buf);
        ok = out.put_repeated(buf, high, count);
    } else {
        for (Py_ssize_t k = 0; ok && k < count; ++k) {
            for (std::size_t at = 0; ok && at < n; at += chunk) {
                const std::size_t take = n - at < chunk ? n - at : chunk;
                const std::size_t len = utf8_encode(units + at, take, buf);
                if (len > high) high = len;
                ok = out.put(buf, len);
            }
        }
    }
    OPENSSL_cleanse(buf, high);
    return ok;
}

bool update_text(Staging& out, PyObject* text, Py_ssize_t count) noexcept {
    const void* data = PyUnicode_DATA(text);
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (n == 0) return true;  // however often it is repeated
    if (PyUnicode_IS_ASCII(text)) return out.put_repeated(data, n, count);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return update_units(out, static_cast<const Py_UCS1*>(data), n, count);
        case PyUnicode_2BYTE_KIND:
            return update_units(out, static_cast<const Py_UCS2*>(data), n, count);
        default:
            return update_units(out, static_cast<const Py_UCS4*>(data), n, count);
    }
}

// a * b and a + b, the largest size_t where the true value is larger.
std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
    return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
}
std::size_t saturating_add(std::size_t a, std::size_t b) noexcept {
    return a > SIZE_MAX - b ? SIZE_MAX : a + b;
}

// The UTF-8 bytes of a str: exact for ASCII, otherwise the most its storage kind allows (two
// bytes per code point below U+0100, three below U+10000, four beyond).
std::size_t utf8_bound(PyObject* text) noexcept {
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (PyUnicode_IS_ASCII(text)) return n;
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: return saturating_mul(n, 2);
        case PyUnicode_2BYTE_KIND: return saturating_mul(n, 3);
        default: return saturating_mul(n, 4);
    }
}

// `size` is the number of bytes the digest will be fed (or a bound of it): the GIL is released
// by the work to do.
template <class Feed>
bool run(std::size_t size, char out[hex_len], Feed feed) noexcept {
    if (!g_md && !prepare()) return false;
    unsigned char md[32];
    bool ok;
    auto work = [&]() noexcept {
        Hasher hasher;
        return hasher.init() && feed(hasher) && hasher.final(md);
    };
    if (size > release_gil_above) {
        // The buffers belong to immutable objects (str, bytes) that the caller holds.
        Py_BEGIN_ALLOW_THREADS
        ok = work();
        Py_END_ALLOW_THREADS
    } else {
        ok = work();
    }
    if (!ok) {
        raise_openssl_error();
        return false;
    }
    to_hex(md, out);
    return true;
}

}  // namespace

bool prepare() noexcept {
    if (g_md) return true;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) {
        raise_openssl_error();
        return false;
    }
    g_md = md;  // fetched under the GIL, kept for the life of the process
    return true;
}

bool hex_of_bytes(const void* data, std::size_t size, char out[hex_len]) noexcept {
    return run(size, out, [&](Hasher& hasher) noexcept { return hasher.update(data, size); });
}

bool hex_of_pieces(std::span<const Piece> pieces, char out[hex_len]) noexcept {
    // What is fed is every text as often as it is repeated: a short text repeated a billion
    // times is as much work as a long one.
    std::size_t size = 0;
    for (const Piece& p : pieces) {
        if (p.count <= 0) continue;
        size = saturating_add(size, saturating_mul(utf8_bound(p.text), static_cast<std::size_t>(p.count)));
    }
    return run(size, out, [&](Hasher& hasher) noexcept {
        Staging staging(hasher);
        for (const Piece& p : pieces) {
            if (p.count > 0 && !update_text(staging, p.text, p.count)) return false;
        }
        return staging.flush();
    });
}

PyObject* hex_str(const char hex[hex_len]) noexcept {
    PyObject* s = PyUnicode_New(hex_len, 127);
    if (s) std::memcpy(PyUnicode_1BYTE_DATA(s), hex, hex_len);
    return s;
}

}  // namespace sha256

// ----- sha256_hash as seen from another module -------------------------------------------------

Name Sha256Hash::n_sha256_hash{"sha256_hash"};
Name Sha256Hash::n_hashlib{"hashlib"};
Name Sha256Hash::n_sha256{"sha256"};

// Pins digest_kernel's hashlib and hashlib's sha256 as they are now; `function` receives the
// kernel's sha256_hash unless the caller has bound it already.
bool Sha256Hash::pin_kernel(ModuleBuilder& m, bool take_function) noexcept {
    if (!sha256::prepare()) return false;
    Ref fromlist(PyTuple_Pack(1, n_sha256_hash.get()));
    Ref kernel(fromlist ? PyImport_ImportModuleLevel("digest_kernel", PyModule_GetDict(m.module()),
                                                     nullptr, fromlist.get(), 1)
                        : nullptr);
    if (!kernel || !PyModule_Check(kernel.get())) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "digest_kernel is not a module");
        return false;
    }
    if (take_function) {
        Ref function(PyObject_GetAttr(kernel.get(), n_sha256_hash));
        if (!function) return false;
        function_.set(std::move(function));
    }
    Ref hashlib(PyObject_GetAttr(kernel.get(), n_hashlib));
    Ref sha256(hashlib ? PyObject_GetAttr(hashlib.get(), n_sha256) : nullptr);
    if (!sha256) return false;
    if (!kernel_.take(kernel.get()) || !hashlib_.take(hashlib.get())) return false;
    constructor_.set(std::move(sha256));
    return true;
}

bool Sha256Hash::bind(ModuleBuilder& m) noexcept {
    return sha256::prepare() && m.from_import(".digest_kernel", "sha256_hash", &function_) &&
           pin_kernel(m, false);
}

bool Sha256Hash::pin(ModuleBuilder& m) noexcept { return pin_kernel(m, true); }

bool Sha256Hash::native() const noexcept { return native_.holds(); }

bool Sha256Hash::native(PyObject* fn) const noexcept {
    if (fn == nullptr || fn != function_.get()) {
        stamps::declined();  // another function stands where the import found sha256_hash
        return false;
    }
    return kernel_native_.holds();
}

// 1: the digest is in `out`; 2: the text is empty; 0: the text is beyond sha256::stream_limit
// (or could not exist at all, or the native digest failed), so the real call has to report
// what happens: it builds the text, and fails where building it fails.
int Sha256Hash::digest(std::span<const sha256::Piece> pieces, char out[sha256::hex_len]) noexcept {
    std::size_t size = 0;
    for (const sha256::Piece& p : pieces) {
        if (p.count <= 0) continue;
        const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(p.text));
        const std::size_t limit = static_cast<std::size_t>(PY_SSIZE_T_MAX) - size;
        if (n != 0 && static_cast<std::size_t>(p.count) > limit / n) return 0;
        size += n * static_cast<std::size_t>(p.count);
    }
    if (size == 0) return 2;
    if (size > sha256::stream_limit) return 0;
    if (sha256::hex_of_pieces(pieces, out)) return 1;
    // A failure of the native digest is reported by the real call, so that its error is the
    // one sha256_hash itself raises.
    PyErr_Clear();
    return 0;
}

bool Sha256Hash::native_hex(std::span<const sha256::Piece> pieces, char out[sha256::hex_len],
                            PyObject* fn) const noexcept {
    if (!(fn ? native(fn) : native())) return false;
    return digest(pieces, out) == 1;
}

namespace {

// t0 * c0 + t1 * c1 + ... as one str.
Ref join_pieces(std::span<const sha256::Piece> pieces) noexcept {
    if (pieces.size() == 1 && pieces[0].count == 1) return Ref::borrow(pieces[0].text);
    Ref parts(PyList_New(0));
    if (!parts) return Ref();
    for (const sha256::Piece& p : pieces) {
        Ref repeated(PySequence_Repeat(p.text, p.count));
        if (!repeated || PyList_Append(parts.get(), repeated.get()) < 0) return Ref();
    }
    Ref empty(PyUnicode_New(0, 0));
    return empty ? Ref(PyUnicode_Join(empty.get(), parts.get())) : Ref();
}

}  // namespace

Ref Sha256Hash::operator()(std::span<const sha256::Piece> pieces) const noexcept {
    if (native()) {
        char hex[sha256::hex_len];
        switch (digest(pieces, hex)) {
            case 1: return Ref(sha256::hex_str(hex));
            case 2: return Ref(PyUnicode_New(0, 0));  // sha256_hash("") is ""
            default: break;
        }
    }
    Ref text = join_pieces(pieces);
    if (!text) return Ref();
    Ref fn = global(n_sha256_hash);
    return fn ? Ref(PyObject_CallOneArg(fn.get(), text.get())) : Ref();
}

Ref Sha256Hash::call(PyObject* fn, std::span<const sha256::Piece> pieces) const noexcept {
    if (native(fn)) {
        char hex[sha256::hex_len];
        switch (digest(pieces, hex)) {
            case 1: return Ref(sha256::hex_str(hex));
            case 2: return Ref(PyUnicode_New(0, 0));
            default: break;
        }
    }
    Ref text = join_pieces(pieces);
    return text ? Ref(PyObject_CallOneArg(fn, text.get())) : Ref();
}

Ref Sha256Hash::call(PyObject* fn, PyObject* text) const noexcept {
    if (PyUnicode_CheckExact(text)) {
        const sha256::Piece one{text, 1};
        return call(fn, std::span<const sha256::Piece>(&one, 1));
    }
    return Ref(PyObject_CallOneArg(fn, text));
}

}  // namespace qen

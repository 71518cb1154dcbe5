// lane_cipher: AES-256-CBC under a 64-hex-digit key (key N, the digest of the plaintext itself,
// or a random key 4), with PKCS#7 padding, a fixed IV and standard Base64 text as ciphertext.
//
// The cipher work belongs to the `cryptography` package, reached through the module's globals
// at call time (`Cipher`, `algorithms`, `modes`, `padding`, `default_backend`, `base64`).  While
// those globals, the attributes used on them and the package classes involved are exactly what
// was bound at import, a call the package is certain to answer without error (a key of 64 hex
// digits, canonical Base64, valid padding and UTF-8) is answered natively through libcrypto
// with the same bytes.  Anything else - and any failure of the native work - is redone
// through the package, so every error text is the package's own.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "frame.hpp"

namespace {

using qen::Ref;

constexpr const char* module_doc =
    "AES_KYE_N 首次加密模块\n"
    "\n"
    "用途：\n"
    "- 以信息完整哈希密文（明文的SHA-256十六进制摘要）作为 AES_KYE_N，对信息明文做第一层加密\n"
    "- 提供一次性随机密钥 AES_KEY_4 及其加密、解密函数\n"
    "- 密文为 AES-256-CBC 输出的标准Base64文本\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》双层加密章节\n"
    "\n"
    "限制条件：\n"
    "- 密钥为64位十六进制字符串（32字节）\n"
    "- 使用固定初始向量与PKCS7填充（128位分组），密文中不含初始向量\n"
    "- 明文按UTF-8编码，解密结果按UTF-8解码（均允许孤立代理字符）\n";

qen::Name n_Cipher{"Cipher"};
qen::Name n_algorithms{"algorithms"};
qen::Name n_AES{"AES"};
qen::Name n_modes{"modes"};
qen::Name n_CBC{"CBC"};
qen::Name n_padding{"padding"};
qen::Name n_PKCS7{"PKCS7"};
qen::Name n_default_backend{"default_backend"};
qen::Name n_backend{"backend"};
qen::Name n_base64{"base64"};
qen::Name n_b64encode{"b64encode"};
qen::Name n_b64decode{"b64decode"};
qen::Name n_encryptor{"encryptor"};
qen::Name n_decryptor{"decryptor"};
qen::Name n_padder{"padder"};
qen::Name n_unpadder{"unpadder"};
qen::Name n_update{"update"};
qen::Name n_finalize{"finalize"};
qen::Name n_decode{"decode"};
qen::Name n_fromhex{"fromhex"};
qen::Name n_hashlib{"hashlib"};
qen::Name n_sha256{"sha256"};
qen::Name n_hexdigest{"hexdigest"};
qen::Name n_secrets{"secrets"};
qen::Name n_token_hex{"token_hex"};
qen::Name n_LaneCipherError{"LaneCipherError"};
qen::Name n_generate_info_hash_cipher{"generate_info_hash_cipher"};
qen::Name n_encrypt_with_lane_cipher{"encrypt_with_lane_cipher"};
qen::Name n_decrypt_with_lane_cipher{"decrypt_with_lane_cipher"};
qen::Name n_generate_aes_key_4{"generate_aes_key_4"};
qen::Text t_utf8{"utf-8"};
qen::Text t_surrogatepass{"surrogatepass"};
qen::Text t_key_length{"密钥长度必须是64位十六进制字符串"};
qen::Text t_encrypt_prefix{"AES_KYE_N 加密失败: "};
qen::Text t_decrypt_prefix{"AES_KYE_N decrypt failed: "};

constexpr unsigned char iv_bytes[16] = {0x5d, 0x0e, 0x8b, 0x3f, 0x71, 0xa2, 0xc9, 0x4e,
                                        0x06, 0xf3, 0xb7, 0xd8, 0x12, 0x9a, 0xc4, 0xe5};
constexpr Py_ssize_t key_text_len = 64;
constexpr std::size_t block = 16;

qen::Pinned k_iv;              // the IV as bytes
qen::Pinned k_128;             // PKCS7(128)
qen::Pinned k_32;              // token_hex(32)
qen::Pinned k_backend_kwnames; // ("backend",)

// ----- what the module bound at import --------------------------------------------------------

// What the package path reads: the module's globals, attributes of cryptography's modules (which
// may be module subclasses), and the classes themselves.
struct Bound {
    qen::PinnedModule algorithms, modes, padding, base64, hashlib;
    qen::Pinned default_backend, b64encode, b64decode, sha256;
    qen::PinnedClass Cipher, AES, CBC, PKCS7;
};
Bound bound;

// Everything the package path would touch is what was bound at import, so the package would
// compute exactly what libcrypto computes.
qen::Watch package_native{
    qen::watch::global(n_Cipher, bound.Cipher.pinned()),
    qen::watch::global(n_algorithms, bound.algorithms.pinned()),
    qen::watch::global(n_modes, bound.modes.pinned()),
    qen::watch::global(n_padding, bound.padding.pinned()),
    qen::watch::global(n_default_backend, bound.default_backend),
    qen::watch::global(n_base64, bound.base64.pinned()),
    qen::watch::attr(bound.algorithms, n_AES, bound.AES.pinned()),
    qen::watch::attr(bound.modes, n_CBC, bound.CBC.pinned()),
    qen::watch::attr(bound.padding, n_PKCS7, bound.PKCS7.pinned()),
    qen::watch::klass(bound.Cipher),
    qen::watch::klass(bound.AES),
    qen::watch::klass(bound.CBC),
    qen::watch::klass(bound.PKCS7),
};
// ... and the Base64 function each direction calls.
qen::Watch encode_native{qen::watch::attr(bound.base64, n_b64encode, bound.b64encode)};
qen::Watch decode_native{qen::watch::attr(bound.base64, n_b64decode, bound.b64decode)};

// generate_info_hash_cipher's `hashlib.sha256` is the one bound at import.
qen::Watch hashlib_native{qen::watch::attr(bound.hashlib, n_sha256, bound.sha256)};

// The class `owner.name`, read through the owner as the package path reads it.
bool bind_class(const qen::PinnedModule& owner, PyObject* name, qen::PinnedClass& out) noexcept {
    Ref cls(PyObject_GetAttr(owner, name));
    return cls && out.take(std::move(cls));
}

// ----- native AES-256-CBC ---------------------------------------------------------------------

// Scratch memory for plaintext and ciphertext: on the stack for short texts, from the heap
// otherwise.  Whatever it held is wiped before it is given up.
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (data_) OPENSSL_cleanse(data_, size_);
        PyMem_Free(heap_);
    }

    bool init(std::size_t n) noexcept {
        if (n <= sizeof local_) {
            data_ = local_;
        } else {
            heap_ = static_cast<unsigned char*>(PyMem_Malloc(n));
            data_ = heap_;
            if (!data_) return false;  // no exception set: the package path reports it
        }
        size_ = n;
        return true;
    }
    unsigned char* get() const noexcept { return data_; }

private:
    unsigned char local_[512];
    unsigned char* heap_ = nullptr;
    unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

// The key bytes of one call, wiped when the call is over.
class KeyBytes {
public:
    KeyBytes() noexcept = default;
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes() { OPENSSL_cleanse(bytes_, sizeof bytes_); }
    unsigned char* get() noexcept { return bytes_; }

private:
    unsigned char bytes_[32];
};

EVP_CIPHER* g_aes = nullptr;  // AES-256-CBC, fetched once

// One context per thread and direction, kept to save allocating one per call.  Each use sets
// the cipher, key and IV, and is followed by a reset, so no key schedule stays behind.
struct ThreadContexts {
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    ~ThreadContexts() {
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
};

ThreadContexts* contexts() noexcept {
    thread_local ThreadContexts tc;
    return tc.enc && tc.dec ? &tc : nullptr;
}

// Resets a context (wiping its key schedule) when the scope ends, whatever the outcome.
class ResetAfter {
public:
    explicit ResetAfter(EVP_CIPHER_CTX* ctx) noexcept : ctx_(ctx) {}
    ResetAfter(const ResetAfter&) = delete;
    ResetAfter& operator=(const ResetAfter&) = delete;
    ~ResetAfter() { EVP_CIPHER_CTX_reset(ctx_); }

private:
    EVP_CIPHER_CTX* ctx_;
};

// libcrypto takes int lengths: long inputs go through in pieces (whole blocks).
constexpr std::size_t piece = std::size_t{1} << 30;

// PKCS#7-padded AES-256-CBC of `n` bytes into `out` (room for n rounded up to the next whole
// block); the output length is that rounded size.
bool cbc_encrypt(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* in,
                 std::size_t n, unsigned char* out) noexcept {
    const ResetAfter reset(ctx);
    if (EVP_EncryptInit_ex2(ctx, g_aes, key, iv_bytes, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 1) != 1) {
        return false;
    }
    std::size_t done = 0;
    for (std::size_t at = 0; at < n; at += piece) {
        const std::size_t take = n - at < piece ? n - at : piece;
        int len = 0;
        if (EVP_EncryptUpdate(ctx, out + done, &len, in + at, static_cast<int>(take)) != 1) {
            return false;
        }
        done += static_cast<std::size_t>(len);
    }
    int len = 0;
    if (EVP_EncryptFinal_ex(ctx, out + done, &len) != 1) return false;
    return done + static_cast<std::size_t>(len) == (n / block + 1) * block;
}

// AES-256-CBC decryption of whole blocks in place, padding left in; n is a multiple of 16.
bool cbc_decrypt(EVP_CIPHER_CTX* ctx, const unsigned char* key, unsigned char* data,
                 std::size_t n) noexcept {
    const ResetAfter reset(ctx);
    if (EVP_DecryptInit_ex2(ctx, g_aes, key, iv_bytes, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        return false;
    }
    std::size_t done = 0;
    for (std::size_t at = 0; at < n; at += piece) {
        const std::size_t take = n - at < piece ? n - at : piece;
        int len = 0;
        if (EVP_DecryptUpdate(ctx, data + done, &len, data + at, static_cast<int>(take)) != 1) {
            return false;
        }
        done += static_cast<std::size_t>(len);
    }
    int len = 0;
    return EVP_DecryptFinal_ex(ctx, data + done, &len) == 1 && done + len == n;
}

// The length of the PKCS#7 padding at the end of n bytes (n a positive multiple of 16), or 0
// when the padding is not valid.
std::size_t pkcs7_length(const unsigned char* data, std::size_t n) noexcept {
    const unsigned pad = data[n - 1];
    if (pad == 0 || pad > block) return 0;
    unsigned diff = 0;
    for (std::size_t i = n - pad; i < n; ++i) diff |= data[i] ^ pad;
    return diff == 0 ? pad : 0;
}

// ----- hex and Base64 ------------------------------------------------------------------------

int hex_value(Py_UCS1 c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A key text of exactly 64 hex digits (either case, nothing else) as 32 bytes.  Any other text
// is left to bytes.fromhex, which decides what it means.
bool plain_hex_key(PyObject* text, unsigned char key[32]) noexcept {
    if (PyUnicode_GET_LENGTH(text) != key_text_len || !PyUnicode_IS_ASCII(text)) return false;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(text);
    for (int i = 0; i < 32; ++i) {
        const int hi = hex_value(s[2 * i]);
        const int lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

constexpr char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with '=' padding and no line breaks; out has room for 4 * ceil(n / 3).
void b64_encode(const unsigned char* in, std::size_t n, Py_UCS1* out) noexcept {
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        *out++ = b64_alphabet[v >> 18];
        *out++ = b64_alphabet[(v >> 12) & 63];
        *out++ = b64_alphabet[(v >> 6) & 63];
        *out++ = b64_alphabet[v & 63];
    }
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16;
        *out++ = b64_alphabet[v >> 18];
        *out++ = b64_alphabet[(v >> 12) & 63];
        *out++ = '=';
        *out++ = '=';
    } else if (n - i == 2) {
        const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8;
        *out++ = b64_alphabet[v >> 18];
        *out++ = b64_alphabet[(v >> 12) & 63];
        *out++ = b64_alphabet[(v >> 6) & 63];
        *out++ = '=';
    }
}

struct B64Table {
    signed char v[256];
    constexpr B64Table() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -1;
        for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(b64_alphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr B64Table b64_table{};

// The decoded size of canonical Base64 text - groups of four alphabet characters, the last
// one ending in at most two '=' - or -1 for any other text (spaces, line breaks, missing or
// stray padding), which the package path decodes leniently or refuses.
Py_ssize_t b64_canonical_size(const Py_UCS1* s, Py_ssize_t n) noexcept {
    if (n == 0 || n % 4 != 0) return -1;
    Py_ssize_t pads = 0;
    if (s[n - 1] == '=') pads = s[n - 2] == '=' ? 2 : 1;
    for (Py_ssize_t i = 0; i < n - pads; ++i) {
        if (b64_table.v[s[i]] < 0) return -1;
    }
    return n / 4 * 3 - pads;
}

// Decodes text already found canonical; leftover bits of a padded group are dropped, as the
// lenient decoder drops them.
void b64_decode(const Py_UCS1* s, Py_ssize_t n, unsigned char* out) noexcept {
    const Py_ssize_t full = s[n - 1] == '=' ? n - 4 : n;
    Py_ssize_t i = 0;
    for (; i < full; i += 4) {
        const std::uint32_t v = std::uint32_t(b64_table.v[s[i]]) << 18 |
                                std::uint32_t(b64_table.v[s[i + 1]]) << 12 |
                                std::uint32_t(b64_table.v[s[i + 2]]) << 6 |
                                std::uint32_t(b64_table.v[s[i + 3]]);
        *out++ = static_cast<unsigned char>(v >> 16);
        *out++ = static_cast<unsigned char>(v >> 8);
        *out++ = static_cast<unsigned char>(v);
    }
    if (i < n) {
        const std::uint32_t v = std::uint32_t(b64_table.v[s[i]]) << 18 |
                                std::uint32_t(b64_table.v[s[i + 1]]) << 12;
        *out++ = static_cast<unsigned char>(v >> 16);
        if (s[i + 2] != '=') {
            *out++ = static_cast<unsigned char>((v | std::uint32_t(b64_table.v[s[i + 2]]) << 6) >> 8);
        }
    }
}

template <class Work>
bool run_released_if(bool large, Work work) noexcept {
    if (!large) return work();
    bool ok;
    Py_BEGIN_ALLOW_THREADS
    ok = work();
    Py_END_ALLOW_THREADS
    return ok;
}

// The Base64 ciphertext of `plaintext` under `key`, or null (no exception set) when the
// package path has to answer instead.
PyObject* native_encrypt(PyObject* plaintext, const unsigned char key[32]) noexcept {
    ThreadContexts* tc = contexts();
    if (!tc) return nullptr;
    const unsigned char* data;
    std::size_t n;
    Ref encoded;
    if (PyUnicode_IS_ASCII(plaintext)) {
        data = PyUnicode_1BYTE_DATA(plaintext);
        n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(plaintext));
    } else {
        // CPython's own encoder writes lone surrogates as their three bytes here.
        encoded = Ref(PyUnicode_AsEncodedString(plaintext, "utf-8", "surrogatepass"));
        if (!encoded) {
            PyErr_Clear();
            return nullptr;
        }
        data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(encoded.get()));
        n = static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get()));
    }
    // The encoded copy of the plaintext is ours alone: wiped before it is freed.
    struct Wipe {
        const Ref& bytes;
        ~Wipe() {
            PyObject* b = bytes.get();
            if (b && Py_REFCNT(b) == 1) {
                OPENSSL_cleanse(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
            }
        }
    } wipe{encoded};
    const std::size_t padded = (n / block + 1) * block;
    const std::size_t text_len = (padded + 2) / 3 * 4;
    if (text_len > static_cast<std::size_t>(PY_SSIZE_T_MAX) / 2) return nullptr;
    Buffer out;
    if (!out.init(padded)) return nullptr;
    Ref text(PyUnicode_New(static_cast<Py_ssize_t>(text_len), 127));
    if (!text) {
        PyErr_Clear();
        return nullptr;
    }
    // `data` belongs to immutable objects held here; `text` is not yet visible to anyone.
    Py_UCS1* chars = PyUnicode_1BYTE_DATA(text.get());
    const bool ok = run_released_if(n > qen::release_gil_above, [&]() noexcept {
        if (!cbc_encrypt(tc->enc, key, data, n, out.get())) return false;
        b64_encode(out.get(), padded, chars);
        return true;
    });
    return ok ? text.release() : nullptr;
}

// The plaintext of canonical Base64 `ciphertext` under `key`, or null (no exception set) when
// the package path has to answer instead.
PyObject* native_decrypt(PyObject* ciphertext, const unsigned char key[32]) noexcept {
    if (!PyUnicode_IS_ASCII(ciphertext)) return nullptr;
    const Py_UCS1* s = PyUnicode_1BYTE_DATA(ciphertext);
    const Py_ssize_t len = PyUnicode_GET_LENGTH(ciphertext);
    const Py_ssize_t size = b64_canonical_size(s, len);
    if (size <= 0 || size % static_cast<Py_ssize_t>(block) != 0) return nullptr;
    ThreadContexts* tc = contexts();
    if (!tc) return nullptr;
    const std::size_t n = static_cast<std::size_t>(size);
    Buffer buf;
    if (!buf.init(n)) return nullptr;
    std::size_t pad = 0;
    const bool ok = run_released_if(n > qen::release_gil_above, [&]() noexcept {
        b64_decode(s, len, buf.get());
        if (!cbc_decrypt(tc->dec, key, buf.get(), n)) return false;
        pad = pkcs7_length(buf.get(), n);
        return pad != 0;
    });
    if (!ok) return nullptr;
    // Lone surrogates come back as they were encrypted; any other invalid UTF-8 is reported by
    // the package path.
    PyObject* r = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(buf.get()),
                                       static_cast<Py_ssize_t>(n - pad), "surrogatepass");
    if (!r) PyErr_Clear();
    return r;
}

// ----- through the package ----------------------------------------------------------------------

// `owner.attr` where `owner` is a module global.
Ref global_attr(PyObject* owner, PyObject* attr) noexcept {
    Ref g = qen::global(owner);
    return g ? Ref(PyObject_GetAttr(g.get(), attr)) : Ref();
}

// bytes.fromhex(key_n)
Ref key_bytes(PyObject* key_n) noexcept {
    return Ref(PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(&PyBytes_Type), n_fromhex, key_n));
}

// Cipher(algorithms.AES(key), modes.CBC(IV), backend=default_backend())
Ref make_cipher(PyObject* key) noexcept {
    Ref cipher_class = qen::global(n_Cipher);
    if (!cipher_class) return Ref();
    Ref aes = global_attr(n_algorithms, n_AES);
    Ref algorithm(aes ? PyObject_CallOneArg(aes.get(), key) : nullptr);
    if (!algorithm) return Ref();
    Ref cbc = global_attr(n_modes, n_CBC);
    Ref mode(cbc ? PyObject_CallOneArg(cbc.get(), k_iv) : nullptr);
    if (!mode) return Ref();
    Ref backend_fn = qen::global(n_default_backend);
    Ref backend(backend_fn ? PyObject_CallNoArgs(backend_fn.get()) : nullptr);
    if (!backend) return Ref();
    PyObject* args[] = {algorithm.get(), mode.get(), backend.get()};
    return Ref(PyObject_Vectorcall(cipher_class.get(), args, 2, k_backend_kwnames));
}

// padding.PKCS7(128).padder()  (or .unpadder())
Ref padding_context(PyObject* method) noexcept {
    Ref pkcs7 = global_attr(n_padding, n_PKCS7);
    Ref scheme(pkcs7 ? PyObject_CallOneArg(pkcs7.get(), k_128) : nullptr);
    return scheme ? Ref(PyObject_CallMethodNoArgs(scheme.get(), method)) : Ref();
}

// context.update(data) + context.finalize()
Ref run_context(PyObject* context, PyObject* data) noexcept {
    Ref head(PyObject_CallMethodOneArg(context, n_update, data));
    Ref tail(head ? PyObject_CallMethodNoArgs(context, n_finalize) : nullptr);
    return tail ? Ref(PyNumber_Add(head.get(), tail.get())) : Ref();
}

// The guarded part of encryption, through the package; errors are raw (not yet wrapped).
PyObject* package_encrypt(PyObject* plaintext, PyObject* key_n) noexcept {
    if (PyUnicode_GET_LENGTH(key_n) != key_text_len) {
        return qen::raise_error(n_LaneCipherError, t_key_length);
    }
    Ref key = key_bytes(key_n);
    Ref padder(key ? padding_context(n_padder) : Ref());
    if (!padder) return nullptr;
    Ref data(PyUnicode_AsEncodedString(plaintext, "utf-8", "surrogatepass"));
    Ref padded(data ? run_context(padder.get(), data.get()) : Ref());
    Ref cipher(padded ? make_cipher(key.get()) : Ref());
    Ref encryptor(cipher ? PyObject_CallMethodNoArgs(cipher.get(), n_encryptor) : nullptr);
    Ref encrypted(encryptor ? run_context(encryptor.get(), padded.get()) : Ref());
    if (!encrypted) return nullptr;
    Ref b64encode = global_attr(n_base64, n_b64encode);
    Ref text(b64encode ? PyObject_CallOneArg(b64encode.get(), encrypted.get()) : nullptr);
    return text ? PyObject_CallMethodOneArg(text.get(), n_decode, t_utf8) : nullptr;
}

// The guarded part of decryption, through the package; errors are raw (not yet wrapped).
PyObject* package_decrypt(PyObject* ciphertext, PyObject* key_n) noexcept {
    if (PyUnicode_GET_LENGTH(key_n) != key_text_len) {
        return qen::raise_error(n_LaneCipherError, t_key_length);
    }
    Ref key = key_bytes(key_n);
    Ref b64decode(key ? global_attr(n_base64, n_b64decode) : Ref());
    Ref encrypted(b64decode ? PyObject_CallOneArg(b64decode.get(), ciphertext) : nullptr);
    Ref cipher(encrypted ? make_cipher(key.get()) : Ref());
    Ref decryptor(cipher ? PyObject_CallMethodNoArgs(cipher.get(), n_decryptor) : nullptr);
    Ref padded(decryptor ? run_context(decryptor.get(), encrypted.get()) : Ref());
    Ref unpadder(padded ? padding_context(n_unpadder) : Ref());
    Ref data(unpadder ? run_context(unpadder.get(), padded.get()) : Ref());
    if (!data) return nullptr;
    // data.decode("utf-8", "surrogatepass"): every plaintext that encrypts decrypts again.
    PyObject* args[] = {data.get(), t_utf8, t_surrogatepass};
    return PyObject_VectorcallMethod(n_decode, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

// ----- functions ------------------------------------------------------------------------------

const qen::Guard encrypt_guard{n_LaneCipherError, t_encrypt_prefix, qen::Chain::Context};
const qen::Guard decrypt_guard{n_LaneCipherError, t_decrypt_prefix, qen::Chain::Context};

PyObject* encrypt_with_lane_cipher(PyObject* const* a) noexcept {
    {
        KeyBytes key;
        if (plain_hex_key(a[1], key.get()) && package_native.holds() && encode_native.holds()) {
            if (PyObject* r = native_encrypt(a[0], key.get())) return r;
        }
    }
    return encrypt_guard.finish(qen::Result::Str, package_encrypt(a[0], a[1]));
}

PyObject* decrypt_with_lane_cipher(PyObject* const* a) noexcept {
    {
        KeyBytes key;
        if (plain_hex_key(a[1], key.get()) && package_native.holds() && decode_native.holds()) {
            if (PyObject* r = native_decrypt(a[0], key.get())) return r;
        }
    }
    return decrypt_guard.finish(qen::Result::Str, package_decrypt(a[0], a[1]));
}

// import hashlib; return hashlib.sha256(plaintext.encode("utf-8", "surrogatepass")).hexdigest()
PyObject* generate_info_hash_cipher(PyObject* const* a) noexcept {
    Ref hashlib = qen::import_module(n_hashlib);
    if (!hashlib) return nullptr;
    if (hashlib.get() == bound.hashlib.get() && hashlib_native.holds()) {
        char hex[qen::sha256::hex_len];
        const qen::sha256::Piece whole{a[0], 1};
        if (qen::sha256::hex_of_pieces({&whole, 1}, hex)) return qen::sha256::hex_str(hex);
        PyErr_Clear();  // hashlib itself reports any failure below
    }
    Ref ctor(PyObject_GetAttr(hashlib.get(), n_sha256));
    Ref data(ctor ? PyUnicode_AsEncodedString(a[0], "utf-8", "surrogatepass") : nullptr);
    Ref hash(data ? PyObject_CallOneArg(ctor.get(), data.get()) : nullptr);
    return hash ? PyObject_CallMethodNoArgs(hash.get(), n_hexdigest) : nullptr;
}

PyObject* encrypt_info(PyObject* const* a) noexcept {
    Ref key_n = qen::call_own(n_generate_info_hash_cipher, a, 1);
    if (!key_n) return nullptr;
    PyObject* args[] = {a[0], key_n.get()};
    Ref ciphertext = qen::call_own(n_encrypt_with_lane_cipher, args, 2);
    return ciphertext ? PyTuple_Pack(2, ciphertext.get(), key_n.get()) : nullptr;
}

PyObject* decrypt_info(PyObject* const* a) noexcept {
    return qen::call_own(n_decrypt_with_lane_cipher, a, 2).release();
}

// import secrets; return secrets.token_hex(32)
PyObject* generate_aes_key_4(PyObject* const*) noexcept {
    Ref secrets = qen::import_module(n_secrets);
    Ref token_hex(secrets ? PyObject_GetAttr(secrets.get(), n_token_hex) : nullptr);
    return token_hex ? PyObject_CallOneArg(token_hex.get(), k_32) : nullptr;
}

PyObject* encrypt_with_aes_key_4(PyObject* const* a) noexcept {
    PyObject* given = a[1];
    Ref key = (given == Py_None || PyUnicode_GET_LENGTH(given) == 0)
                  ? qen::call_own(n_generate_aes_key_4, nullptr, 0)
                  : Ref::borrow(given);
    if (!key) return nullptr;
    PyObject* args[] = {a[0], key.get()};
    Ref ciphertext = qen::call_own(n_encrypt_with_lane_cipher, args, 2);
    return ciphertext ? PyTuple_Pack(2, ciphertext.get(), key.get()) : nullptr;
}

PyObject* decrypt_with_aes_key_4(PyObject* const* a) noexcept {
    return qen::call_own(n_decrypt_with_lane_cipher, a, 2).release();
}

// ----- declarations ---------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param plaintext_param[] = {{"plaintext", Kind::Str, "str"}};
constexpr Param encrypt_params[] = {{"plaintext", Kind::Str, "str"}, {"key_n", Kind::Str, "str"}};
constexpr Param decrypt_params[] = {{"ciphertext", Kind::Str, "str"}, {"key_n", Kind::Str, "str"}};
constexpr Param key4_encrypt_params[] = {{"plaintext", Kind::Str, "str"},
                                         {"key", Kind::Str, "str", true, qen::default_none}};
constexpr Param key4_decrypt_params[] = {{"ciphertext", Kind::Str, "str"}, {"key", Kind::Str, "str"}};

const qen::FunctionDef fn_generate_info_hash_cipher{
    .name = "generate_info_hash_cipher",
    .params = plaintext_param,
    .body = generate_info_hash_cipher,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "生成信息完整哈希密文（作为 AES_KYE_N 的密钥来源）\n"
           "\n"
           "功能：\n"
           "    将明文按UTF-8编码（允许孤立代理字符）后计算SHA-256摘要\n"
           "\n"
           "入参：\n"
           "    plaintext: 信息明文\n"
           "\n"
           "出参：\n"
           "    64位小写十六进制字符串（AES_KYE_N）；空明文得到空字节串的摘要\n",
};

const qen::FunctionDef fn_encrypt_with_lane_cipher{
    .name = "encrypt_with_lane_cipher",
    .params = encrypt_params,
    .body = encrypt_with_lane_cipher,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "使用 AES_KYE_N 加密明文\n"
           "\n"
           "功能：\n"
           "    AES-256-CBC加密（固定初始向量，PKCS7填充），密文以Base64文本返回\n"
           "\n"
           "入参：\n"
           "    plaintext: 信息明文\n"
           "    key_n: 64位十六进制密钥\n"
           "\n"
           "出参：\n"
           "    Base64密文\n"
           "\n"
           "异常：\n"
           "    LaneCipherError: 密钥无效或加密失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_decrypt_with_lane_cipher{
    .name = "decrypt_with_lane_cipher",
    .params = decrypt_params,
    .body = decrypt_with_lane_cipher,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "使用 AES_KYE_N 解密密文\n"
           "\n"
           "功能：\n"
           "    Base64解码后以AES-256-CBC解密（固定初始向量），去除PKCS7填充并按UTF-8解码\n"
           "\n"
           "入参：\n"
           "    ciphertext: Base64密文\n"
           "    key_n: 64位十六进制密钥\n"
           "\n"
           "出参：\n"
           "    信息明文\n"
           "\n"
           "异常：\n"
           "    LaneCipherError: 密钥无效、密文损坏或解密失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_encrypt_info{
    .name = "encrypt_info",
    .params = plaintext_param,
    .body = encrypt_info,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str]",
    .doc = "便捷函数：加密信息并返回密文和密钥\n"
           "\n"
           "功能：\n"
           "    以明文的信息完整哈希密文作为 AES_KYE_N 加密明文\n"
           "\n"
           "入参：\n"
           "    plaintext: 信息明文\n"
           "\n"
           "出参：\n"
           "    (密文, AES_KYE_N)\n"
           "\n"
           "异常：\n"
           "    LaneCipherError: 加密失败时抛出\n",
};

const qen::FunctionDef fn_decrypt_info{
    .name = "decrypt_info",
    .params = decrypt_params,
    .body = decrypt_info,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "便捷函数：解密信息\n"
           "\n"
           "入参：\n"
           "    ciphertext: Base64密文\n"
           "    key_n: AES_KYE_N\n"
           "\n"
           "出参：\n"
           "    信息明文\n"
           "\n"
           "异常：\n"
           "    LaneCipherError: 解密失败时抛出\n",
};

const qen::FunctionDef fn_generate_aes_key_4{
    .name = "generate_aes_key_4",
    .params = {},
    .body = generate_aes_key_4,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "Generate one-time AES-256 key (AES_KEY_4).\n"
           "\n"
           "Returns:\n"
           "    64 lower-case hex digits from 32 cryptographically secure random bytes.\n",
};

const qen::FunctionDef fn_encrypt_with_aes_key_4{
    .name = "encrypt_with_aes_key_4",
    .params = key4_encrypt_params,
    .body = encrypt_with_aes_key_4,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str]",
    .doc = "Encrypt plaintext with AES_KEY_4.\n"
           "\n"
           "Args:\n"
           "    plaintext: the text to encrypt.\n"
           "    key: 64 hex digits; a fresh key is generated when it is None or empty.\n"
           "\n"
           "Returns:\n"
           "    (ciphertext, key)\n",
};

const qen::FunctionDef fn_decrypt_with_aes_key_4{
    .name = "decrypt_with_aes_key_4",
    .params = key4_decrypt_params,
    .body = decrypt_with_aes_key_4,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "Decrypt ciphertext with AES_KEY_4.\n"
           "\n"
           "Args:\n"
           "    ciphertext: the Base64 ciphertext.\n"
           "    key: the 64-hex-digit key it was encrypted with.\n"
           "\n"
           "Returns:\n"
           "    The plaintext.\n",
};

bool exec(qen::ModuleBuilder& m) noexcept {
    if (!g_aes) {
        g_aes = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);  // kept for the process
        if (!g_aes) {
            PyErr_SetString(PyExc_ImportError, "libcrypto lacks AES-256-CBC");
            return false;
        }
    }
    if (!qen::sha256::prepare()) return false;
    k_iv.set(Ref(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(iv_bytes), sizeof iv_bytes)));
    k_128.set(Ref(PyLong_FromLong(128)));
    k_32.set(Ref(PyLong_FromLong(32)));
    k_backend_kwnames.set(Ref(PyTuple_Pack(1, n_backend.get())));
    if (!k_iv || !k_128 || !k_32 || !k_backend_kwnames) return false;

    qen::Pinned cipher_class, base64, algorithms, modes, padding;
    if (!m.import("base64", &base64) || !m.from_import("typing", "Tuple") ||
        !m.from_import("cryptography.hazmat.primitives.ciphers", "Cipher", &cipher_class) ||
        !m.from_import("cryptography.hazmat.primitives.ciphers", "algorithms", &algorithms) ||
        !m.from_import("cryptography.hazmat.primitives.ciphers", "modes", &modes) ||
        !m.from_import("cryptography.hazmat.primitives", "padding", &padding) ||
        !m.from_import("cryptography.hazmat.backends", "default_backend", &bound.default_backend)) {
        return false;
    }
    if (!bound.base64.take(base64) || !bound.algorithms.take(algorithms) ||
        !bound.modes.take(modes) || !bound.padding.take(padding) ||
        !bound.Cipher.take(Ref::borrow(cipher_class)) ||
        !bind_class(bound.algorithms, n_AES, bound.AES) || !bind_class(bound.modes, n_CBC, bound.CBC) ||
        !bind_class(bound.padding, n_PKCS7, bound.PKCS7)) {
        return false;
    }
    Ref hashlib(PyImport_ImportModule("hashlib"));
    Ref sha256(hashlib ? PyObject_GetAttr(hashlib.get(), n_sha256) : nullptr);
    Ref b64encode(sha256 ? PyObject_GetAttr(base64, n_b64encode) : nullptr);
    Ref b64decode(b64encode ? PyObject_GetAttr(base64, n_b64decode) : nullptr);
    if (!b64decode) return false;
    if (!bound.hashlib.take(hashlib.get())) return false;
    bound.sha256.set(std::move(sha256));
    bound.b64encode.set(std::move(b64encode));
    bound.b64decode.set(std::move(b64decode));
    return m.exception("LaneCipherError", "AES_KYE_N 加密异常") &&
           m.function(fn_generate_info_hash_cipher) && m.function(fn_encrypt_with_lane_cipher) &&
           m.function(fn_decrypt_with_lane_cipher) && m.function(fn_encrypt_info) &&
           m.function(fn_decrypt_info) && m.function(fn_generate_aes_key_4) &&
           m.function(fn_encrypt_with_aes_key_4) && m.function(fn_decrypt_with_aes_key_4);
}

}  // namespace

QEN_MODULE(lane_cipher, module_doc, exec)

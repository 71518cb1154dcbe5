// digest_kernel: the one place where texts and bytes become SHA-256 hex digests.
//
// While the module's `hashlib` is the module bound at import and its `sha256` is untouched,
// digests are computed natively through libcrypto; otherwise the call goes through whatever
// the caller put there, as the equivalent Python code would.
#include <cstdint>
#include <cstring>

#include "frame.hpp"

namespace {

using qen::Ref;

constexpr const char* module_doc =
    "SHA-256核心算法模块\n"
    "\n"
    "用途：\n"
    "- 提供系统唯一的SHA-256哈希算法实现\n"
    "- 以UTF-8编码处理文本，输出64位十六进制字符串\n"
    "- 为硬件指纹、派生凭证等提供哈希计算\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》SHA-256哈希章节\n"
    "\n"
    "限制条件：\n"
    "- 统一使用UTF-8编码\n"
    "- 输出格式为64位十六进制字符串\n"
    "- 输入为空时返回空字符串\n";

qen::Name n_hashlib{"hashlib"};
qen::Name n_sha256{"sha256"};
qen::Name n_hexdigest{"hexdigest"};
qen::Name n_sha256_hash{"sha256_hash"};
qen::Name n_HashingError{"HashingError"};
qen::Text t_prefix{"SHA-256哈希计算失败: "};

qen::Pinned orig_hashlib;          // the hashlib module bound at import
qen::PinnedModule hashlib_module;  // the same, whose attributes the native path stands for
qen::Pinned orig_sha256;           // hashlib.sha256 at import
qen::Pinned orig_sha256_hash;      // our own sha256_hash
constexpr std::size_t hex_len = qen::sha256::hex_len;

// ----- native digest ------------------------------------------------------------------------------

// hashlib.sha256 is the one bound at import, so the native digest gives the same result.
qen::Watch hashlib_native{qen::watch::global(n_hashlib, orig_hashlib),
                          qen::watch::attr(hashlib_module, n_sha256, orig_sha256)};
// ... and verify_sha256_hash's `sha256_hash` is this module's own.
qen::Watch native_verify{qen::watch::global(n_sha256_hash, orig_sha256_hash),
                         qen::watch::global(n_hashlib, orig_hashlib),
                         qen::watch::attr(hashlib_module, n_sha256, orig_sha256)};

// text.encode("utf-8", "surrogatepass") hashed natively; ASCII text is read in place.
bool hex_of_text(PyObject* text, char out[hex_len]) noexcept {
    const qen::sha256::Piece whole{text, 1};
    return qen::sha256::hex_of_pieces({&whole, 1}, out);
}

// hashlib.sha256(data).hexdigest() through the module's current `hashlib`; `data` is produced
// after the constructor is looked up, in Python's evaluation order.
template <class MakeData>
PyObject* hexdigest_via_hashlib(MakeData make_data) noexcept {
    Ref hashlib = qen::global(n_hashlib);
    Ref ctor(hashlib ? PyObject_GetAttr(hashlib.get(), n_sha256) : nullptr);
    if (!ctor) return nullptr;
    Ref data = make_data();
    Ref hash(data ? PyObject_CallOneArg(ctor.get(), data.get()) : nullptr);
    return hash ? PyObject_CallMethodNoArgs(hash.get(), n_hexdigest) : nullptr;
}

// ----- functions ------------------------------------------------------------------------------------

const qen::Guard guard{n_HashingError, t_prefix, qen::Chain::From};

// The guarded part of sha256_hash; errors are raw (not yet wrapped).
PyObject* digest_of_text(PyObject* data) noexcept {
    if (hashlib_native.holds()) {
        char hex[hex_len];
        return hex_of_text(data, hex) ? qen::sha256::hex_str(hex) : nullptr;
    }
    return hexdigest_via_hashlib(
        [&] { return Ref(PyUnicode_AsEncodedString(data, "utf-8", "surrogatepass")); });
}

PyObject* sha256_hash(PyObject* const* a) noexcept {
    PyObject* data = a[0];
    if (PyUnicode_GET_LENGTH(data) == 0) return PyUnicode_New(0, 0);
    return guard.finish(qen::Result::Str, digest_of_text(data));
}

PyObject* sha256_hash_bytes(PyObject* const* a) noexcept {
    PyObject* data = a[0];
    if (PyBytes_GET_SIZE(data) == 0) return PyUnicode_New(0, 0);
    PyObject* r;
    if (hashlib_native.holds()) {
        char hex[hex_len];
        r = qen::sha256::hex_of_bytes(PyBytes_AS_STRING(data),
                                      static_cast<std::size_t>(PyBytes_GET_SIZE(data)), hex)
                ? qen::sha256::hex_str(hex)
                : nullptr;
    } else {
        r = hexdigest_via_hashlib([&] { return Ref::borrow(data); });
    }
    return guard.finish(qen::Result::Str, r);
}

// except HashingError: return False
PyObject* false_on_hashing_error() noexcept {
    Ref caught;
    if (qen::catch_global(n_HashingError, caught) == 1) Py_RETURN_FALSE;
    return nullptr;
}

PyObject* verify_sha256_hash(PyObject* const* a) noexcept {
    PyObject* data = a[0];
    PyObject* expected = a[1];
    if (PyUnicode_GET_LENGTH(data) == 0 || PyUnicode_GET_LENGTH(expected) == 0) Py_RETURN_FALSE;

    if (native_verify.holds()) {
        // The digest is compared without building a str for it.
        char hex[hex_len];
        if (!hex_of_text(data, hex)) {
            guard.fail();
            return false_on_hashing_error();
        }
        return PyBool_FromLong(qen::equal_ct(expected, hex, hex_len));
    }
    Ref fn = qen::global(n_sha256_hash);
    Ref computed(fn ? PyObject_CallOneArg(fn.get(), data) : nullptr);
    if (!computed) return fn ? false_on_hashing_error() : nullptr;
    // A replaced sha256_hash may hand back anything: only two exact str are compared here,
    // everything else keeps Python's == (and whatever __eq__ it reaches).
    if (PyUnicode_CheckExact(computed.get())) {
        return PyBool_FromLong(qen::equal_ct(computed.get(), expected));
    }
    return PyObject_RichCompare(computed.get(), expected, Py_EQ);
}

// ----- declarations ---------------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param text_param[] = {{"data", Kind::Str, "str"}};
constexpr Param bytes_param[] = {{"data", Kind::Bytes, "bytes"}};
constexpr Param verify_params[] = {{"data", Kind::Str, "str"}, {"expected_hash", Kind::Str, "str"}};

const qen::FunctionDef fn_sha256_hash{
    .name = "sha256_hash",
    .params = text_param,
    .body = sha256_hash,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "计算SHA-256哈希值\n"
           "\n"
           "功能：\n"
           "    将文本按UTF-8编码（允许孤立代理字符）后计算SHA-256摘要\n"
           "\n"
           "入参：\n"
           "    data: 待哈希的文本\n"
           "\n"
           "出参：\n"
           "    64位小写十六进制哈希字符串；输入为空时返回空字符串\n"
           "\n"
           "异常：\n"
           "    HashingError: 哈希计算失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_sha256_hash_bytes{
    .name = "sha256_hash_bytes",
    .params = bytes_param,
    .body = sha256_hash_bytes,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "对字节数据进行SHA-256哈希\n"
           "\n"
           "功能：\n"
           "    直接对字节数据计算SHA-256摘要\n"
           "\n"
           "入参：\n"
           "    data: 待哈希的字节数据\n"
           "\n"
           "出参：\n"
           "    64位小写十六进制哈希字符串；输入为空时返回空字符串\n"
           "\n"
           "异常：\n"
           "    HashingError: 哈希计算失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_verify_sha256_hash{
    .name = "verify_sha256_hash",
    .params = verify_params,
    .body = verify_sha256_hash,
    .result = Result::Any,
    .return_annotation = "bool",
    .doc = "验证SHA-256哈希值\n"
           "\n"
           "功能：\n"
           "    计算文本的哈希值并与期望值逐字符比较（区分大小写）\n"
           "\n"
           "入参：\n"
           "    data: 原始文本\n"
           "    expected_hash: 期望的哈希值\n"
           "\n"
           "出参：\n"
           "    一致返回True，否则返回False；任一参数为空或计算失败时返回False\n",
};

bool exec(qen::ModuleBuilder& m) noexcept {
    if (!qen::sha256::prepare()) return false;
    if (!m.import("hashlib", &orig_hashlib) || !hashlib_module.take(orig_hashlib)) return false;
    orig_sha256.set(Ref(PyObject_GetAttr(orig_hashlib.get(), n_sha256)));
    return orig_sha256 && m.from_import("typing", "Optional") &&
           m.exception("HashingError", "哈希计算异常") && m.function(fn_sha256_hash, &orig_sha256_hash) &&
           m.function(fn_sha256_hash_bytes) && m.function(fn_verify_sha256_hash);
}

}  // namespace

QEN_MODULE(digest_kernel, module_doc, exec)

// anchor_lockbox: the root-key service.  Derives key 1 (hardware factor), key 2 (root-key hash)
// and key 3 (working key), encrypts and decrypts the combined root-key record and the expanded
// weight parameter, and hashes the migration key.
//
// All AES work goes through access_minter's aes_encrypt and aes_decrypt and every digest
// through sha256_hash, each reached through this module's globals at call time.  Failures are
// the plain Exception class; the two decryptions log their cause at error level.
#include "frame.hpp"

namespace {

using qen::Ref;
using qen::k_nine;
using qen::k_one;

// Passed to QEN_MODULE below as the module's docstring, so it is what Python's help() shows for
// the module.
constexpr const char* module_doc =
    "根密钥加密解密模块\n"
    "\n"
    "用途：\n"
    "- 生成根密钥体系的三把AES密钥：AES_KEY_1（硬件因子）、AES_KEY_2（根密钥哈希）、\n"
    "  AES_KEY_3（由AES_KEY_2派生的工作密钥）\n"
    "- 加密、解密根密钥组合数据（根密钥|迁移密钥哈希|主机标识）\n"
    "- 将权重参数扩展为9位循环并加密、解密\n"
    "- 计算迁移密钥哈希\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》根密钥加密章节\n"
    "\n"
    "限制条件：\n"
    "- 根密钥格式：个人密钥_权重参数，权重参数为1到9的一位数字\n"
    "- AES加密、解密经由access_minter的aes_encrypt、aes_decrypt完成\n"
    "- 解密失败时记录错误日志并抛出异常\n";

qen::Name n_Exception{"Exception"};
qen::Name n_get_hardware_info{"get_hardware_info"};
// Names the sibling module that get_aes_key_1 imports get_hardware_info from; n_host_identity_key
// holds the same text and is used only as a key of the decrypted record.
qen::Name n_host_identity{"host_identity"};
qen::Name n_sha256_hash{"sha256_hash"};
qen::Name n_aes_encrypt{"aes_encrypt"};
qen::Name n_aes_decrypt{"aes_decrypt"};
// Looked up among the module's globals by key_3, so rebinding _get_aes_key_3 in the module changes
// every key 3 derived here.
qen::Name n_get_aes_key_3{"_get_aes_key_3"};
qen::Name n_expand_weight_param{"expand_weight_param"};
qen::Name n_strip{"strip"};
qen::Name n_split{"split"};
qen::Name n_root_key{"root_key"};
qen::Name n_migrate_key_hash{"migrate_key_hash"};
qen::Name n_host_identity_key{"host_identity"};
qen::Text t_bar{"|"};
qen::Text t_underscore{"_"};
// Both the fallback result of expand_weight_param and the sequence that rotation_of_object indexes
// into.
qen::Text t_cycle_base{"123456789"};
qen::Text t_invalid_root_key{"Invalid root key format"};
qen::Text t_invalid_combined{"Invalid combined data format"};
// The root-key path logs with this prefix but raises with t_root_prefix; the weight path uses
// t_weight_prefix for both.
qen::Text t_root_log{"Root key decryption failed: "};
qen::Text t_root_prefix{"Decryption failed: "};
qen::Text t_weight_prefix{"Weight param decryption failed: "};

// Bound in exec; the exact-str paths call it directly, while digest_of_sum's general path goes
// through the global of the same name instead.
qen::Sha256Hash sha256_hash;
qen::SafeInt safe_int;

// Caps how many characters of key 2 feed key 3 and sizes the UCS4 buffer in key_3_of. For example,
// a 64-character key 2 gives a 30-character key 3.
constexpr Py_ssize_t key_3_len = 30;

// `name(args...)` where `name` is a module global.
Ref call_global(PyObject* name, PyObject* const* args, std::size_t n) noexcept {
    // The global is fetched on every call, so a replaced aes_encrypt or aes_decrypt takes effect
    // at once. A missing name yields an empty Ref without any call being made.
    Ref fn = qen::global(name);
    return fn ? Ref(PyObject_Vectorcall(fn.get(), args, n, nullptr)) : Ref();
}

// ----- keys -------------------------------------------------------------------------------------

// aes_key_2[::-1] when shorter than 30 characters, else aes_key_2[:30][::-1].
PyObject* key_3_of(PyObject* key_2) noexcept {
    const Py_ssize_t len = PyUnicode_GET_LENGTH(key_2);
    // n is the smaller of the length and 30: a 5-character key gives 5, and a 64-character key
    // gives 30.
    const Py_ssize_t n = len < key_3_len ? len : key_3_len;
    if (PyUnicode_IS_ASCII(key_2)) {
        // ASCII fast path: a maxchar of 127 gives a one-byte result, so the bytes can be copied in
        // reverse. For example, "abc" becomes "cba".
        PyObject* r = PyUnicode_New(n, 127);
        if (!r) return nullptr;
        const Py_UCS1* in = PyUnicode_1BYTE_DATA(key_2);
        Py_UCS1* out = PyUnicode_1BYTE_DATA(r);
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = in[n - 1 - i];
        return r;
    }
    // n is at most 30, so the buffer always holds every character read.
    Py_UCS4 buf[key_3_len];
    const int kind = PyUnicode_KIND(key_2);
    const void* data = PyUnicode_DATA(key_2);
    for (Py_ssize_t i = 0; i < n; ++i) buf[i] = PyUnicode_READ(kind, data, n - 1 - i);
    // Narrowed to the smallest kind that holds the reversed characters, as slicing does.
    return PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buf, n);
}

// key_3_of reads its argument with the PyUnicode macros, so it relies on the Kind::Str parameter
// declared for _get_aes_key_3.
PyObject* get_aes_key_3(PyObject* const* a) noexcept { return key_3_of(a[0]); }

// _get_aes_key_3(aes_key_2) as a call of the module's current binding: key 2 may come from a
// replaced sha256_hash, so its argument check decides what is not a str.
Ref key_3(PyObject* key_2) noexcept {
    // On failure the Ref is empty with the error left set; every caller tests it before use.
    return qen::call_own(n_get_aes_key_3, &key_2, 1);
}

// sha256_hash(a + b) for any objects: exact texts are digested without joining them.
Ref digest_of_sum(PyObject* const* parts, std::size_t n) noexcept {
    bool texts = true;
    // The fast path applies only when every part is an exact str. Subclasses and other types take
    // the Python-level + path, which keeps their own __add__.
    for (std::size_t i = 0; i < n; ++i) texts = texts && PyUnicode_CheckExact(parts[i]);
    if (texts) {
        // Three slots suffice because the callers pass two or three parts; n must never exceed 3.
        qen::sha256::Piece pieces[3];
        for (std::size_t i = 0; i < n; ++i) pieces[i] = {parts[i], 1};
        return sha256_hash({pieces, n});
    }
    // The function is looked up before its argument is evaluated.
    Ref fn = qen::global(n_sha256_hash);
    // sum stays empty when sha256_hash is missing, so no addition runs and the lookup failure is
    // returned.
    Ref sum(fn ? Py_NewRef(parts[0]) : nullptr);
    // Adds left to right, as Python evaluates a + b + c, and stops at the first failing addition.
    for (std::size_t i = 1; i < n && sum; ++i) sum = Ref(PyNumber_Add(sum.get(), parts[i]));
    return sum ? Ref(PyObject_CallOneArg(fn.get(), sum.get())) : Ref();
}

PyObject* get_aes_key_1(PyObject* const*) noexcept {
    // Imported from the sibling module on every call, so no hardware query runs at module import.
    Ref get_hardware_info = qen::import_from(n_host_identity, 1, n_get_hardware_info);
    Ref info(get_hardware_info ? PyObject_CallNoArgs(get_hardware_info.get()) : nullptr);
    Ref parts[3];
    // The info must unpack into exactly three items; any other count fails here, and nothing is
    // hashed.
    if (!info || !qen::unpack(info.get(), 3, parts)) return nullptr;
    PyObject* items[] = {parts[0].get(), parts[1].get(), parts[2].get()};
    // Key 1 is the digest of the three items joined in the order they were returned.
    return digest_of_sum(items, 3).release();
}

// Key 2 is the digest of personal_key + weight_param. For example, "abc" and "3" are digested as
// "abc3".
PyObject* get_aes_key_2(PyObject* const* a) noexcept { return digest_of_sum(a, 2).release(); }

// Only the digest of the migrate key is ever stored in the record, never the key itself.
PyObject* hash_migrate_key(PyObject* const* a) noexcept { return sha256_hash(a[0]).release(); }

// ----- root-key record --------------------------------------------------------------------------

bool contains(PyObject* text, PyObject* part) noexcept {
    // Searches forward over the whole text; -1 (not found) and -2 (error) both count as absent.
    return PyUnicode_Find(text, part, 0, PY_SSIZE_T_MAX, 1) >= 0;  // never fails for exact str
}

// Marked cold as a path taken only on bad input; callers return its result directly as the
// function's result.
QEN_COLD PyObject* raise_plain(PyObject* message) noexcept {
    return qen::raise_error(n_Exception, message);
}

PyObject* encrypt_root_key_data(PyObject* const* a) noexcept {
    PyObject* root_key = a[0];
    PyObject* migrate_key = a[1];
    PyObject* host_identity = a[2];
    // Refused before any work: a root key that yields no key, and a record that could not be
    // split into its three fields again after decryption.
    if (PyUnicode_GET_LENGTH(root_key) == 0 || !contains(root_key, t_underscore)) {
        // For example, "abc" has no "_" and is refused here before any digest is computed.
        return raise_plain(t_invalid_root_key);
    }
    if (contains(root_key, t_bar) || contains(host_identity, t_bar)) {
        // migrate_key is not checked, because only its digest enters the record.
        return raise_plain(t_invalid_combined);
    }
    Ref migrate_key_hash = sha256_hash(migrate_key);
    if (!migrate_key_hash) return nullptr;
    // root_key + "|" + migrate_key_hash + "|" + host_identity
    Ref combined(PyUnicode_Concat(root_key, t_bar));
    for (PyObject* next : {migrate_key_hash.get(), t_bar.get(), host_identity}) {
        // Tests the previous step's result before each addition, so the first failure is returned
        // with its error.
        if (!combined) return nullptr;
        combined = Ref(PyNumber_Add(combined.get(), next));
    }
    if (!combined) return nullptr;
    // root_key.strip().split("_"): the first two parts
    Ref stripped(PyObject_CallMethodNoArgs(root_key, n_strip));
    // With maxsplit 2 there are at most three items. Because the root key was checked to contain
    // "_" and strip removes only whitespace, index 1 always exists. For example, " abc_3_x " gives
    // "abc" and "3", so key 2 is the digest of "abc3".
    Ref parts(stripped ? PyUnicode_Split(stripped.get(), t_underscore, 2) : nullptr);
    if (!parts) return nullptr;
    PyObject* key_parts[] = {PyList_GET_ITEM(parts.get(), 0), PyList_GET_ITEM(parts.get(), 1)};
    // Rebuilds key 2 from the root key exactly as get_aes_key_2 does, so decrypt_root_key_data
    // accepts that key 2.
    Ref key_2 = digest_of_sum(key_parts, 2);
    Ref key_3_text(key_2 ? key_3(key_2.get()) : Ref());
    if (!key_3_text) return nullptr;
    PyObject* args[] = {combined.get(), key_3_text.get()};
    return call_global(n_aes_encrypt, args, 2).release();
}

// The except clause of the two decryptions: logs prefix + str(e) at error level, then raises
// Exception(prefix + str(e)) with e as its implicit context.  Exceptions that do not derive from
// Exception pass untouched.
PyObject* fail_logged(PyObject* log_prefix, PyObject* raise_prefix) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // Moves the exception out of the error indicator, so that str() and logging run with no error
    // pending.
    Ref caught(PyErr_GetRaisedException());
    {
        // Marks caught as the exception being handled for the duration of the block, as an except
        // clause would.
        const qen::Handling handling(caught.get());
        Ref text(PyObject_Str(caught.get()));
        Ref message(text ? PyUnicode_Concat(log_prefix, text.get()) : nullptr);
        // If str() or logging fails, that newer error is returned instead, and caught is released
        // unraised.
        if (!message || !qen::log(qen::Level::Error, message.get())) return nullptr;
    }
    // Restored so that wrap_error finds it as the active exception and makes it the new
    // exception's context.
    PyErr_SetRaisedException(caught.release());
    return qen::wrap_error(n_Exception, raise_prefix, qen::Chain::Context);
}

PyObject* decrypt_root_key_data(PyObject* const* a) noexcept {
    // A failure to derive key 3 returns directly, without the error log; only aes_decrypt failures
    // are logged.
    Ref key_3_text = key_3(a[1]);
    if (!key_3_text) return nullptr;
    PyObject* args[] = {a[0], key_3_text.get()};
    Ref decrypted = call_global(n_aes_decrypt, args, 2);
    if (!decrypted) return fail_logged(t_root_log, t_root_prefix);
    // An exact str is split directly. Any other result uses its own split method, with no limit on
    // the number of parts.
    Ref parts(PyUnicode_CheckExact(decrypted.get())
                  ? PyUnicode_Split(decrypted.get(), t_bar, -1)
                  : PyObject_CallMethodOneArg(decrypted.get(), n_split, t_bar));
    if (!parts) return nullptr;
    const Py_ssize_t n = PyObject_Size(parts.get());
    if (n < 0) return nullptr;
    // Exactly three fields are required. "a_3|h|host" passes, while "a|b" (two parts) or a host
    // part containing "|" (four or more parts) raises the combined-format error.
    if (n != 3) return raise_plain(t_invalid_combined);
    Ref fields[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // PySequence_GetItem also accepts a result that a non-str split returned as some sequence
        // other than a list.
        fields[i] = Ref(PySequence_GetItem(parts.get(), i));
        if (!fields[i]) return nullptr;
    }
    // The dict is filled in field order under root_key, migrate_key_hash and host_identity.
    Ref record(PyDict_New());
    if (!record || PyDict_SetItem(record.get(), n_root_key, fields[0].get()) < 0 ||
        PyDict_SetItem(record.get(), n_migrate_key_hash, fields[1].get()) < 0 ||
        PyDict_SetItem(record.get(), n_host_identity_key, fields[2].get()) < 0) {
        return nullptr;
    }
    return record.release();
}

// ----- weight parameter -------------------------------------------------------------------------

bool all_digits(PyObject* text) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Py_UNICODE_ISDIGIT accepts any Unicode decimal digit, not only ASCII 0-9; the first one
        // is still passed on to safe_int.
        if (!Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return false;
    }
    // An empty weight parameter counts as not all digits, so it falls back to the cycle base.
    return n > 0;
}

// The rotation of "123456789" that starts at digit d (1 to 9).
PyObject* rotation(long d) noexcept {
    PyObject* r = PyUnicode_New(9, 127);
    if (!r) return nullptr;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(r);
    // Valid only for d from 1 to 9. Worked through for d=3: i=0 gives '1'+2='3', and i=7 gives
    // (2+7)%9=0, which is '1', so the result is "345678912".
    for (long i = 0; i < 9; ++i) out[i] = static_cast<Py_UCS1>('1' + (d - 1 + i) % 9);
    return r;
}

// The loop over cycle_base for a digit that is not a small int (a replaced safe_int), with
// Python's arithmetic, indexing and concatenation.
PyObject* rotation_of_object(PyObject* digit) noexcept {
    // Performs the same steps as rotation, but dispatches each one to the digit's own type. It
    // starts from an empty str, and any failing step ends the loop with an empty Ref.
    Ref expanded(PyUnicode_New(0, 0));
    for (long i = 0; i < 9 && expanded; ++i) {
        Ref step(PyLong_FromLong(i));
        Ref shifted(step ? PyNumber_Subtract(digit, k_one) : nullptr);
        Ref index(shifted ? PyNumber_Add(shifted.get(), step.get()) : nullptr);
        Ref position(index ? PyNumber_Remainder(index.get(), k_nine) : nullptr);
        // Indexes the cycle base with whatever position object the arithmetic produced.
        Ref ch(position ? PyObject_GetItem(t_cycle_base, position.get()) : nullptr);
        expanded = ch ? Ref(PyNumber_InPlaceAdd(expanded.get(), ch.get())) : Ref();
    }
    return expanded.release();
}

PyObject* expand_weight_param(PyObject* const* a) noexcept {
    PyObject* weight_param = a[0];
    if (!all_digits(weight_param)) return Py_NewRef(t_cycle_base.get());
    // Only the first character counts, so "35" expands from 3. A leading "0" gives 0, which falls
    // back to the base.
    Ref first(PyUnicode_Substring(weight_param, 0, 1));
    Ref digit(first ? safe_int(first.get()) : Ref());
    if (!digit) return nullptr;
    long long d = 0;
    // Fast path for an exact int that as_small can extract; everything else takes Python
    // comparisons.
    if (PyLong_CheckExact(digit.get()) && qen::as_small(digit.get(), &d)) {
        return d < 1 || d > 9 ? Py_NewRef(t_cycle_base.get()) : rotation(static_cast<long>(d));
    }
    // digit < 1 or digit > 9, with Python's comparisons
    int out = PyObject_RichCompareBool(digit.get(), k_one, Py_LT);
    // The second comparison runs only when the first returned false, which mirrors the
    // short-circuit of or.
    if (out == 0) out = PyObject_RichCompareBool(digit.get(), k_nine, Py_GT);
    // A failure in either comparison is returned as an error rather than treated as out of range.
    if (out < 0) return nullptr;
    if (out) return Py_NewRef(t_cycle_base.get());
    return rotation_of_object(digit.get());
}

PyObject* encrypt_weight_param(PyObject* const* a) noexcept {
    // Expands through the module's current expand_weight_param. Key 3 is derived only after the
    // expansion succeeds.
    Ref expanded = qen::call_own(n_expand_weight_param, a, 1);
    Ref key_3_text(expanded ? key_3(a[1]) : Ref());
    if (!key_3_text) return nullptr;
    PyObject* args[] = {expanded.get(), key_3_text.get()};
    return call_global(n_aes_encrypt, args, 2).release();
}

PyObject* decrypt_weight_param(PyObject* const* a) noexcept {
    Ref key_3_text = key_3(a[1]);
    if (!key_3_text) return nullptr;
    PyObject* args[] = {a[0], key_3_text.get()};
    Ref decrypted = call_global(n_aes_decrypt, args, 2);
    // The decrypted value is returned unchecked; unlike the root-key record, it is not split or
    // validated.
    return decrypted ? decrypted.release() : fail_logged(t_weight_prefix, t_weight_prefix);
}

// ----- declarations -----------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

// Parameter names and order here are what Python callers see and pass by keyword; each is declared
// as a str.
constexpr Param key_2_param[] = {{"aes_key_2", Kind::Str, "str"}};
constexpr Param key_2_parts[] = {{"personal_key", Kind::Str, "str"}, {"weight_param", Kind::Str, "str"}};
constexpr Param record_params[] = {{"root_key", Kind::Str, "str"},
                                   {"migrate_key", Kind::Str, "str"},
                                   {"host_identity", Kind::Str, "str"}};
constexpr Param decrypt_record_params[] = {{"encrypted_data", Kind::Str, "str"},
                                           {"aes_key_2", Kind::Str, "str"}};
constexpr Param weight_param[] = {{"weight_param", Kind::Str, "str"}};
constexpr Param encrypt_weight_params[] = {{"weight_param", Kind::Str, "str"},
                                           {"aes_key_2", Kind::Str, "str"}};
constexpr Param decrypt_weight_params[] = {{"encrypted_weight_param", Kind::Str, "str"},
                                           {"aes_key_2", Kind::Str, "str"}};
constexpr Param migrate_key_param[] = {{"migrate_key", Kind::Str, "str"}};

// The leading underscore marks a helper, yet key_3 calls it through the module, so it must stay
// registered.
const qen::FunctionDef fn_get_aes_key_3{
    .name = "_get_aes_key_3",
    .params = key_2_param,
    .body = get_aes_key_3,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "从AES_KEY_2生成AES_KEY_3\n"
           "\n"
           "功能：\n"
           "    取AES_KEY_2的前30个字符并倒序；不足30个字符时整体倒序\n"
           "\n"
           "入参：\n"
           "    aes_key_2: AES_KEY_2（根密钥哈希）\n"
           "\n"
           "出参：\n"
           "    AES_KEY_3\n",
};

const qen::FunctionDef fn_get_aes_key_1{
    .name = "get_aes_key_1",
    .params = {},
    .body = get_aes_key_1,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "获取 AES_KEY_1（硬件因子）\n"
           "\n"
           "功能：\n"
           "    采集CPU序列号、硬盘ID和主板序列号，按此顺序直接拼接后计算SHA-256\n"
           "\n"
           "出参：\n"
           "    64位十六进制字符串\n",
};

const qen::FunctionDef fn_get_aes_key_2{
    .name = "get_aes_key_2",
    .params = key_2_parts,
    .body = get_aes_key_2,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "获取 AES_KEY_2（根密钥哈希）\n"
           "\n"
           "功能：\n"
           "    对个人密钥与权重参数直接拼接后的文本计算SHA-256\n"
           "\n"
           "入参：\n"
           "    personal_key: 个人密钥\n"
           "    weight_param: 权重参数\n"
           "\n"
           "出参：\n"
           "    64位十六进制字符串；两者均为空时为空字符串\n",
};

const qen::FunctionDef fn_encrypt_root_key_data{
    .name = "encrypt_root_key_data",
    .params = record_params,
    .body = encrypt_root_key_data,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "加密根密钥组合数据\n"
           "\n"
           "功能：\n"
           "    将根密钥、迁移密钥哈希与主机标识以“|”连接，\n"
           "    用根密钥派生的AES_KEY_3经aes_encrypt加密\n"
           "\n"
           "入参：\n"
           "    root_key: 根密钥（个人密钥_权重参数）\n"
           "    migrate_key: 迁移密钥\n"
           "    host_identity: 主机标识\n"
           "\n"
           "出参：\n"
           "    Base64密文\n"
           "\n"
           "异常：\n"
           "    Exception: 根密钥格式无效，或根密钥、主机标识含“|”时抛出\n",
};

// Result::Any because the function returns a dict rather than a str.
const qen::FunctionDef fn_decrypt_root_key_data{
    .name = "decrypt_root_key_data",
    .params = decrypt_record_params,
    .body = decrypt_root_key_data,
    .result = Result::Any,
    .return_annotation = "Dict[str, str]",
    .doc = "解密根密钥组合数据\n"
           "\n"
           "功能：\n"
           "    用AES_KEY_2派生的AES_KEY_3经aes_decrypt解密，并拆分为三个字段\n"
           "\n"
           "入参：\n"
           "    encrypted_data: Base64密文\n"
           "    aes_key_2: AES_KEY_2（根密钥哈希）\n"
           "\n"
           "出参：\n"
           "    字典：root_key、migrate_key_hash、host_identity\n"
           "\n"
           "异常：\n"
           "    Exception: 解密失败（记录错误日志）或组合数据格式无效时抛出\n",
};

// The docstring's example "3" -> "345678912" matches the trace shown at rotation.
const qen::FunctionDef fn_expand_weight_param{
    .name = "expand_weight_param",
    .params = weight_param,
    .body = expand_weight_param,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "扩展权重参数到9位循环\n"
           "\n"
           "功能：\n"
           "    以权重参数的第一位数字d为起点循环读取\"123456789\"，得到9位扩展权重参数；\n"
           "    权重参数为空、含非数字字符或首位为0时返回\"123456789\"\n"
           "\n"
           "入参：\n"
           "    weight_param: 权重参数\n"
           "\n"
           "出参：\n"
           "    9位扩展权重参数\n"
           "\n"
           "示例：\n"
           "    expand_weight_param(\"3\") -> \"345678912\"\n",
};

const qen::FunctionDef fn_encrypt_weight_param{
    .name = "encrypt_weight_param",
    .params = encrypt_weight_params,
    .body = encrypt_weight_param,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "加密权重参数\n"
           "\n"
           "功能：\n"
           "    将权重参数扩展为9位循环后，用AES_KEY_2派生的AES_KEY_3经aes_encrypt加密\n"
           "\n"
           "入参：\n"
           "    weight_param: 权重参数\n"
           "    aes_key_2: AES_KEY_2（根密钥哈希）\n"
           "\n"
           "出参：\n"
           "    Base64密文\n",
};

const qen::FunctionDef fn_decrypt_weight_param{
    .name = "decrypt_weight_param",
    .params = decrypt_weight_params,
    .body = decrypt_weight_param,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "解密权重参数\n"
           "\n"
           "功能：\n"
           "    用AES_KEY_2派生的AES_KEY_3经aes_decrypt解密\n"
           "\n"
           "入参：\n"
           "    encrypted_weight_param: Base64密文\n"
           "    aes_key_2: AES_KEY_2（根密钥哈希）\n"
           "\n"
           "出参：\n"
           "    9位扩展权重参数\n"
           "\n"
           "异常：\n"
           "    Exception: 解密失败时记录错误日志并抛出\n",
};

const qen::FunctionDef fn_hash_migrate_key{
    .name = "hash_migrate_key",
    .params = migrate_key_param,
    .body = hash_migrate_key,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "计算迁移密钥哈希\n"
           "\n"
           "入参：\n"
           "    migrate_key: 迁移密钥\n"
           "\n"
           "出参：\n"
           "    64位十六进制字符串；空迁移密钥得到空字符串\n",
};

bool exec(qen::ModuleBuilder& m) noexcept {
    // Each step runs only if every earlier one succeeded, so the first failure aborts module
    // creation. The imports and bindings precede the functions that use them at call time.
    return m.import("logging") && m.from_import("typing", "Dict") && sha256_hash.bind(m) &&
           m.from_import(".access_minter", "aes_encrypt") &&
           m.from_import(".access_minter", "aes_decrypt") && safe_int.bind(m) && m.logger() && m.function(fn_get_aes_key_3) &&
           m.function(fn_get_aes_key_1) && m.function(fn_get_aes_key_2) &&
           m.function(fn_encrypt_root_key_data) && m.function(fn_decrypt_root_key_data) &&
           m.function(fn_expand_weight_param) &&
           m.function(fn_encrypt_weight_param) && m.function(fn_decrypt_weight_param) &&
           m.function(fn_hash_migrate_key);
}

}  // namespace

// Registers the module under the name anchor_lockbox, with module_doc as its docstring and exec as
// its initialiser.
QEN_MODULE(anchor_lockbox, module_doc, exec)

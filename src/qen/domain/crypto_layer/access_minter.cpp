// access_minter: per-record credentials (stored-record, query and migration) cut from SHA-256
// digests, and the AES wrappers that hash any key text into a key N.
//
// The credentials come from sha256_hash of texts repeated by weight digits.  While the salts and
// weight digits are small exact ints and `sha256_hash` is digest_kernel's own, everything runs
// natively: the repeated texts are streamed into the digest (never built) and the account and
// password are cut straight out of the hex buffer.  Any other value takes the general path, which
// performs each step through the C API in the order Python evaluates it, so comparisons,
// repetitions, indexes and slices give Python's own results and errors.
#include <cstring>

#include "frame.hpp"

namespace {

using qen::Ref;
using qen::sha256::Piece;
using qen::k_four;
using qen::k_five;
using qen::k_one;
using qen::k_seven;
using qen::k_six;
using qen::salts::small_digit;
using qen::salts::zero_to_one;

// Docstring of the access_minter module, handed to QEN_MODULE together with exec at the end of the
// file.
constexpr const char* module_doc =
    "派生凭证生成与加密模块\n"
    "\n"
    "用途：\n"
    "- 由信息类型、Agent名称、初始环境密文（或硬盘ID）、权重参数与动态盐生成派生凭证\n"
    "- 生成查询用派生凭证与迁移凭证，并验证派生凭证\n"
    "- 以任意密钥文本的SHA-256作为AES-256密钥，提供加密与解密封装\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》派生凭证章节\n"
    "\n"
    "限制条件：\n"
    "- 动态盐salt1、salt2、salt4、salt5为1-9的整数\n"
    "- 权重参数为正整数\n"
    "- 相同输入在任何机器上得到相同凭证\n";

// Interned names. The salt keys are looked up in the caller's salts dict. The others are module
// globals, or relative-import targets read at call time.
qen::Name n_salt1{"salt1"};
qen::Name n_salt2{"salt2"};
qen::Name n_salt4{"salt4"};
qen::Name n_salt5{"salt5"};
qen::Name n_CredentialGenerationError{"CredentialGenerationError"};
qen::Name n_generate_derived_credentials{"generate_derived_credentials"};
qen::Name n_sha256_hash{"sha256_hash"};
qen::Name n_digest_kernel{"digest_kernel"};
qen::Name n_lane_cipher{"lane_cipher"};
qen::Name n_encrypt_with_lane_cipher{"encrypt_with_lane_cipher"};
qen::Name n_decrypt_with_lane_cipher{"decrypt_with_lane_cipher"};

// Error messages. Each is raised as CredentialGenerationError, either directly or through one of
// the guards below.
qen::Text t_empty_stored{"信息类型、Agent名称和初始环境密文不能为空"};
qen::Text t_empty_query{"信息类型、Agent名称和硬盘ID不能为空"};
qen::Text t_weight_not_positive{"权重参数必须是正整数"};
// Indexed like required_salts, so t_missing[i] reports exactly the key that check_inputs found
// missing at step i.
qen::Text t_missing[4] = {
    qen::Text{"动态盐不完整，缺少salt1"}, qen::Text{"动态盐不完整，缺少salt2"},
    qen::Text{"动态盐不完整，缺少salt4"}, qen::Text{"动态盐不完整，缺少salt5"},
};
// Raised only by generate_derived_credentials; the query credentials do not range-check their
// salts.
qen::Text t_salt_range{"动态盐值必须在1-9之间"};
qen::Text t_hash_failed{"哈希计算失败"};
// Message prefixes, one per guard. Each guard is paired with the derive_* or cipher call whose raw
// errors it finishes.
qen::Text t_stored_prefix{"派生凭证生成失败: "};
qen::Text t_query_prefix{"查询凭证生成失败: "};
qen::Text t_migrate_key_empty{"迁移密钥不能为空"};
qen::Text t_salts_empty{"动态盐不能为空"};
qen::Text t_migration_prefix{"迁移凭证生成失败: "};
qen::Text t_plain_empty{"明文和密钥不能为空"};
qen::Text t_encrypt_prefix{"AES加密失败: "};
qen::Text t_cipher_empty{"密文和密钥不能为空"};
qen::Text t_decrypt_prefix{"AES decrypt failed: "};

// Both are bound to the module in exec before any function is registered. WeightText reads the
// weight digits through g_safe_int, and every digest goes through g_sha256_hash.
qen::SafeInt g_safe_int;
qen::Sha256Hash g_sha256_hash;

// Signed copy of the digest's hex length, so that cut_hex can index from the end of the buffer
// (hex + hex_len - suffix) without mixed-sign arithmetic.
constexpr Py_ssize_t hex_len = static_cast<Py_ssize_t>(qen::sha256::hex_len);

// The salts read by the stored-record and query credentials, in the order they are checked.
const qen::Name* const required_salts[4] = {&n_salt1, &n_salt2, &n_salt4, &n_salt5};

// ----- digests and cuts ---------------------------------------------------------------------------

// A repeat count usable as a piece: an exact int that fits a Py_ssize_t.
bool piece_count(PyObject* count, Py_ssize_t* out) noexcept {
    // Only an exact int qualifies. An int subclass could override its reflected multiplication, so
    // it takes the general path, where Python's own str * count runs.
    if (!PyLong_CheckExact(count)) return false;
    const Py_ssize_t n = PyLong_AsSsize_t(count);
    // An int too large for Py_ssize_t is not an error here. Its OverflowError is cleared, and the
    // general path lets PyNumber_Multiply raise Python's own error instead.
    if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *out = n;
    return true;
}

// sha256_hash(t0 * c0 + t1 * c1 + t2 * c2 + t3) for exact str texts.  Returns the digest as
// hex in `hex` (and *native = true) when it was computed natively, otherwise as an object.
Ref combined_digest(PyObject* const texts[4], PyObject* const counts[3], char hex[], bool* native) noexcept {
    *native = false;
    // One piece per repeated text: t0, t1 and t2 with their counts. The loop stops at the first
    // count that is not a usable exact int.
    Piece pieces[4];
    bool exact = true;
    for (int i = 0; i < 3 && exact; ++i) {
        pieces[i].text = texts[i];
        exact = piece_count(counts[i], &pieces[i].count);
    }
    // The last text is always appended exactly once.
    pieces[3] = Piece{texts[3], 1};
    if (exact) {
        // When native_hex succeeds, the digest is left in `hex`. Py_None is returned only as a
        // non-null marker, so a null result still means an exception is set.
        if (g_sha256_hash.native_hex(pieces, hex)) {
            *native = true;
            return Ref::borrow(Py_None);
        }
        // When native_hex declines, the same pieces are hashed through g_sha256_hash and the
        // digest comes back as an object.
        return g_sha256_hash(pieces);
    }
    // A count that is not an exact int: the text is built the way Python evaluates
    // `t0 * c0 + t1 * c1 + t2 * c2 + t3`, so every error is Python's own.
    Ref text(PyNumber_Multiply(texts[0], counts[0]));
    for (int i = 1; i < 3 && text; ++i) {
        Ref part(PyNumber_Multiply(texts[i], counts[i]));
        text = part ? Ref(PyNumber_Add(text.get(), part.get())) : Ref();
    }
    if (text) text = Ref(PyNumber_Add(text.get(), texts[3]));
    if (!text) return Ref();
    // An exact str goes to g_sha256_hash. Anything else is passed to whatever sha256_hash the
    // module's globals hold at call time.
    if (PyUnicode_CheckExact(text.get())) return g_sha256_hash(text.get());
    Ref fn = qen::global(n_sha256_hash);
    return fn ? Ref(PyObject_CallOneArg(fn.get(), text.get())) : Ref();
}

// hash_value[start:stop] + hash_value[-suffix:]
Ref cut(PyObject* hash, PyObject* start, PyObject* stop, PyObject* suffix) noexcept {
    // Evaluated in Python's order: the head slice, then -suffix, then the tail slice, then the
    // addition. Each step runs only if every earlier one succeeded, so the first error is the one
    // reported.
    Ref head_slice(PySlice_New(start, stop, nullptr));
    Ref head(head_slice ? PyObject_GetItem(hash, head_slice.get()) : nullptr);
    Ref from(head ? PyNumber_Negative(suffix) : nullptr);
    Ref tail_slice(from ? PySlice_New(from.get(), nullptr, nullptr) : nullptr);
    Ref tail(tail_slice ? PyObject_GetItem(hash, tail_slice.get()) : nullptr);
    return tail ? Ref(PyNumber_Add(head.get(), tail.get())) : Ref();
}

// hex[start:start + length] + hex[-suffix:] for 0 <= start, start + length <= 64, 1 <= suffix <= 9.
PyObject* cut_hex(const char* hex, int start, int length, int suffix) noexcept {
    // A maxchar of 127 makes a compact one-byte ASCII str, so the hex characters can be copied
    // into its buffer directly. Example: start 2, length 5, suffix 3 gives hex[2:7] + hex[-3:], an
    // 8-character str.
    PyObject* s = PyUnicode_New(length + suffix, 127);
    if (!s) return nullptr;
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
    std::memcpy(out, hex + start, static_cast<std::size_t>(length));
    std::memcpy(out + length, hex + hex_len - suffix, static_cast<std::size_t>(suffix));
    return s;
}

// Consumes both references. A null on either side means its builder already set an exception, so
// none is raised here.
PyObject* pair(Ref a, Ref b) noexcept {
    if (!a || !b) return nullptr;
    return PyTuple_Pack(2, a.get(), b.get());
}

// The account and password of the stored-record and query credentials, from the digest, the
// weight digits at positions salt4 and salt5, and the suffix lengths salt1 and salt2.
PyObject* credentials(PyObject* hash, bool native, const char* hex, qen::WeightText& weight,
                      PyObject* const salts[4]) noexcept {
    // digit4 is read before digit5, and both before either zero_to_one call. Any failure among
    // them returns null with the exception left set.
    Ref digit4 = weight.digit_at_position(salts[2]);
    if (!digit4) return nullptr;
    Ref digit5 = weight.digit_at_position(salts[3]);
    if (!digit5 || !zero_to_one(digit4) || !zero_to_one(digit5)) return nullptr;
    // The cuts come straight from the hex buffer only when small_digit yields at least 1 for both
    // weight digits and both suffix salts. Example: d4 = 3 and s1 = 2 give account hex[2:7] +
    // hex[-2:]. d5 = 1 and s2 = 4 give password hex[0:7] + hex[-4:].
    if (native) {
        const int d4 = small_digit(digit4.get()), d5 = small_digit(digit5.get());
        const int s1 = small_digit(salts[0]), s2 = small_digit(salts[1]);
        if (d4 >= 1 && d5 >= 1 && s1 >= 1 && s2 >= 1) {
            return pair(Ref(cut_hex(hex, d4 - 1, 5, s1)), Ref(cut_hex(hex, d5 - 1, 7, s2)));
        }
    }
    Ref hex_str;
    // A natively computed digest whose digits or salts were not all small is turned into a real
    // str first, so the general slicing below works on a Python object.
    if (native) {
        hex_str = Ref(qen::sha256::hex_str(hex));
        if (!hex_str) return nullptr;
        hash = hex_str.get();
    }
    // start = digit4 - 1 and stop = start + 5 are computed with Python arithmetic, so unusual
    // digit values give Python's own results or errors. The account is cut before the password, so
    // an account error wins.
    Ref start(PyNumber_Subtract(digit4.get(), k_one));
    Ref stop(start ? PyNumber_Add(start.get(), k_five) : nullptr);
    Ref account(stop ? cut(hash, start.get(), stop.get(), salts[0]) : Ref());
    if (!account) return nullptr;
    start = Ref(PyNumber_Subtract(digit5.get(), k_one));
    stop = Ref(start ? PyNumber_Add(start.get(), k_seven) : nullptr);
    Ref password(stop ? cut(hash, start.get(), stop.get(), salts[1]) : Ref());
    return pair(std::move(account), std::move(password));
}

// ----- checks shared by the stored-record and query credentials -----------------------------------

// weight_param <= 0 for an exact int.
bool not_positive(PyObject* w) noexcept {
    // An int too wide for long long is decided by the sign of the overflow: overflow -1 means a
    // negative value, so it counts as not positive; overflow +1 means positive.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(w, &overflow);
    if (overflow != 0) return overflow < 0;
    return v <= 0;
}

// The unguarded steps: empty texts, the weight, the missing salts; then reads the four salts.
bool check_inputs(PyObject* const* a, PyObject* empty_message, Ref salts[4]) noexcept {
    // The three texts are declared Kind::Str. The empty check runs first, then the weight check,
    // then the salt keys. The caller's message tells the two credential kinds apart.
    if (PyUnicode_GET_LENGTH(a[0]) == 0 || PyUnicode_GET_LENGTH(a[1]) == 0 ||
        PyUnicode_GET_LENGTH(a[2]) == 0) {
        qen::raise_error(n_CredentialGenerationError, empty_message);
        return false;
    }
    if (not_positive(a[3])) {
        qen::raise_error(n_CredentialGenerationError, t_weight_not_positive);
        return false;
    }
    // `key not in salts` for each key in order, then salts[key] for each: one lookup per key
    // answers both (only a key object of another type with a colliding hash could tell).
    PyObject* map = a[4];
    // Keys are tried in the required_salts order, so with salt2 and salt5 both missing only salt2
    // is reported. Each found value is kept for the caller.
    for (int i = 0; i < 4; ++i) {
        PyObject* v = PyDict_GetItemWithError(map, *required_salts[i]);
        if (!v) {
            // A null with an exception already set is a failed lookup, and that error propagates
            // unchanged. Only a plain absence raises the missing-salt message.
            if (!PyErr_Occurred()) qen::raise_error(n_CredentialGenerationError, t_missing[i]);
            return false;
        }
        salts[i] = Ref::borrow(v);
    }
    return true;
}

// ----- stored-record and query credentials ------------------------------------------------------

const qen::Guard stored_guard{n_CredentialGenerationError, t_stored_prefix, qen::Chain::Context};
// Each guard pairs CredentialGenerationError with its message prefix and Chain::Context. The raw
// errors of the matching derive_* or cipher call are handed to it by finish.
const qen::Guard query_guard{n_CredentialGenerationError, t_query_prefix, qen::Chain::Context};

// The guarded part of generate_derived_credentials; errors are raw.
PyObject* derive_stored(PyObject* const* a, PyObject* const salts[4]) noexcept {
    // Counts for the stored-record digest: the ninth weight digit (1 when there are fewer than
    // nine), then the digit at position salt2, then the one at salt1. They are read in that order
    // and stop at the first failure.
    qen::WeightText weight(g_safe_int);
    if (!weight.init(a[3])) return nullptr;
    Ref count9 = weight.size() > 8 ? weight.digit_at(8) : Ref::borrow(k_one);
    Ref count2(count9 ? weight.digit_at_position(salts[1]).release() : nullptr);
    Ref count1(count2 ? weight.digit_at_position(salts[0]).release() : nullptr);
    if (!count1) return nullptr;

    // The digest covers info_type * count9 + site_seal * count2 + agent_name * count1 + info_type.
    PyObject* const texts[4] = {a[0], a[2], a[1], a[0]};
    PyObject* const counts[3] = {count9.get(), count2.get(), count1.get()};
    char hex[qen::sha256::hex_len];
    bool native;
    Ref hash = combined_digest(texts, counts, hex, &native);
    if (!hash) return nullptr;
    // Only an object digest can be empty or shorter than 64 characters. A native one always fills
    // the sha256::hex_len buffer.
    if (!native) {
        // if not hash_value or len(hash_value) < 64: raise CredentialGenerationError(...)
        const int bad = qen::salts::too_short(hash.get());
        if (bad < 0) return nullptr;
        if (bad) return qen::raise_error(n_CredentialGenerationError, t_hash_failed);
    }
    return credentials(hash.get(), native, hex, weight, salts);
}

// The digit range of every salt is checked after check_inputs and outside the guard. Its error is
// raised before derive_stored runs.
PyObject* generate_derived_credentials(PyObject* const* a) noexcept {
    Ref salts[4];
    if (!check_inputs(a, t_empty_stored, salts)) return nullptr;
    for (const Ref& s : salts) {
        const int ok = qen::salts::in_digit_range(s.get());
        if (ok < 0) return nullptr;
        if (!ok) return qen::raise_error(n_CredentialGenerationError, t_salt_range);
    }
    PyObject* const values[4] = {salts[0].get(), salts[1].get(), salts[2].get(), salts[3].get()};
    // finish receives derive_stored's result even when it is null, with the exception still set.
    return stored_guard.finish(qen::Result::Tuple, derive_stored(a, values));
}

// The guarded part of generate_query_credentials; errors are raw.
PyObject* derive_query(PyObject* const* a, PyObject* const salts[4]) noexcept {
    qen::WeightText weight(g_safe_int);
    if (!weight.init(a[3])) return nullptr;
    // Query counts are the ninth and seventh weight digits, each 1 when the weight is too short.
    // The seventh digit repeats both disk_id and agent_name.
    Ref count9 = weight.size() > 8 ? weight.digit_at(8) : Ref::borrow(k_one);
    Ref count7(count9 ? (weight.size() > 6 ? weight.digit_at(6) : Ref::borrow(k_one)).release()
                      : nullptr);
    if (!count7) return nullptr;

    PyObject* const texts[4] = {a[0], a[2], a[1], a[0]};
    PyObject* const counts[3] = {count9.get(), count7.get(), count7.get()};
    char hex[qen::sha256::hex_len];
    bool native;
    Ref hash = combined_digest(texts, counts, hex, &native);
    if (!hash) return nullptr;
    // Unlike the stored-record path, no digest-length check is made here.
    return credentials(hash.get(), native, hex, weight, salts);
}

PyObject* generate_query_credentials(PyObject* const* a) noexcept {
    Ref salts[4];
    if (!check_inputs(a, t_empty_query, salts)) return nullptr;
    PyObject* const values[4] = {salts[0].get(), salts[1].get(), salts[2].get(), salts[3].get()};
    return query_guard.finish(qen::Result::Tuple, derive_query(a, values));
}

// ----- verification ------------------------------------------------------------------------------

// `a == b` as an object: exact str compared without an early exit, otherwise as Python does.
using qen::salts::equal;

// The expected pair is regenerated through the module's generate_derived_credentials global, with
// disk_id in the site_seal position. A replaced global is therefore the one that runs.
PyObject* compare_credentials(PyObject* const* a) noexcept {
    // expected_account, expected_password = generate_derived_credentials(
    //     info_type, agent_name, disk_id, weight_param, salts)
    PyObject* const args[5] = {a[2], a[3], a[4], a[5], a[6]};
    Ref result = qen::call_own(n_generate_derived_credentials, args, 5);
    Ref expected[2];
    if (!result || !qen::unpack(result.get(), 2, expected)) return nullptr;
    // return extract_account == expected_account and extract_password == expected_password
    Ref same(equal(a[0], expected[0].get()));
    if (!same) return nullptr;
    const int truth = PyObject_IsTrue(same.get());
    if (truth <= 0) return truth < 0 ? nullptr : same.release();
    return equal(a[1], expected[1].get());
}

// Any exception from regeneration, unpacking or comparison is not propagated as-is; it is handed
// to false_unless_interrupted.
PyObject* verify_derived_credentials(PyObject* const* a) noexcept {
    PyObject* r = compare_credentials(a);
    return r ? r : qen::salts::false_unless_interrupted();
}

// ----- migration credentials -------------------------------------------------------------------

const qen::Guard migration_guard{n_CredentialGenerationError, t_migration_prefix, qen::Chain::Context};

// `salts.get(key, 1) or 1`
Ref salt_or_one(PyObject* salts, PyObject* key) noexcept {
    // A missing key gives 1 and a failed lookup gives null. A falsy value such as 0 or None also
    // becomes 1; a truthy value is returned unchanged.
    PyObject* v = PyDict_GetItemWithError(salts, key);
    if (!v) return PyErr_Occurred() ? Ref() : Ref::borrow(k_one);
    Ref value = Ref::borrow(v);
    const int truth = PyObject_IsTrue(value.get());
    if (truth < 0) return Ref();
    return truth ? value : Ref::borrow(k_one);
}

// The guarded part of generate_migration_credentials; errors are raw.
PyObject* derive_migration(PyObject* key, PyObject* salts) noexcept {
    // The migration digest covers the key text alone, as a single piece repeated once.
    const Piece whole{key, 1};
    char hex[qen::sha256::hex_len];
    const bool native = g_sha256_hash.native_hex({&whole, 1}, hex);
    // As in combined_digest, Py_None marks a digest left in `hex`.
    Ref hash(native ? Py_NewRef(Py_None) : g_sha256_hash(key).release());
    if (!hash) return nullptr;
    // Salts are read in the order salt4, salt1, salt5, salt2. A failing lookup or truth test stops
    // the remaining reads.
    Ref salt4 = salt_or_one(salts, n_salt4);
    Ref salt1(salt4 ? salt_or_one(salts, n_salt1).release() : nullptr);
    Ref salt5(salt1 ? salt_or_one(salts, n_salt5).release() : nullptr);
    Ref salt2(salt5 ? salt_or_one(salts, n_salt2).release() : nullptr);
    if (!salt2) return nullptr;
    if (native) {
        const int s4 = small_digit(salt4.get()), s1 = small_digit(salt1.get());
        const int s5 = small_digit(salt5.get()), s2 = small_digit(salt2.get());
        // Example: salt4 = 3, salt1 = 2, salt5 = 1, salt2 = 4 give account hex[2:7] + hex[-2:] and
        // password hex[0:7] + hex[-4:].
        if (s4 >= 1 && s1 >= 1 && s5 >= 1 && s2 >= 1) {
            return pair(Ref(cut_hex(hex, s4 - 1, 5, s1)), Ref(cut_hex(hex, s5 - 1, 7, s2)));
        }
        // Salts that are not all small send a native digest down the general path as a real str.
        hash = Ref(qen::sha256::hex_str(hex));
        if (!hash) return nullptr;
    }
    // migrate_key_hash[salt4 - 1:salt4 + 4] + migrate_key_hash[-salt1:]
    Ref start(PyNumber_Subtract(salt4.get(), k_one));
    // stop is salt4 + 4 rather than start + 5. This follows the Python expression's own operands;
    // for ints both give the same bound.
    Ref stop(start ? PyNumber_Add(salt4.get(), k_four) : nullptr);
    Ref account(stop ? cut(hash.get(), start.get(), stop.get(), salt1.get()) : Ref());
    if (!account) return nullptr;
    // migrate_key_hash[salt5 - 1:salt5 + 6] + migrate_key_hash[-salt2:]
    start = Ref(PyNumber_Subtract(salt5.get(), k_one));
    stop = Ref(start ? PyNumber_Add(salt5.get(), k_six) : nullptr);
    Ref password(stop ? cut(hash.get(), start.get(), stop.get(), salt2.get()) : Ref());
    return pair(std::move(account), std::move(password));
}

PyObject* generate_migration_credentials(PyObject* const* a) noexcept {
    // The empty checks run before the guard. A non-empty dict lacking some salts still succeeds,
    // because each missing salt counts as 1.
    if (PyUnicode_GET_LENGTH(a[0]) == 0) {
        return qen::raise_error(n_CredentialGenerationError, t_migrate_key_empty);
    }
    if (PyDict_GET_SIZE(a[1]) == 0) return qen::raise_error(n_CredentialGenerationError, t_salts_empty);
    return migration_guard.finish(qen::Result::Tuple, derive_migration(a[0], a[1]));
}

// ----- AES wrappers ------------------------------------------------------------------------------

const qen::Guard encrypt_guard{n_CredentialGenerationError, t_encrypt_prefix, qen::Chain::Context};
const qen::Guard decrypt_guard{n_CredentialGenerationError, t_decrypt_prefix, qen::Chain::Context};

// from .digest_kernel import sha256_hash
// from .lane_cipher import <cipher>
// return <cipher>(text, sha256_hash(key))
PyObject* through_lane_cipher(PyObject* cipher_name, PyObject* text, PyObject* key) noexcept {
    // Both names are imported afresh on every call (relative imports, level 1), so a rebound
    // sha256_hash or cipher is the one used. Steps run in order: hash import, cipher import, key
    // digest, cipher call.
    Ref hash_fn = qen::import_from(n_digest_kernel, 1, n_sha256_hash);
    Ref cipher(hash_fn ? qen::import_from(n_lane_cipher, 1, cipher_name).release() : nullptr);
    Ref key_hash(cipher ? g_sha256_hash.call(hash_fn.get(), key).release() : nullptr);
    if (!key_hash) return nullptr;
    PyObject* args[2] = {text, key_hash.get()};
    // The cipher's result or error is returned raw, to be finished by the caller's guard.
    return PyObject_Vectorcall(cipher.get(), args, 2, nullptr);
}

PyObject* aes_encrypt(PyObject* const* a) noexcept {
    // Plaintext and key are declared Kind::Str. Emptiness is checked before the guard, so this
    // error is raised before the cipher is reached.
    if (PyUnicode_GET_LENGTH(a[0]) == 0 || PyUnicode_GET_LENGTH(a[1]) == 0) {
        return qen::raise_error(n_CredentialGenerationError, t_plain_empty);
    }
    return encrypt_guard.finish(qen::Result::Str,
                                through_lane_cipher(n_encrypt_with_lane_cipher, a[0], a[1]));
}

PyObject* aes_decrypt(PyObject* const* a) noexcept {
    // Same checks as aes_encrypt, on the ciphertext and key.
    if (PyUnicode_GET_LENGTH(a[0]) == 0 || PyUnicode_GET_LENGTH(a[1]) == 0) {
        return qen::raise_error(n_CredentialGenerationError, t_cipher_empty);
    }
    return decrypt_guard.finish(qen::Result::Str,
                                through_lane_cipher(n_decrypt_with_lane_cipher, a[0], a[1]));
}

// ----- declarations ------------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

// Each table's order sets the index of each argument in `a`. a[2] is site_seal here, disk_id for
// the query and migration inputs.
constexpr Param stored_params[] = {
    {"info_type", Kind::Str, "str"},     {"agent_name", Kind::Str, "str"},
    {"site_seal", Kind::Str, "str"},     {"weight_param", Kind::Int, "int"},
    {"salts", Kind::Dict, "Dict[str, int]"},
};
constexpr Param query_params[] = {
    {"info_type", Kind::Str, "str"},     {"agent_name", Kind::Str, "str"},
    {"disk_id", Kind::Str, "str"},       {"weight_param", Kind::Int, "int"},
    {"salts", Kind::Dict, "Dict[str, int]"},
};
// verify_derived_credentials reads a[2] through a[6] as the five arguments of
// generate_derived_credentials.
constexpr Param verify_params[] = {
    {"extract_account", Kind::Str, "str"}, {"extract_password", Kind::Str, "str"},
    {"info_type", Kind::Str, "str"},       {"agent_name", Kind::Str, "str"},
    {"disk_id", Kind::Str, "str"},         {"weight_param", Kind::Int, "int"},
    {"salts", Kind::Dict, "Dict[str, int]"},
};
constexpr Param migration_params[] = {
    {"migrate_key", Kind::Str, "str"},
    {"salts", Kind::Dict, "Dict[str, int]"},
};
constexpr Param encrypt_params[] = {{"plaintext", Kind::Str, "str"}, {"key", Kind::Str, "str"}};
constexpr Param decrypt_params[] = {{"ciphertext", Kind::Str, "str"}, {"key", Kind::Str, "str"}};

// Five of the six definitions set result_in_body: the ones whose bodies end in Guard::finish with
// their Result. verify_derived_credentials sets neither.
const qen::FunctionDef fn_generate_derived_credentials{
    .name = "generate_derived_credentials",
    .params = stored_params,
    .body = generate_derived_credentials,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str]",
    .doc = "生成派生凭证（extract_account和extract_password）\n"
           "\n"
           "功能：\n"
           "    将信息类型、初始环境密文与Agent名称按权重参数各位数字重复后拼接，再接一次信息类型，\n"
           "    计算SHA-256；账号取哈希中由salt4位数字定位的5个字符加末尾salt1个字符，\n"
           "    密码取由salt5位数字定位的7个字符加末尾salt2个字符\n"
           "\n"
           "入参：\n"
           "    info_type: 信息类型\n"
           "    agent_name: Agent名称\n"
           "    site_seal: 初始环境密文\n"
           "    weight_param: 个性化权重参数（正整数）\n"
           "    salts: 动态盐字典，需包含salt1、salt2、salt4、salt5（1-9）\n"
           "\n"
           "出参：\n"
           "    (extract_account, extract_password)\n"
           "\n"
           "异常：\n"
           "    CredentialGenerationError: 入参无效或生成失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_generate_query_credentials{
    .name = "generate_query_credentials",
    .params = query_params,
    .body = generate_query_credentials,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str]",
    .doc = "生成查询用派生凭证\n"
           "\n"
           "功能：\n"
           "    以硬盘ID代替初始环境密文，按权重参数第9位与第7位数字重复后拼接并计算SHA-256，\n"
           "    账号与密码的截取方式与派生凭证相同；动态盐取值不做范围检查\n"
           "\n"
           "入参：\n"
           "    info_type: 信息类型\n"
           "    agent_name: Agent名称\n"
           "    disk_id: 硬盘ID\n"
           "    weight_param: 个性化权重参数（正整数）\n"
           "    salts: 动态盐字典，需包含salt1、salt2、salt4、salt5\n"
           "\n"
           "出参：\n"
           "    (extract_account, extract_password)\n"
           "\n"
           "异常：\n"
           "    CredentialGenerationError: 入参无效或生成失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_verify_derived_credentials{
    .name = "verify_derived_credentials",
    .params = verify_params,
    .body = verify_derived_credentials,
    .result = Result::Any,
    .return_annotation = "bool",
    .doc = "验证派生凭证\n"
           "\n"
           "功能：\n"
           "    以硬盘ID作为第三个文本重新生成派生凭证，与给定的账号和密码比较\n"
           "\n"
           "入参：\n"
           "    extract_account: 待验证的账号\n"
           "    extract_password: 待验证的密码\n"
           "    info_type: 信息类型\n"
           "    agent_name: Agent名称\n"
           "    disk_id: 硬盘ID\n"
           "    weight_param: 个性化权重参数\n"
           "    salts: 动态盐字典\n"
           "\n"
           "出参：\n"
           "    一致返回True；不一致或生成失败返回False\n",
};

const qen::FunctionDef fn_generate_migration_credentials{
    .name = "generate_migration_credentials",
    .params = migration_params,
    .body = generate_migration_credentials,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str]",
    .doc = "生成迁移凭证（迁移虚拟账户和迁移虚拟密码）\n"
           "\n"
           "功能：\n"
           "    计算迁移密钥的SHA-256；账户取第salt4位起的5个字符加末尾salt1个字符，\n"
           "    密码取第salt5位起的7个字符加末尾salt2个字符；缺少或为假的动态盐按1处理\n"
           "\n"
           "入参：\n"
           "    migrate_key: 迁移密钥\n"
           "    salts: 动态盐字典\n"
           "\n"
           "出参：\n"
           "    (migration_account, migration_password)\n"
           "\n"
           "异常：\n"
           "    CredentialGenerationError: 入参为空或生成失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_aes_encrypt{
    .name = "aes_encrypt",
    .params = encrypt_params,
    .body = aes_encrypt,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "AES-256-CBC 加密\n"
           "\n"
           "功能：\n"
           "    以密钥文本的SHA-256作为密钥N，调用lane_cipher加密，返回Base64密文\n"
           "\n"
           "入参：\n"
           "    plaintext: 明文\n"
           "    key: 密钥文本\n"
           "\n"
           "出参：\n"
           "    Base64密文\n"
           "\n"
           "异常：\n"
           "    CredentialGenerationError: 入参为空或加密失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_aes_decrypt{
    .name = "aes_decrypt",
    .params = decrypt_params,
    .body = aes_decrypt,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "AES-256-CBC 解密\n"
           "\n"
           "功能：\n"
           "    以密钥文本的SHA-256作为密钥N，调用lane_cipher解密Base64密文\n"
           "\n"
           "入参：\n"
           "    ciphertext: Base64密文\n"
           "    key: 密钥文本\n"
           "\n"
           "出参：\n"
           "    明文\n"
           "\n"
           "异常：\n"
           "    CredentialGenerationError: 入参为空或解密失败时抛出\n",
    .result_in_body = true,
};

// Each step runs only if all earlier ones succeeded. g_sha256_hash and g_safe_int are bound before
// any function exists, and typing's Dict and Tuple are imported before the functions that use
// them.
bool exec(qen::ModuleBuilder& m) noexcept {
    return g_sha256_hash.bind(m) && g_safe_int.bind(m) &&
           m.from_import("typing", "Dict") && m.from_import("typing", "Tuple") &&
           m.exception("CredentialGenerationError", "派生凭证生成异常") &&
           m.function(fn_generate_derived_credentials) &&
           m.function(fn_generate_query_credentials) && m.function(fn_verify_derived_credentials) &&
           m.function(fn_generate_migration_credentials) && m.function(fn_aes_encrypt) &&
           m.function(fn_aes_decrypt);
}

}  // namespace

// Registers the module under the name access_minter with its docstring and exec.
QEN_MODULE(access_minter, module_doc, exec)

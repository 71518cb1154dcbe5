// site_seal: binds the installation to its host.  The disk ID repeated salt4 times followed by
// the CPU serial repeated salt2 times is hashed into the site seal, and an account and a
// password are cut out of it; a degraded variant serves hosts whose identifiers could not be
// collected, and a stored seal can be verified or cut again.
//
// Salts are whatever the caller's map holds.  While they are exact ints (the salt map of
// rolling_pepper) the text is hashed in pieces without being built and the cuts are copied
// natively; any other value takes each step through the C API in the order Python evaluates
// it, so results and errors are Python's own.
#include <span>

#include "frame.hpp"

namespace {

using qen::Ref;
using qen::k_zero;

// Passed to QEN_MODULE at the end of the file as the module's docstring. Its concatenation rule
// and cut rule are what seal_triple and extract_credentials_from_cipher carry out.
constexpr const char* module_doc =
    "初始环境密文生成模块\n"
    "\n"
    "用途：\n"
    "- 系统初始化时由CPU序列号、硬盘ID与动态盐生成初始环境密文\n"
    "- 从初始环境密文中截取账户（extract_account）与密码（extract_password）\n"
    "- 验证已保存的初始环境密文，或从中重新提取账户和密码\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》初始环境密文章节\n"
    "\n"
    "限制条件：\n"
    "- 哈希算法：SHA-256，输出64位十六进制字符串\n"
    "- 拼接规则：硬盘ID重复salt4次 + CPU序列号重复salt2次，中间无分隔符\n"
    "- extract_account：密文第salt2位至第5位，再接密文末尾salt5位（位置从1开始计数）\n"
    "- extract_password：密文第salt1位至第20位，再接密文末尾salt1位（位置从1开始计数）\n";

// Every error this module raises itself uses this class, either through raise_error or through the
// two guards. exec creates the class before any function is registered.
qen::Name n_SiteSealError{"SiteSealError"};
// call_generate resolves this name at call time. Rebinding generate_site_seal in the module
// therefore changes what both the fallback's ordinary path and verify_site_seal compute.
qen::Name n_generate_site_seal{"generate_site_seal"};

// Dict keys looked up in the caller's salts. salt3 is never read here.
qen::Name n_salt1{"salt1"};
qen::Name n_salt2{"salt2"};
qen::Name n_salt4{"salt4"};
qen::Name n_salt5{"salt5"};

// Raised unwrapped by generate_site_seal when either identifier has length 0. Whitespace-only text
// passes.
qen::Text t_ids_empty{"CPU序列号和硬盘ID不能为空"};
qen::Text t_missing_salt1{"动态盐不完整，缺少salt1"};
qen::Text t_missing_salt2{"动态盐不完整，缺少salt2"};
qen::Text t_missing_salt4{"动态盐不完整，缺少salt4"};
qen::Text t_missing_salt5{"动态盐不完整，缺少salt5"};
qen::Text t_salt_range{"动态盐值必须在1-9之间"};
// Raised only from the strict path of seal_triple, when too_short reports the digest.
qen::Text t_hash_failed{"哈希计算失败"};
qen::Text t_invalid_seal{"环境密文格式无效"};
qen::Text t_generation_prefix{"环境密文生成失败: "};
qen::Text t_extraction_prefix{"提取凭证失败: "};

// Bound to the module by exec; digest_repeated hashes through it.
qen::Sha256Hash sha256_hash;

// The shortest text extract_credentials_from_cipher accepts. It equals the length of a SHA-256 hex
// digest. Longer text is accepted and cut the same way.
constexpr Py_ssize_t seal_len = 64;
// Fixed end of the account slice. For example, with salt2 = 3 and salt5 = 2 the doc's rule gives
// characters 3 to 5 plus the last 2, so 5 characters.
constexpr long long account_end = 5;
// Fixed end of the password slice. With salt1 = 4 the doc's rule gives characters 4 to 20 plus the
// last 4, so 21 characters.
constexpr long long password_end = 20;

using qen::salts::cut;
using qen::salts::too_short;

// sha256_hash(first * n_first + second * n_second), through the module's sha256_hash.
Ref digest_repeated(PyObject* first, PyObject* n_first, PyObject* second,
                    PyObject* n_second) noexcept {
    // Each piece is text times count, as in Python. For example, disk "AB" with salt4 = 2 and cpu
    // "C" with salt2 = 3 hash "ABABCCC".
    return sha256_hash.repeated(first, n_first, second, n_second);
}

// (site seal, extract_account, extract_password).  `strict` is the checked generation: a short
// digest is refused and the cut starts stay inside the seal.  Errors are raw.
PyObject* seal_triple(PyObject* cpu, PyObject* disk, PyObject* salt1, PyObject* salt2,
                      PyObject* salt4, PyObject* salt5, bool strict) noexcept {
    // Disk comes first and the CPU serial second. Swapping the arguments would change every seal
    // and so every derived credential.
    Ref seal = digest_repeated(disk, salt4, cpu, salt2);
    if (!seal) return nullptr;
    // too_short returns a negative value when its own check fails (an error is pending), zero when
    // the digest is long enough, and positive when it must be refused.
    if (strict) {
        const int bad = too_short(seal.get());
        if (bad < 0) return nullptr;
        if (bad) return qen::raise_error(n_SiteSealError, t_hash_failed);
    }
    // The account is cut before the password. A failed account cut leaves password empty, so the
    // error that is already pending is the one returned.
    Ref account = cut(seal.get(), salt2, account_end, salt5, strict);
    Ref password(account ? cut(seal.get(), salt1, password_end, salt1, strict) : Ref());
    // PyTuple_Pack takes its own references, so the three Refs drop theirs on return. If any step
    // failed, the result is null with the first error still set.
    return password ? PyTuple_Pack(3, seal.get(), account.get(), password.get()) : nullptr;
}

// ----- the salt checks ----------------------------------------------------------------------------

const qen::salts::Key generation_keys[] = {
    {n_salt1, t_missing_salt1}, {n_salt2, t_missing_salt2},
    {n_salt4, t_missing_salt4}, {n_salt5, t_missing_salt5}};
// Extraction never hashes, so salt4 is neither required nor checked. The order here fixes the
// slots of s in extract_credentials_from_cipher.
const qen::salts::Key extraction_keys[] = {
    {n_salt1, t_missing_salt1}, {n_salt2, t_missing_salt2}, {n_salt5, t_missing_salt5}};

// Fills out[i] for keys[i] in order. It raises SiteSealError with that key's missing-salt message,
// or with t_salt_range, before any hashing.
bool checked_salts(PyObject* salts, std::span<const qen::salts::Key> keys, Ref* out) noexcept {
    return qen::salts::checked(salts, keys, out, n_SiteSealError, t_salt_range);
}

// ----- functions ----------------------------------------------------------------------------------

const qen::Guard generation_guard{n_SiteSealError, t_generation_prefix, qen::Chain::Context};
// Wraps extraction failures in SiteSealError with the extraction prefix, chained by context.
const qen::Guard extraction_guard{n_SiteSealError, t_extraction_prefix, qen::Chain::Context};

// The empty-identifier check and the salt checks return directly and skip generation_guard. Only
// failures inside seal_triple reach the guard, which adds the generation prefix and checks the
// tuple result.
PyObject* generate_site_seal(PyObject* const* a) noexcept {
    PyObject* cpu_serial = a[0];
    PyObject* disk_id = a[1];
    // Relies on the declared Str parameters, since the length macro needs a str.
    if (PyUnicode_GET_LENGTH(cpu_serial) == 0 || PyUnicode_GET_LENGTH(disk_id) == 0) {
        return qen::raise_error(n_SiteSealError, t_ids_empty);
    }
    // The slots follow generation_keys. seal_triple gets them as salt1, salt2, salt4, salt5.
    Ref s[4];  // salt1, salt2, salt4, salt5
    if (!checked_salts(a[2], generation_keys, s)) return nullptr;
    return generation_guard.finish(
        qen::Result::Tuple,
        seal_triple(cpu_serial, disk_id, s[0].get(), s[1].get(), s[2].get(), s[3].get(), true));
}

// generate_site_seal(cpu_serial, disk_id, salts) through the module's current binding.
Ref call_generate(PyObject* const* args) noexcept {
    // Exactly three arguments, taken from whatever array is given. verify_site_seal passes its own
    // array shifted by one.
    return qen::call_own(n_generate_site_seal, args, 3);
}

// degraded decides whether the identifiers are marked as failed and fills cpu, disk and s.
// Unmarked input goes through the ordinary generate_site_seal, with all its checks and wrapping.
PyObject* generate_site_seal_with_fallback(PyObject* const* a) noexcept {
    PyObject* cpu_serial = a[0];
    PyObject* disk_id = a[1];
    PyObject* salts = a[2];
    // The same order as generation_keys, so s[0..3] are salt1, salt2, salt4, salt5 here too.
    PyObject* const keys[] = {n_salt1, n_salt2, n_salt4, n_salt5};
    PyObject *cpu, *disk;
    Ref s[4];
    const int marked = qen::salts::degraded(cpu_serial, disk_id, salts, keys, &cpu, &disk, s);
    // A negative result is an error from degraded itself and is returned unchanged.
    if (marked < 0) return nullptr;
    if (!marked) return call_generate(a).release();
    // The marked path uses non-strict cuts, no digest length check and no guard. Errors raised
    // here reach the caller unwrapped.
    return seal_triple(cpu, disk, s[0].get(), s[1].get(), s[2].get(), s[3].get(), false);
}

// generate_site_seal(cpu_serial, disk_id, salts)[0] == site_seal, False on an ordinary failure.
PyObject* verify_site_seal(PyObject* const* a) noexcept {
    // a + 1 skips site_seal, leaving cpu_serial, disk_id and salts. A null result from
    // call_generate is passed on to verify, which compares item 0 of the triple.
    return qen::salts::verify(a[0], call_generate(a + 1), /*first_item=*/true);
}

// Cuts the stored text directly, with no hashing and no guard around the length and salt checks.
// Only the cut and pack results go through extraction_guard.
PyObject* extract_credentials_from_cipher(PyObject* const* a) noexcept {
    PyObject* seal = a[0];
    if (PyUnicode_GET_LENGTH(seal) < seal_len) return qen::raise_error(n_SiteSealError, t_invalid_seal);
    // s[0] is salt1, which serves as both the start and the tail count of the password. s[1] is
    // salt2 and s[2] is salt5, used for the account.
    Ref s[3];  // salt1, salt2, salt5
    if (!checked_salts(a[1], extraction_keys, s)) return nullptr;
    Ref account = cut(seal, s[1].get(), account_end, s[2].get(), false);
    Ref password(account ? cut(seal, s[0].get(), password_end, s[0].get(), false) : Ref());
    return extraction_guard.finish(
        qen::Result::Tuple,
        password ? PyTuple_Pack(2, account.get(), password.get()) : nullptr);
}

// ----- declarations -------------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

// Shared by generate_site_seal and its fallback, so both take the same three arguments.
constexpr Param generate_params[] = {{"cpu_serial", Kind::Str, "str"},
                                     {"disk_id", Kind::Str, "str"},
                                     {"salts", Kind::Dict, "dict"}};
// site_seal comes first so that the remaining three line up with generate_params when
// verify_site_seal passes a + 1.
constexpr Param verify_params[] = {{"site_seal", Kind::Str, "str"},
                                   {"cpu_serial", Kind::Str, "str"},
                                   {"disk_id", Kind::Str, "str"},
                                   {"salts", Kind::Dict, "dict"}};
constexpr Param extract_params[] = {{"site_seal", Kind::Str, "str"}, {"salts", Kind::Dict, "dict"}};

const qen::FunctionDef fn_generate_site_seal{
    .name = "generate_site_seal",
    .params = generate_params,
    .body = generate_site_seal,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str, str]",
    .doc = "生成初始环境密文及提取账户密码\n"
           "\n"
           "功能：\n"
           "    将硬盘ID重复salt4次、CPU序列号重复salt2次后拼接，计算SHA-256得到初始环境密文；\n"
           "    extract_account为密文第salt2位至第5位加末尾salt5位，\n"
           "    extract_password为密文第salt1位至第20位加末尾salt1位\n"
           "\n"
           "入参：\n"
           "    cpu_serial: CPU序列号\n"
           "    disk_id: 硬盘ID\n"
           "    salts: 动态盐字典，需包含salt1、salt2、salt4、salt5（取值1-9）\n"
           "\n"
           "出参：\n"
           "    (初始环境密文, extract_account, extract_password)\n"
           "\n"
           "异常：\n"
           "    SiteSealError: 输入为空、动态盐不完整或超出范围、生成失败时抛出\n",
    .result_in_body = true,
};

// result_in_body is not set, and the body never calls a guard's finish.
const qen::FunctionDef fn_generate_site_seal_with_fallback{
    .name = "generate_site_seal_with_fallback",
    .params = generate_params,
    .body = generate_site_seal_with_fallback,
    .result = Result::Tuple,
    .return_annotation = "tuple",
    .doc = "生成初始环境密文（带降级处理）\n"
           "\n"
           "功能：\n"
           "    硬件信息正常时与generate_site_seal相同；CPU序列号或硬盘ID含_FAIL时，\n"
           "    空值以CPU_FALLBACK、DISK_FALLBACK代替，缺少的动态盐按1计算，不做范围校验\n"
           "\n"
           "入参：\n"
           "    cpu_serial: CPU序列号\n"
           "    disk_id: 硬盘ID\n"
           "    salts: 动态盐字典\n"
           "\n"
           "出参：\n"
           "    (初始环境密文, extract_account, extract_password)\n"
           "\n"
           "异常：\n"
           "    SiteSealError: 硬件信息正常且生成失败时抛出\n",
};

// Result::Any because verify returns a bool rather than a tuple.
const qen::FunctionDef fn_verify_site_seal{
    .name = "verify_site_seal",
    .params = verify_params,
    .body = verify_site_seal,
    .result = Result::Any,
    .return_annotation = "bool",
    .doc = "验证初始环境密文\n"
           "\n"
           "功能：\n"
           "    以当前硬件信息和动态盐重新生成初始环境密文，并与给定密文比较\n"
           "\n"
           "入参：\n"
           "    site_seal: 待验证的初始环境密文\n"
           "    cpu_serial: CPU序列号\n"
           "    disk_id: 硬盘ID\n"
           "    salts: 动态盐字典\n"
           "\n"
           "出参：\n"
           "    一致返回True，不一致或生成失败返回False\n",
};

const qen::FunctionDef fn_extract_credentials_from_cipher{
    .name = "extract_credentials_from_cipher",
    .params = extract_params,
    .body = extract_credentials_from_cipher,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str]",
    .doc = "从环境密文中提取账户和密码\n"
           "\n"
           "功能：\n"
           "    按生成时的截取规则，从已保存的初始环境密文中重新提取\n"
           "    extract_account与extract_password\n"
           "\n"
           "入参：\n"
           "    site_seal: 初始环境密文（至少64位）\n"
           "    salts: 动态盐字典，需包含salt1、salt2、salt5（取值1-9）\n"
           "\n"
           "出参：\n"
           "    (extract_account, extract_password)\n"
           "\n"
           "异常：\n"
           "    SiteSealError: 密文格式无效、动态盐不完整或超出范围、提取失败时抛出\n",
    .result_in_body = true,
};

// The steps run in order and stop at the first failure. typing.Tuple and the hash binding come
// first, the exception class before any function that raises it.
bool exec(qen::ModuleBuilder& m) noexcept {
    return m.from_import("typing", "Tuple") && sha256_hash.bind(m) &&
           m.exception("SiteSealError", "环境密文生成异常") &&
           m.function(fn_generate_site_seal) &&
           m.function(fn_generate_site_seal_with_fallback) && m.function(fn_verify_site_seal) &&
           m.function(fn_extract_credentials_from_cipher);
}

}  // namespace

QEN_MODULE(site_seal, module_doc, exec)

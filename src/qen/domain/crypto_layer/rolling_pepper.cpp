// rolling_pepper: the ten single-digit salts derived from the personal key and the weight
// parameter, reading one salt out of a salt map, and checking a salt map.
//
// Every formula depends on the weight parameter W only through W mod 10 and the second-to-last
// character of its decimal text, and on the personal key only through its length L and the sum A
// of its code points.  Those are computed natively: W through a long long when it fits (through
// its str() otherwise, so Python's digit limit applies), A straight from the str's storage.
// `safe_int` is reached through qen::SafeInt, which calls whatever the module binds at call time.
#include <cstddef>
#include <cstdint>

#include "frame.hpp"

namespace {

using qen::Ref;

constexpr const char* module_doc =
    "动态盐提取模块\n"
    "\n"
    "用途：\n"
    "- 由个人密钥与权重参数推导动态盐1-10\n"
    "- 按编号读取动态盐，校验动态盐字典的完整性与取值范围\n"
    "- 动态盐决定凭证派生中的重复次数与截取位置\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》动态盐章节\n"
    "\n"
    "限制条件：\n"
    "- 动态盐1-10均为个位数字（1-9）\n"
    "- 计算结果为0时取特定值（各盐不同）\n";

constexpr int salt_count = 10;

qen::Name n_salt[salt_count] = {
    qen::Name{"salt1"}, qen::Name{"salt2"}, qen::Name{"salt3"}, qen::Name{"salt4"},
    qen::Name{"salt5"}, qen::Name{"salt6"}, qen::Name{"salt7"}, qen::Name{"salt8"},
    qen::Name{"salt9"}, qen::Name{"salt10"},
};
qen::Name n_RollingPepperError{"RollingPepperError"};
qen::Name n_extract_rolling_peppers{"extract_rolling_peppers"};
qen::Name n_get_salt{"get_salt"};

qen::Text t_key_too_short{"个人密钥必须至少8位字符"};
qen::Text t_weight_not_positive{"权重参数必须是正整数"};
qen::Text t_number_out_of_range{"动态盐编号必须在1-5之间"};
// "动态盐" + str(n) + "不存在" for the numbers that get past the range check.
qen::Text t_missing[5] = {
    qen::Text{"动态盐1不存在"}, qen::Text{"动态盐2不存在"}, qen::Text{"动态盐3不存在"},
    qen::Text{"动态盐4不存在"}, qen::Text{"动态盐5不存在"},
};

qen::SafeInt g_safe_int;
// {"salt1": 1, ..., "salt10": 1}: copied for every new map, which is cheaper than growing an
// empty dict key by key.  Never handed out and never modified.
qen::Pinned salt_map_template;

constexpr Py_ssize_t min_key_length = 8;

// ----- the personal key ---------------------------------------------------------------------------

// The sum of the code points of a str, exact for any length: the running total is kept in two
// 64-bit words (high, low), and each block is small enough that its partial sum cannot overflow.
struct CodePointSum {
    std::uint64_t high = 0;
    std::uint64_t low = 0;

    void add(std::uint64_t v) noexcept {
        low += v;
        if (low < v) ++high;  // carry out of the low word
    }
    // (high * 2**64 + low) mod 10, with 2**64 mod 10 == 6.
    static unsigned mod10(std::uint64_t high, std::uint64_t low) noexcept {
        return static_cast<unsigned>(((high % 10) * 6 + low % 10) % 10);
    }
};

template <class Unit>
void add_code_points(const Unit* units, std::size_t n, CodePointSum& sum) noexcept {
    // Code points are below 2**21, so a block of 2**30 of them sums to less than 2**51.
    constexpr std::size_t block = std::size_t{1} << 30;
    for (std::size_t at = 0; at < n; at += block) {
        const std::size_t end = n - at < block ? n : at + block;
        std::uint64_t part = 0;
        for (std::size_t i = at; i < end; ++i) part += units[i];
        sum.add(part);
    }
}

CodePointSum code_point_sum(PyObject* text) noexcept {
    CodePointSum sum;
    const std::size_t n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: add_code_points(static_cast<const Py_UCS1*>(data), n, sum); break;
        case PyUnicode_2BYTE_KIND: add_code_points(static_cast<const Py_UCS2*>(data), n, sum); break;
        default: add_code_points(static_cast<const Py_UCS4*>(data), n, sum); break;
    }
    return sum;
}

// ----- the weight parameter -----------------------------------------------------------------------

// What the salts need from W > 0: W mod 10, and the second-to-last character of str(W) when
// str(W) has more than one character.
struct WeightDigits {
    unsigned units = 0;
    char tens = 0;  // '0'..'9', or 0 when W < 10
};

// Reads the digits of an exact int known to be positive.  Beyond a long long the decimal text
// comes from str(), whose errors (the digit limit) pass through as in Python.
bool weight_digits(PyObject* w, WeightDigits* out) noexcept {
    long long v;
    if (qen::as_small(w, &v)) {
        out->units = static_cast<unsigned>(v % 10);
        out->tens = v >= 10 ? static_cast<char>('0' + (v / 10) % 10) : 0;
        return true;
    }
    qen::Decimal text;
    if (!text.init(w)) return false;
    out->units = static_cast<unsigned>(text.back(1) - '0');
    out->tens = text.back(2);
    return true;
}

// weight_param <= 0 for an exact int.
bool not_positive(PyObject* w) noexcept {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(w, &overflow);
    if (overflow != 0) return overflow < 0;
    // An exact int always converts; -1 with an error set cannot occur, but clear it to be safe.
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return v <= 0;
}

// salt5 before its replacement: safe_int of the tens character, or 1 for a one-digit W.
// Returns a new reference, or null with an exception set.
PyObject* salt5_value(char tens) noexcept {
    if (tens == 0) return Py_NewRef(qen::k_one.get());
    Ref v = g_safe_int(&tens, 1);
    // if salt5 == 0: salt5 = 1
    if (!v || !qen::salts::zero_to_one(v)) return nullptr;
    return v.release();
}

// ----- functions -----------------------------------------------------------------------------------

unsigned or_else(unsigned value, unsigned replacement) noexcept {
    return value != 0 ? value : replacement;
}

PyObject* extract_rolling_peppers(PyObject* const* a) noexcept {
    PyObject* personal_key = a[0];
    PyObject* weight_param = a[1];
    const Py_ssize_t length = PyUnicode_GET_LENGTH(personal_key);
    if (length < min_key_length) return qen::raise_error(n_RollingPepperError, t_key_too_short);
    if (not_positive(weight_param)) {
        return qen::raise_error(n_RollingPepperError, t_weight_not_positive);
    }

    WeightDigits w;
    if (!weight_digits(weight_param, &w)) return nullptr;
    const CodePointSum sum = code_point_sum(personal_key);

    const std::uint64_t l = static_cast<std::uint64_t>(length);
    const unsigned l1 = static_cast<unsigned>(l % 10);          // units digit of L
    const unsigned l2 = static_cast<unsigned>((l / 10) % 10);   // tens digit of L
    const unsigned a1 = CodePointSum::mod10(sum.high, sum.low);  // A mod 10
    // L < 2**63 leaves the high word of A untouched by the xor.
    const unsigned ax = CodePointSum::mod10(sum.high, sum.low ^ l);  // (A xor L) mod 10
    const unsigned w1 = w.units;                                     // W mod 10

    Ref salt5(salt5_value(w.tens));
    if (!salt5) return nullptr;

    const unsigned digits[salt_count] = {
        or_else(l1, 1),
        or_else(w1, 1),
        or_else(a1, 1),
        or_else((l1 + w1) % 10, 1),
        0,  // salt5 is an object of its own
        or_else((a1 + w1) % 10, 2),
        or_else(l >= 2 ? (l1 * l2) % 10 : l1, 4),
        or_else((l1 * w1) % 10, 1),
        or_else(ax, 5),
        or_else((w1 * a1) % 10, 3),
    };

    Ref salts(PyDict_Copy(salt_map_template.get()));
    if (!salts) return nullptr;
    for (int i = 0; i < salt_count; ++i) {
        if (i != 4 && digits[i] == 1) continue;  // the copy already holds 1
        Ref value(i == 4 ? salt5.release() : PyLong_FromLong(static_cast<long>(digits[i])));
        if (!value || PyDict_SetItem(salts.get(), n_salt[i], value.get()) < 0) return nullptr;
    }
    return salts.release();
}

PyObject* get_salt(PyObject* const* a) noexcept {
    PyObject* salts = a[0];
    long long number;
    if (!qen::as_small(a[1], &number) || number < 1 || number > 5) {
        return qen::raise_error(n_RollingPepperError, t_number_out_of_range);
    }
    PyObject* key = n_salt[number - 1];
    const int present = PyDict_Contains(salts, key);
    if (present < 0) return nullptr;
    if (!present) return qen::raise_error(n_RollingPepperError, t_missing[number - 1]);
    return qen::salts::item(salts, key).release();
}

// 1 <= value <= 9 for an int instance, with Python's comparisons; -1 on error.
int digit_in_range(PyObject* value) noexcept {
    long long v;
    if (PyLong_CheckExact(value)) return qen::as_small(value, &v) && v >= 1 && v <= 9;
    const int is_int = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(&PyLong_Type));
    if (is_int <= 0) return is_int;
    const int below = PyObject_RichCompareBool(value, qen::k_one, Py_LT);
    if (below != 0) return below < 0 ? -1 : 0;
    const int above = PyObject_RichCompareBool(value, qen::k_nine, Py_GT);
    if (above != 0) return above < 0 ? -1 : 0;
    return 1;
}

PyObject* validate_salts(PyObject* const* a) noexcept {
    PyObject* salts = a[0];
    for (PyObject* key : n_salt) {
        const int present = PyDict_Contains(salts, key);
        if (present < 0) return nullptr;
        if (!present) Py_RETURN_FALSE;
    }
    for (PyObject* key : n_salt) {
        // Held for the checks: a comparison may run code that changes the dict.
        Ref value = qen::salts::item(salts, key);
        if (!value) return nullptr;
        const int ok = digit_in_range(value.get());
        if (ok < 0) return nullptr;
        if (!ok) Py_RETURN_FALSE;
    }
    Py_RETURN_TRUE;
}

PyObject* extract_single_salt(PyObject* const* a) noexcept {
    PyObject* personal_key = a[0];
    PyObject* weight_param = a[1];
    PyObject* salt_number = a[2];

    // salts = extract_rolling_peppers(personal_key, weight_param)
    PyObject* args[] = {personal_key, weight_param};
    Ref salts = qen::call_own(n_extract_rolling_peppers, args, 2);
    if (!salts) return nullptr;
    // return get_salt(salts, salt_number)
    PyObject* salt_args[] = {salts.get(), salt_number};
    return qen::call_own(n_get_salt, salt_args, 2).release();
}

// ----- declarations ---------------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param extract_params[] = {{"personal_key", Kind::Str, "str"},
                                    {"weight_param", Kind::Int, "int"}};
constexpr Param get_salt_params[] = {{"salts", Kind::Dict, "Dict[str, int]"},
                                     {"salt_number", Kind::Int, "int"}};
constexpr Param validate_params[] = {{"salts", Kind::Dict, "Dict[str, int]"}};
constexpr Param single_params[] = {{"personal_key", Kind::Str, "str"},
                                   {"weight_param", Kind::Int, "int"},
                                   {"salt_number", Kind::Int, "int"}};

const qen::FunctionDef fn_extract_rolling_peppers{
    .name = "extract_rolling_peppers",
    .params = extract_params,
    .body = extract_rolling_peppers,
    .result = Result::Any,
    .return_annotation = "Dict[str, int]",
    .doc = "提取动态盐1-10\n"
           "\n"
           "功能：\n"
           "    由个人密钥的长度L、字符码点之和A与权重参数W计算十个动态盐：\n"
           "    salt1 = L mod 10（为0取1）\n"
           "    salt2 = W mod 10（为0取1）\n"
           "    salt3 = A mod 10（为0取1）\n"
           "    salt4 = (L + W) mod 10（为0取1）\n"
           "    salt5 = W十进制文本的倒数第二位（仅一位时取1；为0取1）\n"
           "    salt6 = (A + W) mod 10（为0取2）\n"
           "    salt7 = L个位与十位之积 mod 10（为0取4）\n"
           "    salt8 = (L × W) mod 10（为0取1）\n"
           "    salt9 = (A xor L) mod 10（为0取5）\n"
           "    salt10 = (W × A) mod 10（为0取3）\n"
           "\n"
           "入参：\n"
           "    personal_key: 个人密钥，至少8位字符\n"
           "    weight_param: 权重参数，正整数\n"
           "\n"
           "出参：\n"
           "    动态盐字典，键为salt1至salt10，值均为1-9的整数\n"
           "\n"
           "异常：\n"
           "    RollingPepperError: 个人密钥不足8位或权重参数不是正整数时抛出\n",
};

const qen::FunctionDef fn_get_salt{
    .name = "get_salt",
    .params = get_salt_params,
    .body = get_salt,
    .result = Result::Int,
    .return_annotation = "int",
    .doc = "获取指定编号的动态盐\n"
           "\n"
           "功能：\n"
           "    从动态盐字典中读取编号为1-5的动态盐\n"
           "\n"
           "入参：\n"
           "    salts: 动态盐字典\n"
           "    salt_number: 动态盐编号（1-5）\n"
           "\n"
           "出参：\n"
           "    对应的动态盐值\n"
           "\n"
           "异常：\n"
           "    RollingPepperError: 编号不在1-5之间或字典中缺少该动态盐时抛出\n",
};

const qen::FunctionDef fn_validate_salts{
    .name = "validate_salts",
    .params = validate_params,
    .body = validate_salts,
    .result = Result::Any,
    .return_annotation = "bool",
    .doc = "验证动态盐字典的有效性\n"
           "\n"
           "功能：\n"
           "    检查salt1至salt10是否齐全，且每个值都是1-9之间的整数\n"
           "\n"
           "入参：\n"
           "    salts: 动态盐字典\n"
           "\n"
           "出参：\n"
           "    有效返回True，否则返回False\n",
};

const qen::FunctionDef fn_extract_single_salt{
    .name = "extract_single_salt",
    .params = single_params,
    .body = extract_single_salt,
    .result = Result::Int,
    .return_annotation = "int",
    .doc = "提取单个动态盐\n"
           "\n"
           "功能：\n"
           "    计算全部动态盐后读取指定编号的动态盐（仅支持1-5）\n"
           "\n"
           "入参：\n"
           "    personal_key: 个人密钥，至少8位字符\n"
           "    weight_param: 权重参数，正整数\n"
           "    salt_number: 动态盐编号（1-5）\n"
           "\n"
           "出参：\n"
           "    对应的动态盐值\n"
           "\n"
           "异常：\n"
           "    RollingPepperError: 入参无效、编号不在1-5之间或动态盐不存在时抛出\n",
};

bool make_template() noexcept {
    Ref map(PyDict_New());
    if (!map) return false;
    for (PyObject* key : n_salt) {
        if (PyDict_SetItem(map.get(), key, qen::k_one) < 0) return false;
    }
    salt_map_template.set(std::move(map));
    return true;
}

bool exec(qen::ModuleBuilder& m) noexcept {
    return make_template() && m.from_import("typing", "Dict") && g_safe_int.bind(m) &&
           m.exception("RollingPepperError", "动态盐提取异常") &&
           m.function(fn_extract_rolling_peppers) &&
           m.function(fn_get_salt) && m.function(fn_validate_salts) &&
           m.function(fn_extract_single_salt);
}

}  // namespace

QEN_MODULE(rolling_pepper, module_doc, exec)

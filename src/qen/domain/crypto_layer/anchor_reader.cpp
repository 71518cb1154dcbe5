// anchor_reader: splits a customer root key "<personal key>_<weight parameter>" into its two parts.
//
// The text is cut at its first "_"; the part after it goes through the application's `safe_int`.
// A missing or non-numeric weight parameter falls back to DEFAULT_WEIGHT_PARAM with one DEBUG
// record.  Every module-level name (safe_int, ValueError, logger, DEFAULT_WEIGHT_PARAM,
// parse_root_key) is looked up when the call needs it, so replacing one takes effect at once.
#include <cstring>

#include "frame.hpp"

namespace {

using qen::Ref;

qen::Name n_DEFAULT_WEIGHT_PARAM{"DEFAULT_WEIGHT_PARAM"};
qen::Name n_ValueError{"ValueError"};
qen::Name n_parse_root_key{"parse_root_key"};
qen::Text t_missing{"root_key format missing weight parameter, using default value 1000"};
qen::Text t_non_numeric{
    "root_key format contains non-numeric weight parameter, using default value 1000"};

qen::SafeInt safe_int;

// ----- the weight part as an integer ------------------------------------------------------------

// The ASCII characters text[from:from + n] copied into `out`; false when one is not ASCII.
bool copy_ascii(PyObject* text, Py_ssize_t from, Py_ssize_t n, char* out) noexcept {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, from + i);
        if (c >= 0x80) return false;
        out[i] = static_cast<char>(c);
    }
    return true;
}

// safe_int(root_key[from:]).  The text after the separator is read in place when the key is
// ASCII, or copied when it is short and ASCII; otherwise a str is made for it.
Ref weight_of(PyObject* root_key, Py_ssize_t from, Py_ssize_t n) noexcept {
    const Py_ssize_t len = n - from;
    if (PyUnicode_IS_ASCII(root_key)) {
        return safe_int(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(root_key)) + from,
                                 len);
    }
    char buf[20];
    if (len <= static_cast<Py_ssize_t>(sizeof buf) && copy_ascii(root_key, from, len, buf)) {
        return safe_int(buf, len);
    }
    Ref rest(PyUnicode_Substring(root_key, from, n));
    return rest ? safe_int(rest.get()) : Ref();
}

// The body of the except block: log, then take the default.  While it runs, `caught` is the
// exception being handled, as in Python: sys.exception() shows it to the logging machinery and
// anything raised here carries it as its context.  The caller's handled exception is restored
// afterwards.
QEN_COLD Ref default_after_value_error(PyObject* caught) noexcept {
    qen::Handling handling(caught);
    if (!qen::log(qen::Level::Debug, t_non_numeric)) return Ref();
    return qen::global(n_DEFAULT_WEIGHT_PARAM);
}

// ----- parsing ----------------------------------------------------------------------------------

// Index of the first "_", -1 when there is none, -2 on error.
Py_ssize_t find_separator(PyObject* text, Py_ssize_t n) noexcept {
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) {
        const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
        const void* hit = std::memchr(data, '_', static_cast<std::size_t>(n));
        return hit ? static_cast<const Py_UCS1*>(hit) - data : -1;
    }
    return PyUnicode_FindChar(text, '_', 0, n, 1);
}

// The work of parse_root_key: fills the personal key and the weight parameter, or returns false
// with an exception set.
bool parse(PyObject* root_key, Ref& personal, Ref& weight) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(root_key);
    if (n == 0) {
        weight = qen::global(n_DEFAULT_WEIGHT_PARAM);
        if (!weight) return false;
        personal = Ref(PyUnicode_New(0, 0));
        return static_cast<bool>(personal);
    }

    const Py_ssize_t cut = find_separator(root_key, n);
    if (cut == -2) return false;
    if (cut == -1) {
        if (!qen::log(qen::Level::Debug, t_missing)) return false;
        weight = qen::global(n_DEFAULT_WEIGHT_PARAM);
        if (!weight) return false;
        personal = Ref::borrow(root_key);
        return true;
    }

    personal = Ref(PyUnicode_Substring(root_key, 0, cut));
    if (!personal) return false;
    weight = weight_of(root_key, cut + 1, n);
    if (weight) return true;

    Ref caught;
    if (qen::catch_global(n_ValueError, caught) != 1) return false;
    weight = default_after_value_error(caught.get());
    return static_cast<bool>(weight);
}

PyObject* pair(Ref& first, Ref& second) noexcept {
    PyObject* t = PyTuple_New(2);
    if (!t) return nullptr;
    PyTuple_SET_ITEM(t, 0, first.release());
    PyTuple_SET_ITEM(t, 1, second.release());
    return t;
}

// `a, b = parse_root_key(root_key)` through the module's current parse_root_key.
bool parse_via_module(PyObject* root_key, Ref out[2]) noexcept {
    Ref result = qen::call_own(n_parse_root_key, &root_key, 1);
    return result && qen::unpack(result.get(), 2, out);
}

// ----- functions --------------------------------------------------------------------------------

PyObject* parse_root_key(PyObject* const* a) noexcept {
    Ref personal, weight;
    return parse(a[0], personal, weight) ? pair(personal, weight) : nullptr;
}

PyObject* get_personal_key(PyObject* const* a) noexcept {
    Ref parts[2];
    return parse_via_module(a[0], parts) ? parts[0].release() : nullptr;
}

PyObject* get_weight_param(PyObject* const* a) noexcept {
    Ref parts[2];
    return parse_via_module(a[0], parts) ? parts[1].release() : nullptr;
}

// ----- declarations -----------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param root_key_param[] = {{"root_key", Kind::Str, "str"}};

const qen::FunctionDef fn_parse_root_key{
    .name = "parse_root_key",
    .params = root_key_param,
    .body = parse_root_key,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, int]",
    .doc = "统一的根密钥解析接口\n"
           "\n"
           "功能：\n"
           "    在第一个下划线处把根密钥拆分为个人密钥和权重参数，权重参数由safe_int转换；\n"
           "    缺少下划线或下划线后不是整数时使用默认权重参数1000\n"
           "\n"
           "入参：\n"
           "    root_key: 根密钥，格式为\"个人密钥_权重参数\"\n"
           "\n"
           "出参：\n"
           "    (个人密钥, 权重参数)元组；根密钥为空时返回(\"\", 1000)，例如：\n"
           "        \"abc123_12345\" -> (\"abc123\", 12345)\n"
           "        \"abc123\" -> (\"abc123\", 1000)\n",
};

const qen::FunctionDef fn_get_personal_key{
    .name = "get_personal_key",
    .params = root_key_param,
    .body = get_personal_key,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "获取个人密钥部分\n"
           "\n"
           "功能：\n"
           "    解析根密钥并返回第一个下划线之前的个人密钥\n"
           "\n"
           "入参：\n"
           "    root_key: 根密钥\n"
           "\n"
           "出参：\n"
           "    个人密钥；根密钥不含下划线时为整个根密钥\n",
};

const qen::FunctionDef fn_get_weight_param{
    .name = "get_weight_param",
    .params = root_key_param,
    .body = get_weight_param,
    .result = Result::Int,
    .return_annotation = "int",
    .doc = "获取权重参数部分\n"
           "\n"
           "功能：\n"
           "    解析根密钥并返回第一个下划线之后的权重参数\n"
           "\n"
           "入参：\n"
           "    root_key: 根密钥\n"
           "\n"
           "出参：\n"
           "    权重参数；缺少或不是整数时为默认值1000\n",
};

bool exec(qen::ModuleBuilder& m) noexcept {
    return m.import("logging") && m.from_import("typing", "Tuple") && safe_int.bind(m) &&
           m.logger() && m.constant_int("DEFAULT_WEIGHT_PARAM", 1000) &&
           m.function(fn_parse_root_key) && m.function(fn_get_personal_key) &&
           m.function(fn_get_weight_param);
}

}  // namespace

QEN_MODULE(anchor_reader, nullptr, exec)

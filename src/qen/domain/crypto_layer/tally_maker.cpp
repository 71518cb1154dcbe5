// tally_maker: creates the weight parameter (millisecond timestamp followed by three random
// digits), splits it back into its parts, reads single digits out of it and validates it.
//
// Generation reads the clock and the random generator through the module's `time` and `random`
// at call time, with Python's semantics for whatever they return; only an exact float from the
// clock is scaled natively (the same IEEE multiplication and truncation int() performs).  Weight
// parameters and positions are ints of any size: their decimal text is written into a local
// buffer when they fit a long long and goes through str() otherwise, so str()'s digit limit
// holds exactly where the equivalent Python code meets it.
#include <cstring>

#include "frame.hpp"

namespace {

using qen::Ref;

constexpr const char* module_doc =
    "个性化权重参数生成模块\n"
    "\n"
    "用途：\n"
    "- 在安装时为客户生成唯一的个性化权重参数\n"
    "- 将权重参数拆分为时间戳部分与随机数部分\n"
    "- 按位置读取权重参数中的单个数字，并校验权重参数的有效性\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》个性化权重参数章节\n"
    "\n"
    "限制条件：\n"
    "- 生成规则：到毫秒的安装时间戳数字 + 3位随机数\n"
    "- 数据格式：不含小数点的正整数\n"
    "- 示例：1703123456789012345\n";

qen::Name n_time{"time"};
qen::Name n_random{"random"};
qen::Name n_randint{"randint"};
qen::Name n_timestamp_ms{"timestamp_ms"};
qen::Name n_random_num{"random_num"};
qen::Name n_total_length{"total_length"};
qen::Name n_WeightGenerationError{"WeightGenerationError"};
qen::Text t_generation_prefix{"权重参数生成失败: "};
qen::Text t_invalid_format{"权重参数格式无效"};
qen::Text t_position_head{"位置"};
qen::Text t_position_tail{"超出权重参数长度范围"};

qen::SafeInt safe_int;
qen::Pinned k_100;   // random.randint(100, 999)
qen::Pinned k_999;
qen::Pinned k_1000;  // milliseconds per second
qen::Pinned k_1e20;  // the smallest 21-digit number

constexpr long long min_valid = 1000000000000000LL;  // the smallest 16-digit number

// ----- generation -------------------------------------------------------------------------------

// Writes v in decimal so that it ends just before `end`; returns where it starts.
char* write_decimal(long long v, char* end) noexcept {
    unsigned long long magnitude =
        v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    char* p = end;
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (v < 0) *--p = '-';
    return p;
}

// int(time.time() * 1000) through the module's current `time`.  The value lands in `small`
// when it fits a long long (and `big` stays empty), otherwise in `big`.
bool read_clock(long long* small, Ref* big) noexcept {
    Ref time_module = qen::global(n_time);
    Ref clock(time_module ? PyObject_GetAttr(time_module.get(), n_time) : nullptr);
    Ref seconds(clock ? PyObject_CallNoArgs(clock.get()) : nullptr);
    if (!seconds) return false;
    if (PyFloat_CheckExact(seconds.get())) {
        // float * int converts the int to a double first; int() of a float truncates.
        const double ms = PyFloat_AS_DOUBLE(seconds.get()) * 1000.0;
        if (ms >= -0x1p63 && ms < 0x1p63) {
            *small = static_cast<long long>(ms);
            return true;
        }
        *big = Ref(PyLong_FromDouble(ms));  // NaN and infinities raise here, as int() does
        return static_cast<bool>(*big);
    }
    Ref scaled(PyNumber_Multiply(seconds.get(), k_1000));
    *big = scaled ? Ref(PyNumber_Long(scaled.get())) : Ref();
    return static_cast<bool>(*big);
}

// random.randint(100, 999) through the module's current `random`.
Ref draw_random() noexcept {
    Ref random_module = qen::global(n_random);
    Ref randint(random_module ? PyObject_GetAttr(random_module.get(), n_randint) : nullptr);
    if (!randint) return Ref();
    PyObject* args[] = {k_100.get(), k_999.get()};
    return Ref(PyObject_Vectorcall(randint.get(), args, 2, nullptr));
}

// safe_int(f"{timestamp}{random_num}") for a timestamp whose text is already at hand.
Ref compose(const char* ts, Py_ssize_t ts_len, PyObject* random_num) noexcept {
    if (!PyLong_CheckExact(random_num)) {
        // Whatever a replaced generator returned is formatted as an f-string field does.
        Ref tail(PyObject_Format(random_num, nullptr));
        Ref head(tail ? PyUnicode_FromStringAndSize(ts, ts_len) : nullptr);
        Ref text(head ? PyUnicode_Concat(head.get(), tail.get()) : nullptr);
        return text ? safe_int(text.get()) : Ref();
    }
    qen::Decimal tail;
    if (!tail.init(random_num)) return Ref();
    const Py_ssize_t n = ts_len + tail.size();
    char local[64];
    if (n <= static_cast<Py_ssize_t>(sizeof local)) {
        std::memcpy(local, ts, static_cast<std::size_t>(ts_len));
        std::memcpy(local + ts_len, tail.data(), static_cast<std::size_t>(tail.size()));
        return safe_int(local, n);
    }
    Ref text(PyUnicode_New(n, 127));
    if (!text) return Ref();
    char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text.get()));
    std::memcpy(out, ts, static_cast<std::size_t>(ts_len));
    std::memcpy(out + ts_len, tail.data(), static_cast<std::size_t>(tail.size()));
    return safe_int(text.get());
}

// The guarded part of generation; `given` is the caller's timestamp or null for the clock.
// Errors are raw (not yet wrapped).
PyObject* generate(PyObject* given) noexcept {
    long long small = 0;
    Ref big;
    if (given) {
        big = Ref::borrow(given);
    } else if (!read_clock(&small, &big)) {
        return nullptr;
    }
    Ref random_num = draw_random();
    if (!random_num) return nullptr;
    // The timestamp is formatted after the draw, as in the f-string that follows it.
    if (!big) {
        char buf[24];
        char* end = buf + sizeof buf;
        char* start = write_decimal(small, end);
        return compose(start, end - start, random_num.get()).release();
    }
    qen::Decimal ts;  // an exact int: its f-string text is str()
    if (!ts.init(big.get())) return nullptr;
    return compose(ts.data(), ts.size(), random_num.get()).release();
}

const qen::Guard generation_guard{n_WeightGenerationError, t_generation_prefix, qen::Chain::Context};

PyObject* generate_weight_parameter(PyObject* const*) noexcept {
    return generation_guard.finish(qen::Result::Int, generate(nullptr));
}

PyObject* generate_weight_parameter_with_timestamp(PyObject* const* a) noexcept {
    return generation_guard.finish(qen::Result::Int, generate(a[0] == Py_None ? nullptr : a[0]));
}

// ----- reading ----------------------------------------------------------------------------------

PyObject* parse_weight_parameter(PyObject* const* a) noexcept {
    qen::Decimal text;
    if (!text.init(a[0])) return nullptr;
    const Py_ssize_t n = text.size();
    if (n <= 3) return qen::raise_error(n_WeightGenerationError, t_invalid_format);
    // The random part is converted first: a replaced safe_int sees the calls in this order.
    Ref random_num = safe_int(text.data() + n - 3, 3);
    if (!random_num) return nullptr;
    Ref timestamp = safe_int(text.data(), n - 3);
    if (!timestamp) return nullptr;
    Ref length(PyLong_FromSsize_t(n));
    Ref parsed(length ? PyDict_New() : nullptr);
    if (!parsed || PyDict_SetItem(parsed.get(), n_timestamp_ms, timestamp.get()) < 0 ||
        PyDict_SetItem(parsed.get(), n_random_num, random_num.get()) < 0 ||
        PyDict_SetItem(parsed.get(), n_total_length, length.get()) < 0) {
        return nullptr;
    }
    return parsed.release();
}

// WeightGenerationError("位置" + str(position) + "超出权重参数长度范围")
QEN_COLD PyObject* position_error(PyObject* position) noexcept {
    Ref digits(PyObject_Str(position));
    Ref head(digits ? PyUnicode_Concat(t_position_head, digits.get()) : nullptr);
    Ref message(head ? PyUnicode_Concat(head.get(), t_position_tail) : nullptr);
    return message ? qen::raise_error(n_WeightGenerationError, message.get()) : nullptr;
}

// safe_int of the character at a 1-based position, counted from the left or from the right.
template <bool FromEnd>
PyObject* weight_digit(PyObject* const* a) noexcept {
    qen::Decimal text;
    if (!text.init(a[0])) return nullptr;
    long long position = 0;
    // A position beyond a long long is beyond any text's length as well.
    if (!qen::as_small(a[1], &position) || position < 1 || position > text.size()) {
        return position_error(a[1]);
    }
    const Py_ssize_t at = FromEnd ? text.size() - static_cast<Py_ssize_t>(position)
                                  : static_cast<Py_ssize_t>(position) - 1;
    return safe_int(text.data() + at, 1).release();
}

PyObject* validate_weight_parameter(PyObject* const* a) noexcept {
    // Positive with 16 to 20 decimal digits, i.e. 10**15 <= value < 10**20.  Decided on the
    // value itself, so that no int is too large to be judged.
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(a[0], &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) return nullptr;
        // Every long long has at most 19 digits.
        return PyBool_FromLong(v >= min_valid);
    }
    if (overflow < 0) Py_RETURN_FALSE;
    const int below = PyObject_RichCompareBool(a[0], k_1e20, Py_LT);
    return below < 0 ? nullptr : PyBool_FromLong(below);
}

// ----- declarations -----------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param timestamp_param[] = {
    {"timestamp_ms", Kind::Int, "Optional[int]", true, qen::default_none}};
constexpr Param weight_param[] = {{"weight_param", Kind::Int, "int"}};
constexpr Param digit_params[] = {{"weight_param", Kind::Int, "int"}, {"position", Kind::Int, "int"}};

const qen::FunctionDef fn_generate_weight_parameter{
    .name = "generate_weight_parameter",
    .params = {},
    .body = generate_weight_parameter,
    .result = Result::Int,
    .return_annotation = "int",
    .doc = "生成个性化权重参数\n"
           "\n"
           "功能：\n"
           "    以当前时间的毫秒时间戳拼接一个100到999之间的随机数，得到权重参数\n"
           "\n"
           "出参：\n"
           "    个性化权重参数（正整数，当前时间下为16位）\n"
           "\n"
           "异常：\n"
           "    WeightGenerationError: 生成失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_generate_weight_parameter_with_timestamp{
    .name = "generate_weight_parameter_with_timestamp",
    .params = timestamp_param,
    .body = generate_weight_parameter_with_timestamp,
    .result = Result::Int,
    .return_annotation = "int",
    .doc = "使用指定时间戳生成个性化权重参数\n"
           "\n"
           "功能：\n"
           "    以指定的毫秒时间戳拼接一个100到999之间的随机数，得到权重参数；\n"
           "    未指定时间戳时使用当前时间\n"
           "\n"
           "入参：\n"
           "    timestamp_ms: 毫秒时间戳，原样使用；为None时取当前时间\n"
           "\n"
           "出参：\n"
           "    个性化权重参数\n"
           "\n"
           "示例：\n"
           "    generate_weight_parameter_with_timestamp(1700000000000) -> 1700000000000XYZ\n"
           "\n"
           "异常：\n"
           "    WeightGenerationError: 生成失败时抛出\n",
    .result_in_body = true,
};

const qen::FunctionDef fn_parse_weight_parameter{
    .name = "parse_weight_parameter",
    .params = weight_param,
    .body = parse_weight_parameter,
    .result = Result::Any,
    .return_annotation = "dict",
    .doc = "解析权重参数\n"
           "\n"
           "功能：\n"
           "    将权重参数拆分为时间戳部分（除末3位外的全部数字）和随机数部分（末3位）\n"
           "\n"
           "入参：\n"
           "    weight_param: 权重参数\n"
           "\n"
           "出参：\n"
           "    字典：timestamp_ms（时间戳）、random_num（随机数）、total_length（总位数）\n"
           "\n"
           "示例：\n"
           "    parse_weight_parameter(1700000000000123)\n"
           "    -> {'timestamp_ms': 1700000000000, 'random_num': 123, 'total_length': 16}\n"
           "\n"
           "异常：\n"
           "    WeightGenerationError: 权重参数不超过3位时抛出\n",
};

const qen::FunctionDef fn_get_weight_digit{
    .name = "get_weight_digit",
    .params = digit_params,
    .body = weight_digit<false>,
    .result = Result::Int,
    .return_annotation = "int",
    .doc = "获取权重参数指定位置的数字\n"
           "\n"
           "功能：\n"
           "    从左往右数（从1开始），取权重参数第position位的数字\n"
           "\n"
           "入参：\n"
           "    weight_param: 权重参数\n"
           "    position: 位置，1为最左边一位\n"
           "\n"
           "出参：\n"
           "    该位的数字（0到9）\n"
           "\n"
           "示例：\n"
           "    get_weight_digit(1700000000000123, 16) -> 3\n"
           "\n"
           "异常：\n"
           "    WeightGenerationError: 位置超出权重参数长度范围时抛出\n",
};

const qen::FunctionDef fn_get_weight_digit_from_end{
    .name = "get_weight_digit_from_end",
    .params = digit_params,
    .body = weight_digit<true>,
    .result = Result::Int,
    .return_annotation = "int",
    .doc = "获取权重参数从右边数第position位的数字\n"
           "\n"
           "功能：\n"
           "    从右往左数（从1开始），取权重参数第position位的数字\n"
           "\n"
           "入参：\n"
           "    weight_param: 权重参数\n"
           "    position: 位置，1为最右边一位\n"
           "\n"
           "出参：\n"
           "    该位的数字（0到9）\n"
           "\n"
           "示例：\n"
           "    get_weight_digit_from_end(1700000000000123, 1) -> 3\n"
           "\n"
           "异常：\n"
           "    WeightGenerationError: 位置超出权重参数长度范围时抛出\n",
};

const qen::FunctionDef fn_validate_weight_parameter{
    .name = "validate_weight_parameter",
    .params = weight_param,
    .body = validate_weight_parameter,
    .result = Result::Any,
    .return_annotation = "bool",
    .doc = "验证权重参数的有效性\n"
           "\n"
           "功能：\n"
           "    有效的权重参数是大于0且十进制为16到20位的整数\n"
           "\n"
           "入参：\n"
           "    weight_param: 待验证的权重参数\n"
           "\n"
           "出参：\n"
           "    有效返回True，否则返回False\n",
};

bool exec(qen::ModuleBuilder& m) noexcept {
    k_100.set(Ref(PyLong_FromLong(100)));
    k_999.set(Ref(PyLong_FromLong(999)));
    k_1000.set(Ref(PyLong_FromLong(1000)));
    Ref ten(PyLong_FromLong(10));
    Ref twenty(PyLong_FromLong(20));
    k_1e20.set(Ref(ten && twenty ? PyNumber_Power(ten.get(), twenty.get(), Py_None) : nullptr));
    if (!k_100 || !k_999 || !k_1000 || !k_1e20) return false;
    return m.import("random") && m.import("time") && m.from_import("typing", "Optional") &&
           safe_int.bind(m) &&
           m.exception("WeightGenerationError", "权重参数生成异常") &&
           m.function(fn_generate_weight_parameter) &&
           m.function(fn_generate_weight_parameter_with_timestamp) &&
           m.function(fn_parse_weight_parameter) && m.function(fn_get_weight_digit) &&
           m.function(fn_get_weight_digit_from_end) && m.function(fn_validate_weight_parameter);
}

}  // namespace

QEN_MODULE(tally_maker, module_doc, exec)

// memo_scramble: the complete information hash of a record (every field repeated by a salt or a
// weight digit, hashed as one text) and the virtual account and password cut out of it.
//
// `sha256_hash` is imported from the package at every call.  While that is digest_kernel's own
// function, the repeated fields are streamed into the digest natively and never built; a field,
// value or count of any other type switches to building the components exactly as Python does
// (from that component on, in Python's order), so errors and results stay Python's own.
#include <cstring>

#include "frame.hpp"

namespace {

using qen::Ref;
using qen::sha256::Piece;
using qen::k_five;
using qen::k_one;
using qen::k_seven;
using qen::salts::item_or_one;
using qen::salts::zero_to_one;

constexpr const char* module_doc =
    "信息完整哈希密文生成模块\n"
    "\n"
    "用途：\n"
    "- 将一条信息的全部字段按动态盐与权重参数重复后拼接，计算SHA-256完整哈希密文\n"
    "- 完整哈希密文即该信息的AES密钥（密钥N）\n"
    "- 从完整哈希密文中截取虚拟账号与虚拟密码\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》信息完整哈希章节\n"
    "\n"
    "限制条件：\n"
    "- 字段顺序与重复规则固定，任何组件按相同规则都能复现同一哈希\n"
    "- 扩展字段按名称升序参与计算，字段名本身不参与哈希\n"
    "- 缺少的动态盐按1处理\n";

qen::Name n_sha256_hash{"sha256_hash"};
qen::Text t_package{""};  // `from . import sha256_hash`
qen::Text t_seal_missing{"初始环境密文未初始化"};
qen::Text t_weight_or_salts_missing{"权重参数或动态盐未初始化"};

// salt1 ... salt10, and the salt each extension position uses.
qen::Name n_salt[10] = {
    qen::Name{"salt1"}, qen::Name{"salt2"}, qen::Name{"salt3"}, qen::Name{"salt4"},
    qen::Name{"salt5"}, qen::Name{"salt6"}, qen::Name{"salt7"}, qen::Name{"salt8"},
    qen::Name{"salt9"}, qen::Name{"salt10"},
};
constexpr int ext_salt_cycle[10] = {3, 4, 5, 6, 7, 8, 9, 10, 2, 1};

qen::SafeInt g_safe_int;
qen::Sha256Hash g_sha256_hash;  // pinned only: the function is imported at each call

// ----- the components ----------------------------------------------------------------------------

// The list `components` of the hashed text.  Components that are an exact str repeated by an
// exact int are kept as pieces, to be streamed; the first one that is not (or one that would make
// the text too long to stream) turns the list into real str objects, from then on built with
// PyNumber_Multiply as Python builds them.
class Components {
public:
    Components() noexcept = default;
    Components(const Components&) = delete;
    Components& operator=(const Components&) = delete;
    ~Components() {
        if (pieces_ != local_) PyMem_Free(pieces_);
    }

    // components.append(text * count)
    bool repeat(PyObject* text, PyObject* count) noexcept {
        Py_ssize_t n;
        if (!built_ && PyUnicode_CheckExact(text) && small_count(count, &n) &&
            fits(text, n)) {
            return push(text, n);
        }
        if (!build()) return false;
        Ref product(PyNumber_Multiply(text, count));
        return product && PyList_Append(built_.get(), product.get()) == 0;
    }

    // components.append(text)
    bool append(PyObject* text) noexcept {
        if (!built_ && PyUnicode_CheckExact(text)) return push(text, 1);
        return build() && PyList_Append(built_.get(), text) == 0;
    }

    // sha256_hash("".join(components)) through `fn`.
    Ref digest(PyObject* fn) noexcept {
        if (!built_) return g_sha256_hash.call(fn, {pieces_, static_cast<std::size_t>(n_)});
        Ref text(PyUnicode_Join(t_package, built_.get()));
        return text ? g_sha256_hash.call(fn, text.get()) : Ref();
    }

private:
    static bool small_count(PyObject* count, Py_ssize_t* out) noexcept {
        if (!PyLong_CheckExact(count)) return false;
        const Py_ssize_t n = PyLong_AsSsize_t(count);
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        *out = n;
        return true;
    }

    // Whether the text so far stays within what is streamed.
    bool fits(PyObject* text, Py_ssize_t count) noexcept {
        if (count <= 0) return true;
        const std::size_t len = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
        const std::size_t room = qen::sha256::stream_limit - size_;
        if (len != 0 && static_cast<std::size_t>(count) > room / len) return false;
        size_ += len * static_cast<std::size_t>(count);
        return true;
    }

    bool push(PyObject* text, Py_ssize_t count) noexcept {
        if (n_ == capacity_) {
            const Py_ssize_t grown = capacity_ * 2;
            auto* bigger = static_cast<Piece*>(PyMem_Malloc(sizeof(Piece) * static_cast<std::size_t>(grown)));
            if (!bigger) {
                PyErr_NoMemory();
                return false;
            }
            std::memcpy(bigger, pieces_, sizeof(Piece) * static_cast<std::size_t>(n_));
            if (pieces_ != local_) PyMem_Free(pieces_);
            pieces_ = bigger;
            capacity_ = grown;
        }
        pieces_[n_++] = Piece{text, count};
        return true;
    }

    // Turns the pieces kept so far into str objects.
    bool build() noexcept {
        if (built_) return true;
        built_ = Ref(PyList_New(0));
        if (!built_) return false;
        for (Py_ssize_t i = 0; i < n_; ++i) {
            Ref part(PySequence_Repeat(pieces_[i].text, pieces_[i].count));
            if (!part || PyList_Append(built_.get(), part.get()) < 0) return false;
        }
        return true;
    }

    static constexpr Py_ssize_t local_size = 24;
    Piece local_[local_size];
    Piece* pieces_ = local_;
    Py_ssize_t n_ = 0;
    Py_ssize_t capacity_ = local_size;
    std::size_t size_ = 0;
    Ref built_;  // the list, once the pieces have been turned into objects
};

// The values of ext_fields in the order of `sorted(ext_fields.items())`, as a new tuple (which
// keeps them alive while the pieces point at them).  A few fields with plain str names are
// ordered here, by code points as str's `<` orders them (names of a dict are distinct, so the
// values never take part); anything else is sorted by Python itself.
Ref sorted_values(PyObject* ext_fields) noexcept {
    constexpr Py_ssize_t few = 32;
    const Py_ssize_t n = PyDict_GET_SIZE(ext_fields);
    PyObject* keys[few];
    PyObject* values[few];
    bool plain = n <= few;
    Py_ssize_t pos = 0, count = 0;
    PyObject *key, *value;
    while (plain && PyDict_Next(ext_fields, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            plain = false;
            break;
        }
        // Insertion sort: the few names are nearly always short.
        Py_ssize_t at = count++;
        while (at > 0 && PyUnicode_Compare(keys[at - 1], key) > 0) {
            keys[at] = keys[at - 1];
            values[at] = values[at - 1];
            --at;
        }
        keys[at] = key;
        values[at] = value;
    }
    if (plain) {
        Ref out(PyTuple_New(count));
        if (!out) return Ref();
        for (Py_ssize_t i = 0; i < count; ++i) PyTuple_SET_ITEM(out.get(), i, Py_NewRef(values[i]));
        return out;
    }
    Ref items(PyDict_Items(ext_fields));
    if (!items || PyList_Sort(items.get()) < 0) return Ref();
    const Py_ssize_t m = PyList_GET_SIZE(items.get());
    Ref out(PyTuple_New(m));
    if (!out) return Ref();
    for (Py_ssize_t i = 0; i < m; ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        PyTuple_SET_ITEM(out.get(), i, Py_NewRef(PyTuple_GET_ITEM(item, 1)));
    }
    return out;
}

// Appends the non-empty extension values in name order, each repeated by its cycled salt.
// `values` is held until the digest is taken: the pieces point into it.
bool append_extensions(Components& parts, PyObject* ext_fields, PyObject* salts, Ref& values) noexcept {
    values = sorted_values(ext_fields);
    if (!values) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(values.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* value = PyTuple_GET_ITEM(values.get(), i);
        Ref salt = item_or_one(salts, n_salt[ext_salt_cycle[i % 10] - 1]);
        if (!salt) return false;
        const int present = PyUnicode_CheckExact(value) ? PyUnicode_GET_LENGTH(value) != 0
                                                        : PyObject_IsTrue(value);
        if (present < 0) return false;
        if (present && !parts.repeat(value, salt.get())) return false;
    }
    return true;
}

// ----- functions -----------------------------------------------------------------------------------

PyObject* generate_memo_scramble(PyObject* const* a) noexcept {
    PyObject* info_type = a[0];
    PyObject* info_owner = a[1];
    PyObject* const diffs[3] = {a[2], a[3], a[4]};
    PyObject* ext_fields = a[5];
    PyObject* site_seal = a[6];
    PyObject* weight_param = a[7];
    PyObject* salts = a[8];

    // from . import sha256_hash
    Ref sha256_hash = qen::import_from(t_package, 1, n_sha256_hash);
    if (!sha256_hash) return nullptr;
    if (site_seal == Py_None || PyUnicode_GET_LENGTH(site_seal) == 0) {
        PyErr_SetObject(PyExc_ValueError, t_seal_missing);
        return nullptr;
    }
    const bool no_weight = weight_param == Py_None || PyLong_AsLong(weight_param) == 0;
    if (PyErr_Occurred()) PyErr_Clear();  // an int beyond a long is not 0
    if (no_weight || salts == Py_None || PyDict_GET_SIZE(salts) == 0) {
        PyErr_SetObject(PyExc_ValueError, t_weight_or_salts_missing);
        return nullptr;
    }

    qen::Decimal weight_str;
    if (!weight_str.init(weight_param)) return nullptr;
    Ref repeat_9 = weight_str.size() > 8 ? g_safe_int(weight_str.data() + 8, 1) : Ref::borrow(k_one);
    if (!repeat_9 || !zero_to_one(repeat_9)) return nullptr;

    Components parts;
    if (!parts.repeat(info_type, repeat_9.get())) return nullptr;
    Ref repeat_salt2 = item_or_one(salts, n_salt[1]);
    if (!repeat_salt2 || !parts.repeat(site_seal, repeat_salt2.get())) return nullptr;
    if (!parts.append(info_owner)) return nullptr;
    Ref repeat_diff[3];
    for (int i = 0; i < 3; ++i) {
        repeat_diff[i] = item_or_one(salts, n_salt[2 + i]);  // salt3, salt4, salt5
        if (!repeat_diff[i]) return nullptr;
    }
    for (int i = 0; i < 3; ++i) {
        const bool present = diffs[i] != Py_None && PyUnicode_GET_LENGTH(diffs[i]) != 0;
        if (!(present ? parts.repeat(diffs[i], repeat_diff[i].get()) : parts.append(t_package))) {
            return nullptr;
        }
    }
    Ref items;
    if (ext_fields != Py_None && PyDict_GET_SIZE(ext_fields) != 0 &&
        !append_extensions(parts, ext_fields, salts, items)) {
        return nullptr;
    }
    return parts.digest(sha256_hash.get()).release();
}

// text[start:stop] + text[-suffix:] for small ints, with Python's clamping.
PyObject* cut_small(PyObject* text, long long start, long long stop, long long suffix) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t a = static_cast<Py_ssize_t>(start), b = static_cast<Py_ssize_t>(stop);
    Py_ssize_t c = static_cast<Py_ssize_t>(-suffix), d = PY_SSIZE_T_MAX;
    PySlice_AdjustIndices(n, &a, &b, 1);
    PySlice_AdjustIndices(n, &c, &d, 1);
    if (b < a) b = a;
    if (PyUnicode_IS_ASCII(text)) {
        PyObject* s = PyUnicode_New((b - a) + (d - c), 127);
        if (!s) return nullptr;
        const char* in = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text));
        char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(s));
        std::memcpy(out, in + a, static_cast<std::size_t>(b - a));
        std::memcpy(out + (b - a), in + c, static_cast<std::size_t>(d - c));
        return s;
    }
    Ref head(PyUnicode_Substring(text, a, b));
    Ref tail(head ? PyUnicode_Substring(text, c, d) : nullptr);
    return tail ? PyUnicode_Concat(head.get(), tail.get()) : nullptr;
}

// text[start:start + length] + text[-suffix:]
PyObject* cut(PyObject* text, PyObject* start, PyObject* length, PyObject* suffix) noexcept {
    constexpr long long bound = 1LL << 60;  // far beyond any str, and safe to add to
    long long s, f;
    if (PyLong_CheckExact(start) && PyLong_CheckExact(suffix) && qen::as_small(start, &s) &&
        qen::as_small(suffix, &f) && s > -bound && s < bound && f > -bound && f < bound) {
        return cut_small(text, s, s + PyLong_AsLong(length), f);
    }
    Ref stop(PyNumber_Add(start, length));
    Ref head_slice(stop ? PySlice_New(start, stop.get(), nullptr) : nullptr);
    Ref head(head_slice ? PyObject_GetItem(text, head_slice.get()) : nullptr);
    Ref from(head ? PyNumber_Negative(suffix) : nullptr);
    Ref tail_slice(from ? PySlice_New(from.get(), nullptr, nullptr) : nullptr);
    Ref tail(tail_slice ? PyObject_GetItem(text, tail_slice.get()) : nullptr);
    return tail ? PyNumber_Add(head.get(), tail.get()) : nullptr;
}

PyObject* extract_account_password(PyObject* const* a) noexcept {
    PyObject* memo = a[0];
    PyObject* salts = a[1];
    // salt4, salt5, salt1, salt2: each salts.get(key, 1), and 1 where it equals 0
    Ref salt[4];
    const int keys[4] = {3, 4, 0, 1};
    for (int i = 0; i < 4; ++i) {
        salt[i] = item_or_one(salts, n_salt[keys[i]]);
        if (!salt[i] || !zero_to_one(salt[i])) return nullptr;
    }
    Ref account(cut(memo, salt[0].get(), k_five, salt[2].get()));
    Ref password(account ? cut(memo, salt[1].get(), k_seven, salt[3].get()) : nullptr);
    return password ? PyTuple_Pack(2, account.get(), password.get()) : nullptr;
}

// ----- declarations ----------------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param memo_params[] = {
    {"info_type", Kind::Str, "str"},
    {"info_owner", Kind::Str, "str"},
    {"diff_1", Kind::Str, "Optional[str]", true, qen::default_none},
    {"diff_2", Kind::Str, "Optional[str]", true, qen::default_none},
    {"diff_3", Kind::Str, "Optional[str]", true, qen::default_none},
    {"ext_fields", Kind::Dict, "Optional[Dict[str, str]]", true, qen::default_none},
    {"site_seal", Kind::Str, "str", true, qen::default_none},
    {"weight_param", Kind::Int, "int", true, qen::default_none},
    {"salts", Kind::Dict, "Dict[str, int]", true, qen::default_none},
};
constexpr Param extract_params[] = {
    {"memo_scramble", Kind::Str, "str"},
    {"salts", Kind::Dict, "Dict[str, int]"},
};

const qen::FunctionDef fn_generate_memo_scramble{
    .name = "generate_memo_scramble",
    .params = memo_params,
    .body = generate_memo_scramble,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "生成信息完整哈希密文\n"
           "\n"
           "功能：\n"
           "    依次拼接：信息类型×权重参数第9位（为0或不足9位取1）、初始环境密文×salt2、\n"
           "    信息归属、区分字段1-3×salt3-salt5（为空时不参与）、按名称升序的非空扩展字段值×\n"
           "    循环动态盐（salt3…salt10、salt2、salt1），计算SHA-256\n"
           "\n"
           "入参：\n"
           "    info_type: 信息类型\n"
           "    info_owner: 信息归属\n"
           "    diff_1, diff_2, diff_3: 区分字段（可选）\n"
           "    ext_fields: 扩展字段字典（可选）\n"
           "    site_seal: 初始环境密文\n"
           "    weight_param: 个性化权重参数\n"
           "    salts: 动态盐字典，缺少的动态盐按1处理\n"
           "\n"
           "出参：\n"
           "    64位十六进制完整哈希密文\n"
           "\n"
           "异常：\n"
           "    ValueError: 初始环境密文、权重参数或动态盐未初始化时抛出\n",
};

const qen::FunctionDef fn_extract_account_password{
    .name = "extract_account_password",
    .params = extract_params,
    .body = extract_account_password,
    .result = Result::Tuple,
    .return_annotation = "tuple",
    .doc = "从信息密文提取虚拟账号和密码\n"
           "\n"
           "功能：\n"
           "    账号取第salt4+1位起的5个字符加末尾salt1个字符，密码取第salt5+1位起的7个字符\n"
           "    加末尾salt2个字符；缺少或为0的动态盐按1处理\n"
           "\n"
           "入参：\n"
           "    memo_scramble: 信息完整哈希密文\n"
           "    salts: 动态盐字典\n"
           "\n"
           "出参：\n"
           "    (extract_account, extract_password)\n",
};

bool exec(qen::ModuleBuilder& m) noexcept {
    return g_sha256_hash.pin(m) && g_safe_int.bind(m) &&
           m.from_import("typing", "Dict") && m.from_import("typing", "Optional") &&
           m.function(fn_generate_memo_scramble) && m.function(fn_extract_account_password);
}

}  // namespace

QEN_MODULE(memo_scramble, module_doc, exec)

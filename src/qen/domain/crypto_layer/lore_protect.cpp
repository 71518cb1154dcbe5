// lore_protect: the cognition encryptor.  LoreProtector turns one cognition rule into the
// application's storage unit: only the derived credentials and the host identity hash are
// hashed, the business content passes through in plain text.
//
// The encryptor works with components of the application (hash service, weight source, rule
// and storage models) and calls them exactly where a Python body would, through the names the
// module imported and the attributes of the instance, looked up at call time.  Its own methods
// are reached through the instance as well (self._derive_credentials(...)), so a subclass that
// overrides one changes what encrypt and verify use.  Arithmetic on salts, weight digits and
// slice positions runs natively for exact ints and exact str; any other object goes through
// the C API so that its own operators and Python's error messages apply.
#include <cstring>

#include "frame.hpp"

namespace {

using qen::Ref;
using qen::k_five;
using qen::k_one;
using qen::k_seven;

constexpr const char* module_doc =
    "认知信息加密模块\n"
    "\n"
    "用途：\n"
    "- 将解析后的认知规则转换为轻量存储单元（MemoVault）\n"
    "- 派生提取账号与提取密码，计算硬件指纹哈希，并校验已存储的存储单元\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》认知信息加密章节\n"
    "\n"
    "限制条件：\n"
    "- 1.0版规则：仅对派生凭证（extract_account/extract_password）和硬件指纹（hardware_hash）做哈希，\n"
    "  业务内容（info_type、info_owner、content）保持明文，不做整体加密\n"
    "- 动态盐由调用方根据 root_key + weight_param 计算后传入\n"
    "- 当前版本硬件指纹为固定占位文本\n";

qen::Name n_uuid{"uuid"};
qen::Name n_uuid4{"uuid4"};
qen::Name n_UUID{"UUID"};
qen::Name n_os{"os"};
qen::Name n_urandom{"urandom"};
qen::Name n_time{"time"};
qen::Name n_MemoVault{"MemoVault"};
qen::Name n_HashCrypto{"HashCrypto"};
qen::Name n_UserWeight{"UserWeight"};
qen::Name n_ValueError{"ValueError"};
qen::Name n_hash_crypto{"hash_crypto"};
qen::Name n_user_weight{"user_weight"};
qen::Name n_weight_params{"_weight_params"};
qen::Name n_salts_attr{"_salts"};
qen::Name n_hash{"hash"};
qen::Name n_get_weight{"get_weight"};
qen::Name n_get{"get"};
qen::Name n_get_ext_field{"get_ext_field"};
qen::Name n_MAX_EXT_FIELDS{"MAX_EXT_FIELDS"};
qen::Name n_EXT_KEYS{"_EXT_KEYS"};
qen::Name n_collect{"_collect_host_identity"};
qen::Name n_weights{"_get_weight_params"};
qen::Name n_hardware{"_calculate_hardware_hash"};
qen::Name n_derive{"_derive_credentials"};
qen::Name n_dimensions{"dimensions"};
qen::Name n_salts{"salts"};
qen::Name n_version{"version"};
qen::Name n_rule_type{"rule_type"};
qen::Name n_info_type{"info_type"};
qen::Name n_info_owner{"info_owner"};
qen::Name n_content{"content"};
qen::Name n_rule_id{"rule_id"};
qen::Name n_diff1{"diff1"};
qen::Name n_diff2{"diff2"};
qen::Name n_diff3{"diff3"};
qen::Name n_ext_fields{"ext_fields"};
qen::Name n_extract_account{"extract_account"};
qen::Name n_extract_password{"extract_password"};
qen::Name n_hardware_hash{"hardware_hash"};
qen::Name n_cognition_rule_id{"cognition_rule_id"};
qen::Name n_weight_version{"weight_version"};
qen::Name n_salt_keys[10] = {qen::Name{"salt1"}, qen::Name{"salt2"}, qen::Name{"salt3"},
                             qen::Name{"salt4"}, qen::Name{"salt5"}, qen::Name{"salt6"},
                             qen::Name{"salt7"}, qen::Name{"salt8"}, qen::Name{"salt9"},
                             qen::Name{"salt10"}};
qen::Text t_empty{""};
qen::Text t_version{"1.0"};
qen::Text t_host_identity{"CPU_SERIAL_PLACEHOLDER|DISK_ID_PLACEHOLDER|BOARD_SERIAL_PLACEHOLDER"};
qen::Text t_no_salts{"动态盐不能为空，请通过 root_key + weight_param 计算后传入"};
qen::Text t_hash_failed{"哈希计算失败"};

// The keywords of the storage unit, in the order its arguments are evaluated.
constexpr const char* unit_keywords[] = {
    "unit_id",    "version",    "extract_account", "extract_password", "hardware_hash",
    "info_type",  "info_owner", "content",         "created_at",       "updated_at",
    "agent_uuid", "metadata",   "diff1",           "diff2",            "diff3",
    "ext_fields"};
constexpr int n_unit_keywords = 16;

// Used when the weight dictionary has no "dimensions".
constexpr unsigned long long default_weight = 4817305926648193072ull;

// Extension field i (1-based) repeats by the salt at entry (i - 1) % 10 (salt numbers, 1-based).
constexpr int ext_salt_cycle[10] = {3, 4, 5, 6, 7, 8, 9, 10, 2, 1};
constexpr int ext_fields_count = 30;

qen::SafeInt safe_int;
qen::Pinned k_sixteen;
qen::Pinned k_default_weight;
qen::Pinned unit_kwnames;

// What uuid.uuid4() reaches, as bound at import: while all of it is untouched, the identifier
// is made here from os.urandom(16), exactly as uuid4() and UUID.__str__ make it.
qen::Pinned uuid_module;
qen::Pinned uuid4_fn;
qen::Pinned uuid_class;
qen::Pinned os_module;
qen::Pinned urandom_fn;
qen::PinnedModule uuid_namespace, os_namespace;  // the two modules, for reading their attributes
qen::PinnedClass uuid_type;                      // uuid.UUID
// str(uuid.uuid4()) may be made natively while everything it reaches is what uuid bound.
qen::Watch uuid_native{
    qen::watch::attr(uuid_namespace, n_uuid4, uuid4_fn),
    qen::watch::attr(uuid_namespace, n_UUID, uuid_class),
    qen::watch::attr(uuid_namespace, n_os, os_module),
    qen::watch::attr(os_namespace, n_urandom, urandom_fn),
    // The class as a whole: the identifier stands for UUID's __new__, __init__ and __str__.
    qen::watch::klass(uuid_type),
};

// The rule model's get_ext_field as the reference model defines it:
//     if not 1 <= index <= MAX_EXT_FIELDS: raise ValueError(...)
//     return self.ext_fields.get(_EXT_KEYS[index])
// While a rule's method lookup finds this very function with this code, and its globals still
// read as the model left them, the field is read here instead of calling it.  Any other rule
// model, or any change, takes the call.
constexpr const char* reference_get_ext_field =
    "def get_ext_field(self, index: int) -> Optional[str]:\n"
    "    \"\"\"Return extension field ``index`` (1 to 30), or None when it is not set.\"\"\"\n"
    "    if not 1 <= index <= MAX_EXT_FIELDS:\n"
    "        raise ValueError(f\"扩展字段编号必须在1到{MAX_EXT_FIELDS}之间\")\n"
    "    return self.ext_fields.get(_EXT_KEYS[index])\n";
qen::Pinned rule_class;
qen::Pinned ext_field_fn;
qen::Pinned ext_field_code;

// ----- small Python operations ------------------------------------------------------------------

// `raise ValueError(message)`, the name looked up as Python would.
QEN_COLD PyObject* value_error(PyObject* message) noexcept {
    return qen::raise_error(n_ValueError, message);
}

// mapping.get(key, default): natively for an exact dict.
Ref get_or(PyObject* mapping, PyObject* key, PyObject* fallback) noexcept {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) return Ref::borrow(v);
        return PyErr_Occurred() ? Ref() : Ref::borrow(fallback);
    }
    PyObject* args[] = {mapping, key, fallback};
    return Ref(PyObject_VectorcallMethod(n_get, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Appends `value * count` to parts when value is truthy.
bool add_repeated(PyObject* parts, PyObject* value, PyObject* count) noexcept {
    const int truth = PyObject_IsTrue(value);
    if (truth <= 0) return truth == 0;
    Ref repeated(count ? PyNumber_Multiply(value, count) : Py_NewRef(value));
    return repeated && PyList_Append(parts, repeated.get()) == 0;
}

// value[start:stop] with Python's clamping, for in-range long long positions of an exact str.
PyObject* substring(PyObject* value, long long start, long long stop, bool to_end) noexcept {
    const long long n = PyUnicode_GET_LENGTH(value);
    auto clamp = [n](long long i) noexcept {
        if (i < 0) {
            i += n;
            return i < 0 ? 0 : i;
        }
        return i > n ? n : i;
    };
    start = clamp(start);
    stop = to_end ? n : clamp(stop);
    if (stop < start) stop = start;
    return PyUnicode_Substring(value, static_cast<Py_ssize_t>(start), static_cast<Py_ssize_t>(stop));
}

// hash_value[digit - 1:digit - 1 + width] + hash_value[-salt:]
Ref cut(PyObject* hash_value, PyObject* digit, PyObject* width, PyObject* salt) noexcept {
    long long d, w, s;
    if (PyUnicode_CheckExact(hash_value) && PyLong_CheckExact(digit) && qen::as_small(digit, &d) &&
        PyLong_CheckExact(salt) && qen::as_small(salt, &s) && qen::as_small(width, &w) &&
        d > -(1ll << 60) && d < (1ll << 60) && s > -(1ll << 62) && s < (1ll << 62)) {
        Ref head(substring(hash_value, d - 1, d - 1 + w, false));
        Ref tail(head ? substring(hash_value, -s, 0, true) : nullptr);
        return tail ? Ref(PyUnicode_Concat(head.get(), tail.get())) : Ref();
    }
    Ref start(PyNumber_Subtract(digit, k_one));
    Ref stop(start ? PyNumber_Add(start.get(), width) : nullptr);
    Ref range(stop ? PySlice_New(start.get(), stop.get(), nullptr) : nullptr);
    Ref head(range ? PyObject_GetItem(hash_value, range.get()) : nullptr);
    Ref from(head ? PyNumber_Negative(salt) : nullptr);
    Ref rest(from ? PySlice_New(from.get(), nullptr, nullptr) : nullptr);
    Ref tail(rest ? PyObject_GetItem(hash_value, rest.get()) : nullptr);
    return tail ? Ref(PyNumber_Add(head.get(), tail.get())) : Ref();
}

// ----- LoreProtector ----------------------------------------------------------------------------

PyObject* protector_init(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    PyObject* salts = a[1];
    if (salts == Py_None || PyDict_GET_SIZE(salts) == 0) return value_error(t_no_salts);
    const qen::Name* component_names[] = {&n_HashCrypto, &n_UserWeight};
    const qen::Name* attributes[] = {&n_hash_crypto, &n_user_weight};
    for (int i = 0; i < 2; ++i) {
        Ref cls = qen::global(*component_names[i]);
        Ref component(cls ? PyObject_CallNoArgs(cls.get()) : nullptr);
        if (!component || PyObject_SetAttr(self, *attributes[i], component.get()) < 0) return nullptr;
    }
    if (PyObject_SetAttr(self, n_weight_params, Py_None) < 0 ||
        PyObject_SetAttr(self, n_salts_attr, salts) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* collect_host_identity(PyObject* const*) noexcept { return Py_NewRef(t_host_identity.get()); }

PyObject* get_weight_params(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    Ref weights(PyObject_GetAttr(self, n_weight_params));
    if (!weights) return nullptr;
    if (weights.get() == Py_None) {
        Ref source(PyObject_GetAttr(self, n_user_weight));
        Ref fetched(source ? PyObject_CallMethodNoArgs(source.get(), n_get_weight) : nullptr);
        if (!fetched || PyObject_SetAttr(self, n_weight_params, fetched.get()) < 0) return nullptr;
        weights = Ref(PyObject_GetAttr(self, n_weight_params));
        if (!weights) return nullptr;
    }
    const int has = PySequence_Contains(weights.get(), n_salts);
    if (has < 0) return nullptr;
    if (!has) {
        Ref salts(PyObject_GetAttr(self, n_salts_attr));
        if (!salts) return nullptr;
        if (salts.get() != Py_None && PyObject_SetItem(weights.get(), n_salts, salts.get()) < 0) {
            return nullptr;
        }
    }
    return weights.release();
}

PyObject* calculate_hardware_hash(PyObject* const* a) noexcept {
    Ref service(PyObject_GetAttr(a[0], n_hash_crypto));
    return service ? PyObject_CallMethodOneArg(service.get(), n_hash, a[1]) : nullptr;
}

// The second "|"-separated piece of the host identity, or the empty text.
Ref disk_id_of(PyObject* host_identity) noexcept {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(host_identity);
    const Py_ssize_t first = PyUnicode_FindChar(host_identity, '|', 0, n, 1);
    if (first == -2) return Ref();
    if (first < 0) return Ref::borrow(t_empty);
    Py_ssize_t second = PyUnicode_FindChar(host_identity, '|', first + 1, n, 1);
    if (second == -2) return Ref();
    if (second < 0) second = n;
    return Ref(PyUnicode_Substring(host_identity, first + 1, second));
}

// The reference get_ext_field's own work for `index` when nothing it reads has changed: true
// with `out` set (or with an error set and `out` empty); false when it has to be called.
bool read_ext_field(PyObject* fn, PyObject* rule, int index, Ref& out) noexcept {
    if (!ext_field_fn || fn != ext_field_fn.get() || PyFunction_GET_CODE(fn) != ext_field_code.get()) {
        return false;
    }
    PyObject* globals = PyFunction_GET_GLOBALS(fn);
    PyObject* limit = PyDict_GetItemWithError(globals, n_MAX_EXT_FIELDS);
    PyObject* keys = limit ? PyDict_GetItemWithError(globals, n_EXT_KEYS) : nullptr;
    long long max;
    if (!keys || !PyLong_CheckExact(limit) || !qen::as_small(limit, &max) || index > max ||
        !PyTuple_CheckExact(keys) || index >= PyTuple_GET_SIZE(keys)) {
        PyErr_Clear();
        return false;
    }
    Ref hold = Ref::borrow(keys);
    PyObject* key = PyTuple_GET_ITEM(keys, index);
    Ref fields(PyObject_GetAttr(rule, n_ext_fields));
    if (!fields) return true;
    if (PyDict_CheckExact(fields.get())) {
        PyObject* v = PyDict_GetItemWithError(fields.get(), key);
        if (v || !PyErr_Occurred()) out = Ref::borrow(v ? v : Py_None);
        return true;
    }
    PyObject* args[] = {fields.get(), key};
    out = Ref(PyObject_VectorcallMethod(n_get, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    return true;
}

// value = rule.get_ext_field(index); false with an error set.
bool ext_field(PyObject* rule, int index, Ref& value) noexcept {
    qen::Method method;
    if (!method.lookup(rule, n_get_ext_field)) return false;
    if (method.is(ext_field_fn.get()) && read_ext_field(ext_field_fn.get(), rule, index, value)) {
        return static_cast<bool>(value);
    }
    Ref number(PyLong_FromLong(index));
    if (!number) return false;
    PyObject* arg = number.get();
    value = method.call(rule, &arg, 1);
    return static_cast<bool>(value);
}

// The rule's extension fields as the reference get_ext_field reads them, held between fields
// while nothing can have changed them.
class ExtFieldsView {
public:
    // Holds the view when `rule` reads its fields through the reference get_ext_field (found
    // on its type, unhidden), with usable MAX_EXT_FIELDS and _EXT_KEYS, from an `ext_fields`
    // kept in the instance dict (no class attribute that could run code) that is an exact dict
    // of exact str keys (so no lookup can run a user __eq__).
    void establish(PyObject* rule) noexcept {
        drop();
        PyTypeObject* type = Py_TYPE(rule);
        if (!ext_field_fn || type->tp_getattro != PyObject_GenericGetAttr ||
            PyFunction_GET_CODE(ext_field_fn.get()) != ext_field_code.get() ||
            qen::class_lookup(type, n_ext_fields)) {
            return;
        }
        qen::Method method;
        if (!method.lookup(rule, n_get_ext_field)) {
            PyErr_Clear();
            return;
        }
        if (!method.is(ext_field_fn.get())) return;
        PyObject* globals = PyFunction_GET_GLOBALS(ext_field_fn.get());
        // Looked into only while no lookup there can fail or run a key's __eq__.
        if (!PyDict_CheckExact(globals) || !qen::str_keys_only(globals)) return;
        PyObject* limit = PyDict_GetItemWithError(globals, n_MAX_EXT_FIELDS);
        PyObject* keys = limit ? PyDict_GetItemWithError(globals, n_EXT_KEYS) : nullptr;
        if (!keys || !PyLong_CheckExact(limit) || !qen::as_small(limit, &max_) ||
            !PyTuple_CheckExact(keys)) {
            PyErr_Clear();
            return;
        }
        Ref fields(PyObject_GetAttr(rule, n_ext_fields));
        if (!fields || !PyDict_CheckExact(fields.get())) {
            PyErr_Clear();
            return;
        }
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(fields.get(), &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key)) return;
        }
        // The keys asked for must be exact str as well: hashing or comparing any other object
        // runs its own code, which the Python-level read would then run a second time.
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) {
            if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(keys, i))) return;
        }
        keys_ = Ref::borrow(keys);
        fields_ = std::move(fields);
    }
    void drop() noexcept { fields_.reset(); }
    // value = fields.get(_EXT_KEYS[index]) through the held view; false when not held.
    bool read(int index, Ref& value) const noexcept {
        if (!fields_ || index > max_ || index >= PyTuple_GET_SIZE(keys_.get())) return false;
        PyObject* v = PyDict_GetItemWithError(fields_.get(), PyTuple_GET_ITEM(keys_.get(), index));
        if (!v && PyErr_Occurred()) {
            PyErr_Clear();  // the real call below meets it again
            return false;
        }
        value = Ref::borrow(v ? v : Py_None);
        return true;
    }

private:
    Ref fields_;
    Ref keys_;
    long long max_ = 0;
};

PyObject* derive_credentials(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    PyObject* rule = a[1];
    PyObject* weight_params = a[3];

    Ref disk_id = disk_id_of(a[2]);
    if (!disk_id) return nullptr;

    qen::WeightText weight(safe_int);
    {
        Ref dimensions = get_or(weight_params, n_dimensions, k_default_weight);
        if (!dimensions || !weight.init(dimensions.get())) return nullptr;
    }

    // salt1 ... salt10, each 1 when absent; no salts at all reads as an empty dict.
    Ref salt[11];
    PyObject* salts = PyDict_GetItemWithError(weight_params, n_salts);
    Ref salts_held = Ref::borrow(salts);
    if (!salts && PyErr_Occurred()) return nullptr;
    for (int i = 1; i <= 10; ++i) {
        salt[i] = salts ? get_or(salts, n_salt_keys[i - 1], k_one) : Ref::borrow(k_one);
        if (!salt[i]) return nullptr;
    }

    Ref repeat_count9 = weight.size() > 8 ? weight.digit_at(8) : Ref::borrow(k_one);
    if (!repeat_count9) return nullptr;

    Ref parts(PyList_New(0));
    if (!parts) return nullptr;
    {
        Ref rule_type(PyObject_GetAttr(rule, n_rule_type));
        if (!rule_type || !add_repeated(parts.get(), rule_type.get(), repeat_count9.get())) return nullptr;
    }
    if (!add_repeated(parts.get(), disk_id.get(), salt[2].get())) return nullptr;
    {
        Ref owner(PyObject_GetAttr(rule, n_info_owner));
        if (!owner || !add_repeated(parts.get(), owner.get(), nullptr)) return nullptr;
    }
    const qen::Name* diffs[] = {&n_diff1, &n_diff2, &n_diff3};
    for (int i = 0; i < 3; ++i) {
        Ref diff(PyObject_GetAttr(rule, *diffs[i]));
        if (!diff || !add_repeated(parts.get(), diff.get(), salt[3 + i].get())) return nullptr;
    }
    // Once a field has been read through the reference get_ext_field, and as long as the loop
    // runs no Python code (plain texts repeated by exact ints), everything that read relied on
    // still holds: the next fields are looked up in the same dict directly.
    ExtFieldsView view;
    for (int i = 1; i <= ext_fields_count; ++i) {
        Ref value;
        if (!view.read(i, value)) {
            if (!ext_field(rule, i, value)) return nullptr;
            view.establish(rule);
        }
        PyObject* count = salt[ext_salt_cycle[(i - 1) % 10]].get();
        if (!(value.get() == Py_None || PyUnicode_CheckExact(value.get())) || !PyLong_CheckExact(count)) {
            view.drop();
        }
        if (!add_repeated(parts.get(), value.get(), count)) return nullptr;
    }

    Ref combined(PyUnicode_Join(t_empty, parts.get()));
    Ref service(combined ? PyObject_GetAttr(self, n_hash_crypto) : nullptr);
    Ref hash_value(service ? PyObject_CallMethodOneArg(service.get(), n_hash, combined.get()) : nullptr);
    if (!hash_value) return nullptr;
    // if not hash_value or len(hash_value) < 64: raise ValueError(...)
    const int bad = qen::salts::too_short(hash_value.get());
    if (bad < 0) return nullptr;
    if (bad) return value_error(t_hash_failed);

    Ref digit4 = weight.digit_at_position(salt[4].get());
    Ref digit5 = digit4 ? weight.digit_at_position(salt[5].get()) : Ref();
    if (!digit5) return nullptr;
    if (!qen::salts::zero_to_one(digit4) || !qen::salts::zero_to_one(digit5)) return nullptr;

    Ref account = cut(hash_value.get(), digit4.get(), k_five, salt[1].get());
    Ref password = account ? cut(hash_value.get(), digit5.get(), k_seven, salt[2].get()) : Ref();
    return password ? PyTuple_Pack(2, account.get(), password.get()) : nullptr;
}

// str(uuid.uuid4())
Ref new_unit_id() noexcept {
    Ref module = qen::global(n_uuid);
    if (!module) return Ref();
    if (module.get() == uuid_module.get()) {
        if (uuid_native.holds()) {
            Ref random(PyObject_CallOneArg(urandom_fn, k_sixteen));
            if (!random) return Ref();
            if (!PyBytes_CheckExact(random.get()) || PyBytes_GET_SIZE(random.get()) != 16) {
                PyErr_SetString(PyExc_ValueError, "bytes is not a 16-char string");
                return Ref();
            }
            unsigned char b[16];
            std::memcpy(b, PyBytes_AS_STRING(random.get()), 16);
            b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
            b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
            static constexpr char hex[] = "0123456789abcdef";
            PyObject* text = PyUnicode_New(36, 127);
            if (!text) return Ref();
            char* out = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(text));
            for (int i = 0; i < 16; ++i) {
                if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
                *out++ = hex[b[i] >> 4];
                *out++ = hex[b[i] & 0xF];
            }
            return Ref(text);
        }
    }
    Ref make(PyObject_GetAttr(module.get(), n_uuid4));
    Ref id(make ? PyObject_CallNoArgs(make.get()) : nullptr);
    return id ? Ref(PyObject_Str(id.get())) : Ref();
}

// self.<name>(args...)
Ref call_method(PyObject* self, PyObject* name, PyObject* const* args, std::size_t n) noexcept {
    qen::Method method;
    return method.lookup(self, name) ? method.call(self, args, n) : Ref();
}

PyObject* encrypt(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    PyObject* rule = a[1];
    Ref host_identity = call_method(self, n_collect, nullptr, 0);
    Ref weight_params = host_identity ? call_method(self, n_weights, nullptr, 0) : Ref();
    if (!weight_params) return nullptr;
    PyObject* host_args[] = {host_identity.get()};
    Ref hardware_hash = call_method(self, n_hardware, host_args, 1);
    if (!hardware_hash) return nullptr;
    PyObject* derive_args[] = {rule, host_identity.get(), weight_params.get()};
    Ref credentials = call_method(self, n_derive, derive_args, 3);
    Ref pair[2];
    if (!credentials || !qen::unpack(credentials.get(), 2, pair)) return nullptr;

    Ref time_module = qen::global(n_time);
    Ref clock(time_module ? PyObject_GetAttr(time_module.get(), n_time) : nullptr);
    Ref current_time(clock ? PyObject_CallNoArgs(clock.get()) : nullptr);
    if (!current_time) return nullptr;

    Ref storage_model = qen::global(n_MemoVault);
    if (!storage_model) return nullptr;
    Ref values[n_unit_keywords];
    values[0] = new_unit_id();
    if (!values[0]) return nullptr;
    values[1] = Ref::borrow(t_version);
    values[2] = pair[0];
    values[3] = pair[1];
    values[4] = hardware_hash;
    const qen::Name* texts[] = {&n_info_type, &n_info_owner, &n_content};
    for (int i = 0; i < 3; ++i) {
        values[5 + i] = Ref(PyObject_GetAttr(rule, *texts[i]));
        if (!values[5 + i]) return nullptr;
    }
    values[8] = current_time;
    values[9] = current_time;
    values[10] = Ref::borrow(a[2]);
    {
        Ref rule_id(PyObject_GetAttr(rule, n_rule_id));
        Ref weight_version = rule_id ? get_or(weight_params.get(), n_version, t_version) : Ref();
        Ref metadata(weight_version ? PyDict_New() : nullptr);
        if (!metadata || PyDict_SetItem(metadata.get(), n_cognition_rule_id, rule_id.get()) < 0 ||
            PyDict_SetItem(metadata.get(), n_weight_version, weight_version.get()) < 0) {
            return nullptr;
        }
        values[11] = std::move(metadata);
    }
    const qen::Name* rest[] = {&n_diff1, &n_diff2, &n_diff3, &n_ext_fields};
    for (int i = 0; i < 4; ++i) {
        values[12 + i] = Ref(PyObject_GetAttr(rule, *rest[i]));
        if (!values[12 + i]) return nullptr;
    }
    PyObject* args[n_unit_keywords];
    for (int i = 0; i < n_unit_keywords; ++i) args[i] = values[i].get();
    return PyObject_Vectorcall(storage_model.get(), args, 0, unit_kwnames.get());
}

PyObject* verify(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    PyObject* unit = a[1];
    Ref host_identity = call_method(self, n_collect, nullptr, 0);
    Ref weight_params = host_identity ? call_method(self, n_weights, nullptr, 0) : Ref();
    if (!weight_params) return nullptr;
    PyObject* derive_args[] = {a[2], host_identity.get(), weight_params.get()};
    Ref credentials = call_method(self, n_derive, derive_args, 3);
    Ref expected[3];
    if (!credentials || !qen::unpack(credentials.get(), 2, expected)) return nullptr;
    PyObject* host_args[] = {host_identity.get()};
    expected[2] = call_method(self, n_hardware, host_args, 1);
    if (!expected[2]) return nullptr;

    // a == x and b == y and c == z: the first false comparison, else the last.
    const qen::Name* stored[] = {&n_extract_account, &n_extract_password, &n_hardware_hash};
    Ref result;
    for (int i = 0; i < 3; ++i) {
        Ref value(PyObject_GetAttr(unit, *stored[i]));
        // Two exact str are compared without an early exit at the first differing character.
        PyObject* want = expected[i].get();
        result = !value ? Ref()
                 : PyUnicode_CheckExact(value.get()) && PyUnicode_CheckExact(want)
                     ? Ref(PyBool_FromLong(qen::equal_ct(value.get(), want)))
                     : Ref(PyObject_RichCompare(value.get(), want, Py_EQ));
        if (!result) return nullptr;
        if (i == 2) break;
        const int truth = PyObject_IsTrue(result.get());
        if (truth < 0) return nullptr;
        if (!truth) break;
    }
    return result.release();
}

// ----- declarations -----------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param p_init[] = {
    {"self"}, {"salts", Kind::Dict, "Optional[Dict[str, int]]", true, qen::default_none}};
constexpr Param p_encrypt[] = {
    {"self"}, {"cognition_rule", Kind::Any, "CognitionRule"},
    {"agent_uuid", Kind::Str, "str", false, qen::default_str("")}};
constexpr Param p_self[] = {{"self"}};
constexpr Param p_hardware[] = {{"self"}, {"host_identity", Kind::Str, "str"}};
constexpr Param p_derive[] = {{"self"},
                              {"cognition_rule", Kind::Any, "CognitionRule"},
                              {"host_identity", Kind::Str, "str"},
                              {"weight_params", Kind::Dict, "Dict[str, Any]"}};
constexpr Param p_verify[] = {
    {"self"}, {"storage_unit", Kind::Any, "MemoVault"}, {"cognition_rule", Kind::Any, "CognitionRule"}};

const qen::FunctionDef fn_init{
    .name = "__init__",
    .params = p_init,
    .body = protector_init,
    .doc = "初始化认知信息加密器\n"
           "\n"
           "入参：\n"
           "    salts: 动态盐字典（salt1 ~ salt10），由 root_key + weight_param 计算后传入\n"
           "\n"
           "异常：\n"
           "    ValueError: 动态盐为空时抛出\n",
    .qualname = "LoreProtector.__init__",
};

const qen::FunctionDef fn_encrypt{
    .name = "encrypt",
    .params = p_encrypt,
    .body = encrypt,
    .return_annotation = "MemoVault",
    .doc = "加密认知规则，输出MemoVault轻量结构\n"
           "\n"
           "功能：\n"
           "    1. 采集硬件指纹\n"
           "    2. 获取个性化权重参数\n"
           "    3. 计算硬件指纹哈希\n"
           "    4. 计算派生凭证（extract_account/extract_password）\n"
           "    5. 组装存储单元：业务内容保持明文\n"
           "\n"
           "入参：\n"
           "    cognition_rule: 认知规则\n"
           "    agent_uuid: 智能体UUID，默认为空字符串\n"
           "\n"
           "出参：\n"
           "    存储单元（MemoVault）\n"
           "\n"
           "异常：\n"
           "    ValueError: 哈希计算失败时抛出\n",
    .qualname = "LoreProtector.encrypt",
};

const qen::FunctionDef fn_collect{
    .name = "_collect_host_identity",
    .params = p_self,
    .body = collect_host_identity,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "采集硬件指纹\n"
           "\n"
           "出参：\n"
           "    CPU序列号|硬盘ID|主板序列号（当前版本为固定占位文本）\n",
    .qualname = "LoreProtector._collect_host_identity",
};

const qen::FunctionDef fn_weights{
    .name = "_get_weight_params",
    .params = p_self,
    .body = get_weight_params,
    .result = Result::Dict,
    .return_annotation = "Dict[str, Any]",
    .doc = "获取个性化权重参数\n"
           "\n"
           "功能：\n"
           "    首次调用时从权重来源获取并缓存；缓存中没有salts时补入构造时传入的动态盐\n"
           "\n"
           "出参：\n"
           "    权重参数字典\n",
    .qualname = "LoreProtector._get_weight_params",
};

const qen::FunctionDef fn_hardware{
    .name = "_calculate_hardware_hash",
    .params = p_hardware,
    .body = calculate_hardware_hash,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "计算硬件指纹哈希\n"
           "\n"
           "入参：\n"
           "    host_identity: 硬件指纹文本\n"
           "\n"
           "出参：\n"
           "    硬件指纹哈希\n",
    .qualname = "LoreProtector._calculate_hardware_hash",
};

const qen::FunctionDef fn_derive{
    .name = "_derive_credentials",
    .params = p_derive,
    .body = derive_credentials,
    .result = Result::Tuple,
    .return_annotation = "Tuple[str, str]",
    .doc = "计算派生凭证（extract_account/extract_password）\n"
           "\n"
           "功能：\n"
           "    按权重参数与动态盐重复拼接认知规则的各字段后计算哈希，\n"
           "    再按权重数字确定的位置截取提取账号与提取密码\n"
           "\n"
           "入参：\n"
           "    cognition_rule: 认知规则\n"
           "    host_identity: 硬件指纹文本\n"
           "    weight_params: 权重参数字典\n"
           "\n"
           "出参：\n"
           "    (extract_account, extract_password)\n"
           "\n"
           "异常：\n"
           "    ValueError: 哈希计算失败时抛出\n",
    .qualname = "LoreProtector._derive_credentials",
};

const qen::FunctionDef fn_verify{
    .name = "verify",
    .params = p_verify,
    .body = verify,
    .return_annotation = "bool",
    .doc = "验证存储单元是否匹配\n"
           "\n"
           "功能：\n"
           "    重新计算派生凭证与硬件指纹哈希，并与存储单元中的值比较\n"
           "\n"
           "入参：\n"
           "    storage_unit: 存储单元\n"
           "    cognition_rule: 认知规则\n"
           "\n"
           "出参：\n"
           "    匹配返回True，否则返回False\n",
    .qualname = "LoreProtector.verify",
};

constexpr qen::MethodDef protector_methods[] = {
    {&fn_init}, {&fn_encrypt}, {&fn_collect}, {&fn_weights}, {&fn_hardware}, {&fn_derive}, {&fn_verify},
};

constexpr const char* protector_doc =
    "认知信息加密器\n"
    "\n"
    "1.0版规则：仅派生凭证（extract_account/extract_password）与硬件指纹（hardware_hash）做哈希，\n"
    "业务内容（info_type、info_owner、content）保持明文，不做整体加密。\n";

// Keeps what uuid.uuid4() reaches, for the identity checks of the native identifier.
bool bind_uuid(qen::ModuleBuilder& m) noexcept {
    if (!m.import("uuid", &uuid_module)) return false;
    Ref os(PyObject_GetAttr(uuid_module, n_os));
    Ref urandom(os ? PyObject_GetAttr(os.get(), n_urandom) : nullptr);
    Ref uuid4(urandom ? PyObject_GetAttr(uuid_module, n_uuid4) : nullptr);
    Ref cls(uuid4 ? PyObject_GetAttr(uuid_module, n_UUID) : nullptr);
    if (!cls) return false;
    if (!uuid_namespace.take(uuid_module) || !os_namespace.take(os.get()) ||
        !uuid_type.take(Ref::borrow(cls.get()))) {
        return false;
    }
    os_module.set(std::move(os));
    urandom_fn.set(std::move(urandom));
    uuid4_fn.set(std::move(uuid4));
    uuid_class.set(std::move(cls));
    return true;
}

// Pins the rule model's get_ext_field when its code is the reference code (compiled here from
// the same text: same instructions, constants, names and locals).  Anything else is simply
// called.
bool bind_rule_model() noexcept {
    if (!rule_class || !PyType_Check(rule_class.get())) return true;
    Ref rule_dict(PyType_GetDict(reinterpret_cast<PyTypeObject*>(rule_class.get())));
    if (!rule_dict) return false;
    PyObject* fn = PyDict_GetItemWithError(rule_dict.get(), n_get_ext_field);
    if (!fn) return !PyErr_Occurred();
    if (!PyFunction_Check(fn) || PyFunction_GET_CLOSURE(fn) != nullptr) return true;
    PyObject* code = PyFunction_GET_CODE(fn);
    const int same = qen::code_matches(code, reference_get_ext_field, "<get_ext_field>");
    if (same <= 0) return same == 0;
    ext_field_fn.set(Ref::borrow(fn));
    ext_field_code.set(Ref::borrow(code));
    return true;
}

bool exec(qen::ModuleBuilder& m) noexcept {
    k_sixteen.set(Ref(PyLong_FromLong(16)));
    k_default_weight.set(Ref(PyLong_FromUnsignedLongLong(default_weight)));
    Ref kwnames(PyTuple_New(n_unit_keywords));
    if (!k_sixteen || !k_default_weight || !kwnames) {
        return false;
    }
    for (int i = 0; i < n_unit_keywords; ++i) {
        PyObject* name = PyUnicode_InternFromString(unit_keywords[i]);
        if (!name) return false;
        PyTuple_SET_ITEM(kwnames.get(), i, name);
    }
    unit_kwnames.set(std::move(kwnames));

    return bind_uuid(m) && m.import("time") && safe_int.bind(m) &&
           m.from_import("qen.models.cognition_model", "CognitionRule", &rule_class) && bind_rule_model() &&
           m.from_import("qen.models.storage_model", "MemoVault") &&
           m.from_import("qen.core.crypto.hash_crypto", "HashCrypto") &&
           m.from_import("qen.core.weight.user_weight", "UserWeight") &&
           m.klass("LoreProtector", protector_doc, protector_methods);
}

}  // namespace

QEN_MODULE(lore_protect, module_doc, exec)

// memo_vault: the light storage unit (plain business content next to three hashed parts and a
// key version), its dictionary and JSON forms, a structural validity test and a builder.
//
// MemoVault and MemoVaultBuilder are ordinary classes whose methods are functions of the frame,
// so they can be subclassed like any Python class.  Every name a Python body would look up is
// looked up at call time (json, HEX_PATTERN, MemoVault, and methods called through self or cls);
// native paths run only while those lookups still find the objects bound at import:
//   - to_json writes the JSON text with the frame's writer (byte for byte what
//     json.dumps(..., ensure_ascii=False) writes) when all six texts are exact str and the
//     version an exact int; anything else goes through json.dumps;
//   - validate matches the hex pattern natively for exact str;
//   - from_json reads the common record text (one object of strings, numbers, true, false and
//     null) with the frame's flat-object reader while json.loads and its default decoder are
//     untouched, and leaves anything else, malformed text included, to json.loads;
//   - from_dict creates the record without building a keyword dict when the class's creation
//     and __init__ are the ones defined here.
#include <cstring>

#include "frame.hpp"
#include "json.hpp"

namespace {

using qen::Ref;
using qen::k_one;

constexpr const char* module_doc =
    "MemoVault轻量结构模块\n"
    "\n"
    "用途：\n"
    "- 定义认知信息的轻量存储单元：业务内容保持明文，仅提取账号、提取密码和硬件指纹为哈希值\n"
    "- 提供字典与JSON格式的相互转换、明文与密文片段的分别获取和结构完整性校验\n"
    "- 提供按步骤构建存储单元的构建器\n"
    "\n"
    "参考文档：\n"
    "- 《QEN核心算法说明》轻量存储结构章节\n"
    "\n"
    "限制条件：\n"
    "- 本模块不做任何哈希计算，密文片段由调用方计算后传入\n"
    "- 密文片段为64位十六进制SHA-256摘要\n"
    "- 当前密钥版本固定为1\n";

// n_fields and n_texts index the fields array below: positions 0 to 2 are the plain texts, 3 to 5
// the three hashes and 6 key_version, and read_dict, validate, from_dict and the builder's
// defaults all rely on these positions.
constexpr int n_fields = 7;
constexpr int n_texts = 6;  // the first six fields are texts, the last is key_version

qen::Name n_info_type{"info_type"};
qen::Name n_info_owner{"info_owner"};
qen::Name n_info_plaintext{"info_plaintext"};
qen::Name n_extract_account{"extract_account"};
qen::Name n_extract_password{"extract_password"};
qen::Name n_hardware_hash{"hardware_hash"};
qen::Name n_key_version{"key_version"};
// Field order for every dict, JSON member list, keyword tuple and builder index in this file;
// reordering it changes to_dict's key order and the JSON text, and shifts the ranges 0 to 3 and 3
// to 6 used for the plaintext and ciphertext parts.
const qen::Name* const fields[n_fields] = {&n_info_type,       &n_info_owner,       &n_info_plaintext,
                                           &n_extract_account, &n_extract_password, &n_hardware_hash,
                                           &n_key_version};

qen::Name n_json{"json"};
qen::Name n_dumps{"dumps"};
qen::Name n_loads{"loads"};
qen::Name n_ensure_ascii{"ensure_ascii"};
qen::Name n_default_decoder{"_default_decoder"};
qen::Name n_decode{"decode"};
qen::Name n_raw_decode{"raw_decode"};
qen::Name n_scan_once{"scan_once"};
qen::Name n_HEX_PATTERN{"HEX_PATTERN"};
qen::Name n_match{"match"};
qen::Name n_MemoVault{"MemoVault"};
qen::Name n_from_dict{"from_dict"};
qen::Name n_to_dict{"to_dict"};
qen::Name n_init{"__init__"};
qen::Name n_str{"__str__"};
qen::Name n_data{"data"};
// Serves both as the default for a missing text field and as the separator when __str__ joins its
// parts.
qen::Text t_empty{""};
// The fixed pieces of __str__'s output, placed in the even slots of its seven-part tuple.
qen::Text t_type_head{"MemoVault(type="};
qen::Text t_owner_head{", owner="};
qen::Text t_version_head{", version="};
qen::Text t_close{")"};

// What the module bound at import.
qen::Pinned json_module;
qen::Pinned json_dumps;
// What json.loads(text) runs with its defaults, for the native reading of record texts.
qen::Pinned json_loads;
qen::Pinned json_decoder;       // json._default_decoder
qen::Pinned json_decoder_type;  // its class
qen::Pinned json_decode;        // the class's decode and raw_decode
qen::Pinned json_raw_decode;
qen::Pinned json_scan_once;     // the decoder's own scan_once
// The compiled pattern bound as HEX_PATTERN; hex_match takes its native path only while the global
// still is this object.
qen::Pinned hex_pattern;
// The MemoVault class as created; build compares the global MemoVault against it.
qen::Pinned vault_class;
qen::Pinned init_fn;       // MemoVault.__init__
qen::Pinned to_dict_fn;    // MemoVault.to_dict
qen::Pinned from_dict_cm;  // the classmethod object in MemoVault's dict
qen::Pinned from_dict_fn;  // the function it wraps
// The argument tuple handed to tp_new when create makes a record directly.
qen::Pinned k_empty_tuple;
qen::Pinned field_kwnames;   // the seven field names, for a keyword call of a class
qen::Pinned dumps_kwnames;   // ("ensure_ascii",)

// ----- reading and creating records -------------------------------------------------------------

// Reads the seven attributes in field order.
bool read_fields(PyObject* self, Ref* out) noexcept {
    // Stops at the first failing attribute; the slots already filled belong to the caller's Ref
    // array and are released with it.
    for (int i = 0; i < n_fields; ++i) {
        out[i] = Ref(PyObject_GetAttr(self, *fields[i]));
        if (!out[i]) return false;
    }
    return true;
}

// A new dict of the given fields (keys `first` to `last - 1`) with their values.
PyObject* fields_dict(const Ref* values, int first, int last) noexcept {
    Ref d(PyDict_New());
    if (!d) return nullptr;
    // values is indexed from 0 while the names come from fields[first] on, so values[0] pairs with
    // fields[first]; with first 3 and last 6 the keys are extract_account, extract_password and
    // hardware_hash.
    for (int i = first; i < last; ++i) {
        if (PyDict_SetItem(d.get(), *fields[i], values[i - first].get()) < 0) return nullptr;
    }
    return d.release();
}

PyObject* read_dict(PyObject* self, int first, int last) noexcept {
    Ref values[n_fields];
    // Every attribute is read before the dict is made; with 0 and 3 the result holds info_type,
    // info_owner and info_plaintext.
    for (int i = first; i < last; ++i) {
        values[i - first] = Ref(PyObject_GetAttr(self, *fields[i]));
        if (!values[i - first]) return nullptr;
    }
    return fields_dict(values, first, last);
}

// Whether cls(...) would run object's creation and the __init__ defined here: then the record is
// made directly and __init__ is called with positional arguments instead of keywords.
bool plain_creation(PyObject* cls) noexcept {
    // The metaclass must be exactly type, so no metaclass __call__ can intervene, and tp_new must
    // be object's own, so making the instance through tp_new skips nothing; class_finds is then
    // asked whether the class's __init__ is the pinned init_fn.
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type) return false;
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    return type->tp_new == PyBaseObject_Type.tp_new && qen::class_finds(type, n_init, init_fn);
}

// cls(info_type=..., ..., key_version=...) with the seven values in field order.
PyObject* create(PyObject* cls, PyObject* const* values) noexcept {
    if (!plain_creation(cls)) {
        // A vectorcall with no positional arguments: all seven values become keywords, named by
        // field_kwnames in field order.
        return PyObject_Vectorcall(cls, values, 0, field_kwnames.get());
    }
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
    // Passing the empty tuple keeps object's tp_new from checking the arguments that are meant for
    // __init__.
    Ref self(type->tp_new(type, k_empty_tuple.get(), nullptr));
    if (!self) return nullptr;
    PyObject* args[1 + n_fields];
    args[0] = self.get();
    std::memcpy(args + 1, values, sizeof(PyObject*) * n_fields);
    // __init__'s return value is only checked for failure and then dropped; on failure the new
    // record is released together with self.
    Ref done(PyObject_Vectorcall(init_fn.get(), args, 1 + n_fields, nullptr));
    return done ? self.release() : nullptr;
}

// cls.from_dict(data)
PyObject* call_from_dict(PyObject* cls, PyObject* data) noexcept {
    // Only for a class whose metaclass is exactly type and whose from_dict resolves to the
    // classmethod pinned at import; the wrapped function then gets cls as its first argument, as
    // the classmethod's binding would pass it.
    if (Py_TYPE(cls) == &PyType_Type &&
        qen::class_finds(reinterpret_cast<PyTypeObject*>(cls), n_from_dict, from_dict_cm)) {
        PyObject* args[] = {cls, data};
        return PyObject_Vectorcall(from_dict_fn.get(), args, 2, nullptr);
    }
    return PyObject_CallMethodOneArg(cls, n_from_dict, data);
}

// ----- MemoVault --------------------------------------------------------------------------------

PyObject* vault_init(PyObject* const* a) noexcept {
    // a[0] is self and a[1] to a[7] are the seven parameters in field order, so attribute i takes
    // argument i + 1.
    for (int i = 0; i < n_fields; ++i) {
        if (PyObject_SetAttr(a[0], *fields[i], a[i + 1]) < 0) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* vault_to_dict(PyObject* const* a) noexcept { return read_dict(a[0], 0, n_fields); }

PyObject* vault_from_dict(PyObject* const* a) noexcept {
    // data.get(key, default) for each field.  A key of the dict may compare by code of its
    // own, so each value is held as soon as it is found.
    Ref values[n_fields];
    // Missing texts fall back to the empty string and a missing key_version to 1, and keys outside
    // the seven are never read: {"info_type": "a", "x": 2} gives ("a", "", "", "", "", "", 1).
    for (int i = 0; i < n_fields; ++i) {
        PyObject* v = PyDict_GetItemWithError(a[1], *fields[i]);
        if (!v) {
            // NULL with an error set, such as one raised by a key's own comparison, is propagated;
            // NULL with no error only means the key is absent.
            if (PyErr_Occurred()) return nullptr;
            v = i < n_texts ? t_empty.get() : k_one.get();
        }
        values[i] = Ref::borrow(v);
    }
    PyObject* args[n_fields];
    for (int i = 0; i < n_fields; ++i) args[i] = values[i].get();
    // a[0] is the class from_dict was called on, so a subclass gets an instance of itself.
    return create(a[0], args);
}

// dumps(value, ensure_ascii=False)
PyObject* dumps(PyObject* dumps_fn, PyObject* value) noexcept {
    // One positional argument; the keyword tuple names the second slot ensure_ascii, so False is
    // passed as that keyword.
    PyObject* args[] = {value, Py_False};
    return PyObject_Vectorcall(dumps_fn, args, 1, dumps_kwnames.get());
}

PyObject* vault_to_json(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    // json.dumps is looked up before self.to_dict() runs, as in the expression it stands for.
    Ref json = qen::global(n_json);
    if (!json) return nullptr;
    Ref dumps_fn(PyObject_GetAttr(json.get(), n_dumps));
    if (!dumps_fn) return nullptr;
    qen::Method to_dict;
    if (!to_dict.lookup(self, n_to_dict)) return nullptr;
    // A to_dict that is not the pinned one, overridden in a subclass or replaced, is called and
    // its result is dumped as it is, without the native writer.
    if (!to_dict.is(to_dict_fn)) {
        Ref d = to_dict.call(self, nullptr, 0);
        return d ? dumps(dumps_fn.get(), d.get()) : nullptr;
    }
    Ref values[n_fields];
    if (!read_fields(self, values)) return nullptr;
    // The native writer runs only while the global json and its dumps are the objects pinned at
    // import and the values have exact types; a str subclass, or a bool key_version such as True,
    // fails the exact checks and goes through json.dumps.
    bool plain = json.get() == json_module.get() && dumps_fn.get() == json_dumps.get() &&
                 PyLong_CheckExact(values[n_texts].get());
    for (int i = 0; plain && i < n_texts; ++i) plain = PyUnicode_CheckExact(values[i].get());
    if (plain) {
        qen::json::Member members[n_fields];
        // Each member pairs a field name with its value in field order, so the JSON keys come out
        // in to_dict's order.
        for (int i = 0; i < n_fields; ++i) members[i] = {fields[i]->get(), values[i].get()};
        return qen::json::dumps_object(members);
    }
    // The fallback builds its dict from the values already read and does not read the attributes
    // again.
    Ref d(fields_dict(values, 0, n_fields));
    return d ? dumps(dumps_fn.get(), d.get()) : nullptr;
}

// Whether json.loads, as reached through `json`, is still the function of the host's json
// module with its default decoder, so that it may be read natively.
bool plain_loads(PyObject* json, PyObject* loads) noexcept {
    // Every object that json.loads reaches on its default path is compared with the one pinned at
    // import: the module, loads, the module's _default_decoder, its class, that class's decode and
    // raw_decode, and the decoder's own scan_once; any change sends reading to json.loads.
    if (json != json_module.get() || loads != json_loads.get()) return false;
    PyObject* dict = PyModule_GetDict(json);
    if (!qen::dict_holds(dict, n_default_decoder, json_decoder)) return false;
    PyObject* decoder = json_decoder.get();
    PyTypeObject* type = Py_TYPE(decoder);
    if (reinterpret_cast<PyObject*>(type) != json_decoder_type.get() ||
        !qen::class_finds(type, n_decode, json_decode) ||
        !qen::class_finds(type, n_raw_decode, json_raw_decode)) {
        return false;
    }
    // Failing to get the decoder's instance dict is not an error here; it only turns the native
    // path off.
    Ref own(PyObject_GenericGetDict(decoder, nullptr));
    if (!own) {
        PyErr_Clear();
        return false;
    }
    return qen::dict_holds(own.get(), n_scan_once, json_scan_once);
}

PyObject* vault_from_json(PyObject* const* a) noexcept {
    Ref json = qen::global(n_json);
    Ref loads(json ? PyObject_GetAttr(json.get(), n_loads) : nullptr);
    if (!loads) return nullptr;
    Ref data;
    if (plain_loads(json.get(), loads.get())) {
        // NULL with no error means the flat reader declined the text, which json.loads then reads
        // again so that its own result or exception reaches the caller; NULL with an error set is
        // returned as is.
        data = Ref(qen::json::loads_flat_object(a[1]));
        if (!data && PyErr_Occurred()) return nullptr;
    }
    if (!data) data = Ref(PyObject_CallOneArg(loads.get(), a[1]));
    // The decoded data goes through cls.from_dict, so a subclass's from_dict is honoured.
    return data ? call_from_dict(a[0], data.get()) : nullptr;
}

PyObject* vault_ciphertext_parts(PyObject* const* a) noexcept {
    return read_dict(a[0], 3, n_texts);
}

PyObject* vault_plaintext_parts(PyObject* const* a) noexcept { return read_dict(a[0], 0, 3); }

// HEX_PATTERN.match(value) is truthy: 64 hex digits, optionally followed by one line feed.
int hex_match(PyObject* pattern, PyObject* value) noexcept {
    if (pattern == hex_pattern.get() && PyUnicode_CheckExact(value)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
        // Only ASCII text can be all hex digits; the pattern's $ also matches just before a final
        // line feed, so 65 characters pass when the last one is '\n'.
        if (!PyUnicode_IS_ASCII(value) || n < 64 || n > 65) return 0;
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(value));
        if (n == 65 && s[64] != '\n') return 0;
        for (int i = 0; i < 64; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            // c | 0x20 folds ASCII upper case to lower case, so 'C' (0x43) becomes 'c' (0x63) and
            // one range test covers both a-f and A-F; digits are tested on the unfolded byte.
            const bool hex = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
            if (!hex) return 0;
        }
        return 1;
    }
    Ref match(PyObject_GetAttr(pattern, n_match));
    Ref found(match ? PyObject_CallOneArg(match.get(), value) : nullptr);
    // The truth of the match result decides; -1 reports an error from the lookup, the call or the
    // truth test.
    return found ? PyObject_IsTrue(found.get()) : -1;
}

PyObject* vault_validate(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    {
        // all([...]): the six values are read first, then tested in order.
        Ref values[n_texts];
        for (int i = 0; i < n_texts; ++i) {
            values[i] = Ref(PyObject_GetAttr(self, *fields[i]));
            if (!values[i]) return nullptr;
        }
        // An empty string or any other false value returns False at once, before any hash is
        // matched: an empty info_plaintext fails even when the three hashes are valid.
        for (int i = 0; i < n_texts; ++i) {
            const int truth = PyObject_IsTrue(values[i].get());
            if (truth < 0) return nullptr;
            if (!truth) Py_RETURN_FALSE;
        }
    }
    for (int i = 3; i < n_texts; ++i) {
        // HEX_PATTERN is looked up again for each of the three hash fields, before that attribute
        // is read, so a rebinding of the global is seen.
        Ref pattern = qen::global(n_HEX_PATTERN);
        Ref value(pattern ? PyObject_GetAttr(self, *fields[i]) : nullptr);
        const int ok = value ? hex_match(pattern.get(), value.get()) : -1;
        if (ok < 0) return nullptr;
        if (!ok) Py_RETURN_FALSE;
    }
    Ref version(PyObject_GetAttr(self, n_key_version));
    if (!version) return nullptr;
    int differs;
    // key_version only has to compare equal to 1, so True and 1.0 pass as well as 1; a value of
    // another type gets a full != whose result's truth is taken.
    if (PyLong_CheckExact(version.get())) {
        differs = PyObject_RichCompareBool(version.get(), k_one, Py_NE);
    } else {
        Ref r(PyObject_RichCompare(version.get(), k_one, Py_NE));
        differs = r ? PyObject_IsTrue(r.get()) : -1;
    }
    if (differs < 0) return nullptr;
    // True only when != reported no difference.
    return PyBool_FromLong(!differs);
}

// f"MemoVault(type={self.info_type}, owner={self.info_owner}, version={self.key_version})"
PyObject* vault_str(PyObject* const* a) noexcept {
    PyObject* self = a[0];
    // Three headers are paired with three attributes, and each value goes through format(value,
    // '') as an f-string field does, so a subclass's __format__ applies.
    PyObject* heads[] = {t_type_head, t_owner_head, t_version_head};
    const qen::Name* names[] = {&n_info_type, &n_info_owner, &n_key_version};
    Ref parts(PyTuple_New(7));
    if (!parts) return nullptr;
    for (int i = 0; i < 3; ++i) {
        Ref value(PyObject_GetAttr(self, *names[i]));
        PyObject* text = value ? PyObject_Format(value.get(), nullptr) : nullptr;
        if (!text) return nullptr;
        // Even slots take the headers and odd slots the formatted values; PyTuple_SET_ITEM takes
        // over the reference held by text.
        PyTuple_SET_ITEM(parts.get(), 2 * i, Py_NewRef(heads[i]));
        PyTuple_SET_ITEM(parts.get(), 2 * i + 1, text);
    }
    PyTuple_SET_ITEM(parts.get(), 6, Py_NewRef(t_close.get()));
    return PyUnicode_Join(t_empty, parts.get());
}

PyObject* vault_repr(PyObject* const* a) noexcept {
    // __str__ is looked up on the instance, so a subclass that overrides __str__ changes repr as
    // well.
    return PyObject_CallMethodNoArgs(a[0], n_str);
}

// ----- MemoVaultBuilder -------------------------------------------------------------------------

PyObject* builder_init(PyObject* const* a) noexcept {
    // Each builder gets a fresh dict filled with the defaults from_dict uses: empty texts and
    // key_version 1.
    Ref data(PyDict_New());
    if (!data) return nullptr;
    for (int i = 0; i < n_fields; ++i) {
        PyObject* value = i < n_texts ? t_empty.get() : k_one.get();
        if (PyDict_SetItem(data.get(), *fields[i], value) < 0) return nullptr;
    }
    if (PyObject_SetAttr(a[0], n_data, data.get()) < 0) return nullptr;
    Py_RETURN_NONE;
}

// self.data[<field>] = value; return self
template <int Field>
PyObject* builder_with(PyObject* const* a) noexcept {
    // self.data is read on each call and written with generic item assignment, so a data attribute
    // the caller has replaced is still the one used.
    Ref data(PyObject_GetAttr(a[0], n_data));
    if (!data || PyObject_SetItem(data.get(), *fields[Field], a[1]) < 0) return nullptr;
    // A new reference to self, so that calls can be chained.
    return Py_NewRef(a[0]);
}

// MemoVault.from_dict(self.data)
PyObject* builder_build(PyObject* const* a) noexcept {
    Ref cls = qen::global(n_MemoVault);
    if (!cls) return nullptr;
    // The native path needs the global MemoVault to be the class created here, plain creation, and
    // from_dict resolving to the pinned classmethod; the wrapped function is then called with the
    // class directly.
    if (cls.get() == vault_class.get() && plain_creation(cls.get()) &&
        qen::class_finds(reinterpret_cast<PyTypeObject*>(cls.get()), n_from_dict, from_dict_cm)) {
        Ref data(PyObject_GetAttr(a[0], n_data));
        if (!data) return nullptr;
        PyObject* args[] = {cls.get(), data.get()};
        return PyObject_Vectorcall(from_dict_fn.get(), args, 2, nullptr);
    }
    // Otherwise MemoVault.from_dict is looked up before self.data is read, in the order the Python
    // expression evaluates them.
    Ref from_dict(PyObject_GetAttr(cls.get(), n_from_dict));
    Ref data(from_dict ? PyObject_GetAttr(a[0], n_data) : nullptr);
    return data ? PyObject_CallOneArg(from_dict.get(), data.get()) : nullptr;
}

// ----- declarations -----------------------------------------------------------------------------

using qen::Kind;
using qen::Param;
using qen::Result;

constexpr Param p_self[] = {{"self"}};
// After self the parameters follow the fields array, which create relies on when it passes the
// seven values positionally; key_version defaults to 1.
constexpr Param p_init[] = {
    {"self"},
    {"info_type", Kind::Str, "str"},
    {"info_owner", Kind::Str, "str"},
    {"info_plaintext", Kind::Str, "str"},
    {"extract_account", Kind::Str, "str"},
    {"extract_password", Kind::Str, "str"},
    {"hardware_hash", Kind::Str, "str"},
    {"key_version", Kind::Int, "int", false, qen::default_int(1)},
};
// The cls parameters go with the true flag these two methods carry in vault_methods.
constexpr Param p_from_dict[] = {{"cls"}, {"data", Kind::Dict, "Dict[str, Any]"}};
constexpr Param p_from_json[] = {{"cls"}, {"json_str", Kind::Str, "str"}};

const qen::FunctionDef fn_init{
    .name = "__init__",
    .params = p_init,
    .body = vault_init,
    .doc = "初始化MemoVault\n"
           "\n"
           "入参：\n"
           "    info_type: 信息类型（明文）\n"
           "    info_owner: 信息所有者（明文）\n"
           "    info_plaintext: 信息内容（明文）\n"
           "    extract_account: 提取账号的SHA-256哈希\n"
           "    extract_password: 提取密码的SHA-256哈希\n"
           "    hardware_hash: 硬件指纹的SHA-256哈希\n"
           "    key_version: 密钥版本，默认为1\n",
    .qualname = "MemoVault.__init__",
};

const qen::FunctionDef fn_to_dict{
    .name = "to_dict",
    .params = p_self,
    .body = vault_to_dict,
    .result = Result::Dict,
    .return_annotation = "Dict[str, Any]",
    .doc = "转换为字典格式\n"
           "\n"
           "出参：\n"
           "    包含全部七个字段的新字典，顺序为info_type、info_owner、info_plaintext、\n"
           "    extract_account、extract_password、hardware_hash、key_version\n",
    .qualname = "MemoVault.to_dict",
};

const qen::FunctionDef fn_from_dict{
    .name = "from_dict",
    .params = p_from_dict,
    .body = vault_from_dict,
    .return_annotation = "'MemoVault'",
    .doc = "从字典创建MemoVault\n"
           "\n"
           "功能：\n"
           "    按字段名从字典取值，缺少的文本字段取空字符串，缺少key_version取1，其他键忽略\n"
           "\n"
           "入参：\n"
           "    data: 字段字典\n"
           "\n"
           "出参：\n"
           "    调用本方法的类的新实例\n",
    .qualname = "MemoVault.from_dict",
};

const qen::FunctionDef fn_to_json{
    .name = "to_json",
    .params = p_self,
    .body = vault_to_json,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "转换为JSON字符串\n"
           "\n"
           "出参：\n"
           "    to_dict()的JSON文本，非ASCII字符原样保留\n",
    .qualname = "MemoVault.to_json",
};

const qen::FunctionDef fn_from_json{
    .name = "from_json",
    .params = p_from_json,
    .body = vault_from_json,
    .return_annotation = "'MemoVault'",
    .doc = "从JSON字符串创建MemoVault\n"
           "\n"
           "入参：\n"
           "    json_str: JSON文本\n"
           "\n"
           "出参：\n"
           "    调用本方法的类的新实例\n",
    .qualname = "MemoVault.from_json",
};

const qen::FunctionDef fn_ciphertext_parts{
    .name = "get_ciphertext_parts",
    .params = p_self,
    .body = vault_ciphertext_parts,
    .result = Result::Dict,
    .return_annotation = "Dict[str, str]",
    .doc = "获取密文片段\n"
           "\n"
           "出参：\n"
           "    新字典：extract_account、extract_password、hardware_hash\n",
    .qualname = "MemoVault.get_ciphertext_parts",
};

const qen::FunctionDef fn_plaintext_parts{
    .name = "get_plaintext_parts",
    .params = p_self,
    .body = vault_plaintext_parts,
    .result = Result::Dict,
    .return_annotation = "Dict[str, str]",
    .doc = "获取明文片段\n"
           "\n"
           "出参：\n"
           "    新字典：info_type、info_owner、info_plaintext\n",
    .qualname = "MemoVault.get_plaintext_parts",
};

const qen::FunctionDef fn_validate{
    .name = "validate",
    .params = p_self,
    .body = vault_validate,
    .return_annotation = "bool",
    .doc = "验证数据完整性\n"
           "\n"
           "功能：\n"
           "    六个文本字段均不为空，三个密文片段均为64位十六进制，且key_version为1\n"
           "    仅做结构校验，不重新计算任何哈希\n"
           "\n"
           "出参：\n"
           "    有效返回True，否则返回False\n",
    .qualname = "MemoVault.validate",
};

const qen::FunctionDef fn_str{
    .name = "__str__",
    .params = p_self,
    .body = vault_str,
    .result = Result::Str,
    .return_annotation = "str",
    .doc = "字符串表示\n"
           "\n"
           "出参：\n"
           "    MemoVault(type=..., owner=..., version=...)，不含信息内容与密文片段\n",
    .qualname = "MemoVault.__str__",
};

const qen::FunctionDef fn_repr{
    .name = "__repr__",
    .params = p_self,
    .body = vault_repr,
    .result = Result::Str,
    .return_annotation = "str",
    .qualname = "MemoVault.__repr__",
};

// from_dict and from_json carry the true flag; exec later reads from_dict back from the class dict
// as an object with __func__, and that function is pinned for direct calls.
constexpr qen::MethodDef vault_methods[] = {
    {&fn_init},     {&fn_to_dict},         {&fn_from_dict, true},
    {&fn_to_json},  {&fn_from_json, true}, {&fn_ciphertext_parts},
    {&fn_plaintext_parts}, {&fn_validate}, {&fn_str},
    {&fn_repr},
};

constexpr const char* vault_doc =
    "轻量存储结构\n"
    "\n"
    "业务内容保持明文，仅凭证与硬件指纹为哈希值。\n"
    "\n"
    "字段：\n"
    "    info_type: 信息类型（明文）\n"
    "    info_owner: 信息所有者（明文）\n"
    "    info_plaintext: 信息内容（明文）\n"
    "    extract_account: 提取账号的SHA-256哈希\n"
    "    extract_password: 提取密码的SHA-256哈希\n"
    "    hardware_hash: 硬件指纹的SHA-256哈希\n"
    "    key_version: 密钥版本（当前为1）\n";

constexpr Param p_builder_init[] = {{"self"}};
constexpr Param p_with_info_type[] = {{"self"}, {"info_type", Kind::Str, "str"}};
constexpr Param p_with_info_owner[] = {{"self"}, {"info_owner", Kind::Str, "str"}};
constexpr Param p_with_info_plaintext[] = {{"self"}, {"info_plaintext", Kind::Str, "str"}};
constexpr Param p_with_extract_account[] = {{"self"}, {"extract_account", Kind::Str, "str"}};
constexpr Param p_with_extract_password[] = {{"self"}, {"extract_password", Kind::Str, "str"}};
constexpr Param p_with_hardware_hash[] = {{"self"}, {"hardware_hash", Kind::Str, "str"}};
constexpr Param p_with_key_version[] = {{"self"}, {"key_version", Kind::Int, "int"}};

const qen::FunctionDef fn_builder_init{.name = "__init__",
                                       .params = p_builder_init,
                                       .body = builder_init,
                                       .qualname = "MemoVaultBuilder.__init__"};

// INDEX is the position in fields that builder_with<INDEX> writes, and each must match the field
// named by FIELD: key_version, for example, is 6.
#define QEN_WITH(FIELD, INDEX)                                                      \
    const qen::FunctionDef fn_with_##FIELD{.name = "with_" #FIELD,                 \
                                           .params = p_with_##FIELD,               \
                                           .body = builder_with<INDEX>,            \
                                           .return_annotation = "'MemoVaultBuilder'", \
                                           .qualname = "MemoVaultBuilder.with_" #FIELD};
QEN_WITH(info_type, 0)
QEN_WITH(info_owner, 1)
QEN_WITH(info_plaintext, 2)
QEN_WITH(extract_account, 3)
QEN_WITH(extract_password, 4)
QEN_WITH(hardware_hash, 5)
QEN_WITH(key_version, 6)
#undef QEN_WITH

const qen::FunctionDef fn_build{
    .name = "build",
    .params = p_self,
    .body = builder_build,
    .return_annotation = "'MemoVault'",
    .doc = "构建MemoVault\n"
           "\n"
           "出参：\n"
           "    由当前data创建的新MemoVault；之后对构建器的修改不影响已构建的实例\n",
    .qualname = "MemoVaultBuilder.build",
};

constexpr qen::MethodDef builder_methods[] = {
    {&fn_builder_init},          {&fn_with_info_type},        {&fn_with_info_owner},
    {&fn_with_info_plaintext},   {&fn_with_extract_account},  {&fn_with_extract_password},
    {&fn_with_hardware_hash},    {&fn_with_key_version},      {&fn_build},
};

constexpr const char* builder_doc =
    "MemoVault构建器\n"
    "\n"
    "以链式调用逐项设置字段，再由build()创建MemoVault。\n";

// The entry `name` of a class's own dict, kept for the identity checks of the native paths.
bool keep_member(PyObject* cls, const char* name, qen::Pinned& keep) noexcept {
    // Only the class's own dict is searched, not its bases; PyDict_GetItemString gives a borrowed
    // value, which keep then holds through Ref::borrow.
    Ref dict(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
    PyObject* v = dict ? PyDict_GetItemString(dict.get(), name) : nullptr;
    if (!v) {
        // A missing member raises SystemError and makes exec fail.
        PyErr_Format(PyExc_SystemError, "class has no member %s", name);
        return false;
    }
    keep.set(Ref::borrow(v));
    return true;
}

bool exec(qen::ModuleBuilder& m) noexcept {
    // The argument tuples are built first, since create and dumps use them on every call.
    k_empty_tuple.set(Ref(PyTuple_New(0)));
    Ref names(PyTuple_New(n_fields));
    if (!k_empty_tuple || !names) return false;
    for (int i = 0; i < n_fields; ++i) PyTuple_SET_ITEM(names.get(), i, Py_NewRef(fields[i]->get()));
    field_kwnames.set(std::move(names));
    dumps_kwnames.set(Ref(PyTuple_Pack(1, n_ensure_ascii.get())));
    if (!dumps_kwnames) return false;

    if (!m.import("json", &json_module) || !m.import("re") || !m.from_import("typing", "Dict") ||
        !m.from_import("typing", "Any") || !m.from_import("typing", "Optional")) {
        return false;
    }
    // dumps, loads and _default_decoder are fetched in turn, each only if the one before it
    // succeeded.
    Ref dumps_fn(PyObject_GetAttr(json_module, n_dumps));
    Ref loads_fn(dumps_fn ? PyObject_GetAttr(json_module, n_loads) : nullptr);
    Ref decoder(loads_fn ? PyObject_GetAttr(json_module, n_default_decoder) : nullptr);
    if (!decoder) return false;
    PyTypeObject* decoder_type = Py_TYPE(decoder.get());
    Ref scan(PyObject_GetAttr(decoder.get(), n_scan_once));
    if (!scan) return false;
    // decode and raw_decode are taken from the decoder's class, for plain_loads to compare against
    // on each from_json call.
    json_decode.set(qen::class_lookup(decoder_type, n_decode));
    json_raw_decode.set(qen::class_lookup(decoder_type, n_raw_decode));
    json_decoder_type.set(Ref::borrow(reinterpret_cast<PyObject*>(decoder_type)));
    json_dumps.set(std::move(dumps_fn));
    json_loads.set(std::move(loads_fn));
    json_decoder.set(std::move(decoder));
    json_scan_once.set(std::move(scan));

    Ref re(PyImport_ImportModule("re"));
    // The same pattern as the HEX_PATTERN constant: anchored at the start, with a $ that also
    // accepts one final line feed, which hex_match reproduces.
    Ref pattern(re ? PyObject_CallMethod(re.get(), "compile", "s", "^[0-9a-fA-F]{64}$") : nullptr);
    if (!pattern) return false;
    // The pattern is pinned through a borrowed reference before the owned one is moved into the
    // module constant; in the other order there would be nothing left to borrow.
    hex_pattern.set(Ref::borrow(pattern.get()));
    if (!m.constant("HEX_PATTERN", std::move(pattern))) return false;

    // MemoVault must exist before its members can be pinned, and the builder class comes last; a
    // failure at any step makes exec return false.
    if (!m.klass("MemoVault", vault_doc, vault_methods, &vault_class) ||
        !keep_member(vault_class, "__init__", init_fn) ||
        !keep_member(vault_class, "to_dict", to_dict_fn) ||
        !keep_member(vault_class, "from_dict", from_dict_cm)) {
        return false;
    }
    // The function inside the classmethod, which call_from_dict and build call with the class as
    // their first argument.
    Ref wrapped(PyObject_GetAttrString(from_dict_cm, "__func__"));
    if (!wrapped) return false;
    from_dict_fn.set(std::move(wrapped));
    return m.klass("MemoVaultBuilder", builder_doc, builder_methods);
}

}  // namespace

QEN_MODULE(memo_vault, module_doc, exec)

// Test-only module: reaches the parts of the frame that no production module exercises yet
// (int and Optional parameters, defaults, result checks, classes, guards, helpers).
#include <type_traits>

#include "frame.hpp"
#include "json.hpp"

// A constant str is registered where it is constructed; a copy would never receive its object.
static_assert(!std::is_copy_constructible_v<qen::Name> && !std::is_move_constructible_v<qen::Name> &&
              !std::is_copy_assignable_v<qen::Text> && !std::is_move_assignable_v<qen::Text>);

namespace {

using qen::Default;
using qen::Kind;
using qen::Param;
using qen::Ref;
using qen::Result;

// Error class created by exec; guarded, guarded_str and raise_probe raise or wrap into it.
qen::Name n_ProbeError{"ProbeError"};
// Attribute on Counter instances that counter_init sets and counter_add reads.
qen::Name n_value{"value"};
qen::Text t_prefix{"探针失败: "};

// Returns a new reference to its argument unchanged. Several definitions below reuse it, so that
// only the frame's parameter conversion and result checks differ between them.
PyObject* identity(PyObject* const* a) noexcept { return Py_NewRef(a[0]); }

// %U needs str objects, which the Str parameters guarantee. The third one defaults to "c".
PyObject* three(PyObject* const* a) noexcept {
    return PyUnicode_FromFormat("%U|%U|%U", a[0], a[1], a[2]);
}

PyObject* nothing(PyObject* const*) noexcept { Py_RETURN_NONE; }

// Calls fn(). On failure the wrap into ProbeError is chained with From when explicit_cause is
// truthy and with Context otherwise.
PyObject* guarded(PyObject* const* a) noexcept {
    Ref r(PyObject_CallNoArgs(a[0]));
    if (r) return r.release();
    const int explicit_cause = PyObject_IsTrue(a[1]);
    if (explicit_cause < 0) return nullptr;
    return qen::wrap_error(n_ProbeError, t_prefix,
                           explicit_cause ? qen::Chain::From : qen::Chain::Context);
}

// try: return fn()  except Exception as e: raise ProbeError(prefix + str(e))  -> str
const qen::Guard probe_guard{n_ProbeError, t_prefix, qen::Chain::Context};

// Every outcome of the call goes through probe_guard.finish, which checks the Str result and wraps
// failures as the comment above states.
PyObject* guarded_str(PyObject* const* a) noexcept {
    return probe_guard.finish(Result::Str, PyObject_CallNoArgs(a[0]));
}

// Bound to the module by exec and called with a span of pieces.
qen::Sha256Hash sha256_hash;

// sha256_hash(t0 * c0 + t1 * c1 + ...) for a list of (str, int) pairs.
PyObject* digest_pieces(PyObject* const* a) noexcept {
    // Fixed room for eight pieces. A longer list raises ValueError before any pair is parsed.
    qen::sha256::Piece pieces[8];
    const Py_ssize_t n = PyList_GET_SIZE(a[0]);
    if (n > 8) {
        PyErr_SetString(PyExc_ValueError, "at most 8 pieces");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(a[0], i);
        // "Un" reads a str and a Py_ssize_t from each pair. The pair must be a tuple of exactly
        // two. The text pointer borrows from the pair, which the list keeps alive.
        if (!PyArg_ParseTuple(pair, "Un", &pieces[i].text, &pieces[i].count)) return nullptr;
    }
    // Only the first n slots are passed, so an empty list hashes an empty sequence of pieces.
    return sha256_hash({pieces, static_cast<std::size_t>(n)}).release();
}

// A digest through a function found at call time: digest_with(fn, text).
qen::Sha256Hash pinned_hash;

// pin(m) in exec sets pinned_hash up; call passes the function given here and the text to it.
PyObject* digest_with(PyObject* const* a) noexcept {
    return pinned_hash.call(a[0], a[1]).release();
}

// from <from> import <name>, relative with `level` leading dots.
PyObject* import_from(PyObject* const* a) noexcept {
    // The -1 check tells a failed conversion apart from a real level of -1.
    const long level = PyLong_AsLong(a[1]);
    if (level == -1 && PyErr_Occurred()) return nullptr;
    return qen::import_from(a[0], static_cast<int>(level), a[2]).release();
}

// Reads a global of this module by name and returns null when lookup fails.
PyObject* lookup(PyObject* const* a) noexcept { return qen::global(a[0]).release(); }

// <name>(value) for one of this module's own functions, through qen::call_own.
qen::Name n_echo_int{"echo_int"};
// Together with n_echo_int and n_echo_dict, these are the only names call_own accepts. exec
// registers all three before call_own.
qen::Name n_as_str{"as_str"};
qen::Name n_echo_dict{"echo_dict"};
// Dispatches only to the three listed names. The rest of the argument array, starting at a[1], is
// passed as the single argument.
PyObject* call_own(PyObject* const* a) noexcept {
    for (const qen::Name* name : {&n_echo_int, &n_as_str, &n_echo_dict}) {
        if (PyUnicode_Compare(a[0], *name) == 0) return qen::call_own(*name, &a[1], 1).release();
    }
    PyErr_SetString(PyExc_ValueError, "not a function call_own is shown with");
    return nullptr;
}

// qen::unpack fills items with exactly two elements or fails. The pair is rebuilt as a new tuple.
PyObject* unpack_pair(PyObject* const* a) noexcept {
    Ref items[2];
    if (!qen::unpack(a[0], 2, items)) return nullptr;
    return PyTuple_Pack(2, items[0].get(), items[1].get());
}

// The text is built from data() and size(), so it needs no terminating NUL.
PyObject* decimal_text(PyObject* const* a) noexcept {
    qen::Decimal d;
    return d.init(a[0]) ? PyUnicode_FromStringAndSize(d.data(), d.size()) : nullptr;
}

// Converts decimal text to an int through qen::int_from_str.
PyObject* int_text(PyObject* const* a) noexcept { return qen::int_from_str(a[0]).release(); }

// Logs at debug level through the logger that exec sets up. A failed log call returns null.
PyObject* log_debug(PyObject* const* a) noexcept {
    if (!qen::log(qen::Level::Debug, a[0])) return nullptr;
    Py_RETURN_NONE;
}

// (found on the type?, obj.name())
PyObject* call_method0(PyObject* const* a) noexcept {
    // lookup resolves name on obj. m.is(original) reports whether the resolved method is the given
    // object. The call passes no arguments.
    qen::Method m;
    if (!m.lookup(a[0], a[1])) return nullptr;
    Ref r = m.call(a[0], nullptr, 0);
    // "O" adds a reference to the bool, and "N" takes over r's reference, so r is released rather
    // than copied.
    return r ? Py_BuildValue("(ON)", m.is(a[2]) ? Py_True : Py_False, r.release()) : nullptr;
}

// raise_error sets ProbeError with the message and returns null.
PyObject* raise_probe(PyObject* const* a) noexcept { return qen::raise_error(n_ProbeError, a[0]); }

// try: return fn()  except errors.<attr> as e: return e   (`errors` is a global of this module)
qen::Name n_errors{"errors"};
// Returned by with_block when the body failed and exit reported no error.
qen::Text t_suppressed{"suppressed"};

// Calls fn() and, only on failure, matches the pending error against errors.<attr>. The class is
// fetched only at that point. A result of 1 hands back the caught exception. Any other result
// returns null.
PyObject* except_attribute(PyObject* const* a) noexcept {
    Ref r(PyObject_CallNoArgs(a[0]));
    if (r) return r.release();
    Ref caught;
    PyObject* attr = a[1];
    const int matched = qen::catch_evaluated(
        [attr]() noexcept {
            // errors is read at match time, so a test can rebind it between calls.
            Ref errors = qen::global(n_errors);
            return errors ? Ref(PyObject_GetAttr(errors.get(), attr)) : Ref();
        },
        caught);
    return matched == 1 ? caught.release() : nullptr;
}

// with manager as target: return body(target)
// return "suppressed"
PyObject* with_block(PyObject* const* a) noexcept {
    // exit runs after the body whether it succeeded or not. A failed exit overrides the body's
    // result.
    qen::With with;
    Ref target = with.enter(a[0]);
    if (!target) return nullptr;
    Ref r(PyObject_CallOneArg(a[1], target.get()));
    if (!with.exit()) return nullptr;
    // A failed body whose error exit cleared yields the constant "suppressed".
    return r ? r.release() : Py_NewRef(t_suppressed.get());
}

// equal_ct over two str, two bytes, or a str and the ASCII text held in a bytes object.
PyObject* equal_ct(PyObject* const* a) noexcept {
    // Accepted pairings: str/str, str/bytes (with the str first) and bytes/bytes. bytes/str falls
    // through to the TypeError.
    if (PyUnicode_Check(a[0]) && PyUnicode_Check(a[1])) return PyBool_FromLong(qen::equal_ct(a[0], a[1]));
    if (PyBytes_Check(a[1])) {
        const char* b = PyBytes_AS_STRING(a[1]);
        const auto nb = static_cast<std::size_t>(PyBytes_GET_SIZE(a[1]));
        if (PyUnicode_Check(a[0])) return PyBool_FromLong(qen::equal_ct(a[0], b, nb));
        if (PyBytes_Check(a[0])) {
            return PyBool_FromLong(qen::equal_ct(PyBytes_AS_STRING(a[0]),
                                                 static_cast<std::size_t>(PyBytes_GET_SIZE(a[0])), b, nb));
        }
    }
    PyErr_SetString(PyExc_TypeError, "equal_ct() takes two str, two bytes, or a str and bytes");
    return nullptr;
}

// json::dumps_object over the items of a dict; None when a key or value is not plain.
PyObject* json_dumps_object(PyObject* const* a) noexcept {
    // The buffer holds at least one Member, so an empty dict still gets an allocation and dumps
    // sees zero members.
    const Py_ssize_t n = PyDict_GET_SIZE(a[0]);
    auto* members = static_cast<qen::json::Member*>(
        PyMem_Malloc(sizeof(qen::json::Member) * static_cast<std::size_t>(n ? n : 1)));
    if (!members) return PyErr_NoMemory();
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    bool plain = true;
    // PyDict_Next yields borrowed references. The loop fills every slot even once plain is false,
    // and the buffer is freed only after dumps_object returns.
    while (PyDict_Next(a[0], &pos, &key, &value)) {
        plain = plain && PyUnicode_CheckExact(key) && qen::json::plain_value(value);
        members[i++] = {key, value};
    }
    PyObject* r = plain ? qen::json::dumps_object({members, static_cast<std::size_t>(n)})
                        : Py_NewRef(Py_None);
    PyMem_Free(members);
    return r;
}

// class Counter
PyObject* counter_init(PyObject* const* a) noexcept {
    // Stores start, which defaults to 0, as self.value.
    if (PyObject_SetAttr(a[0], n_value, a[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

// Returns value + step without storing it, so the counter itself never changes.
PyObject* counter_add(PyObject* const* a) noexcept {
    Ref value(PyObject_GetAttr(a[0], n_value));
    return value ? PyNumber_Add(value.get(), a[1]) : nullptr;
}

// Given the class as cls, builds a new instance by calling cls(start).
PyObject* counter_create(PyObject* const* a) noexcept { return PyObject_CallOneArg(a[0], a[1]); }

// One watch over each kind of name a native path can depend on: the module global `watched`,
// json.dumps, fractions.Fraction.limit_denominator and the class Fraction itself.
qen::Name n_watched{"watched"};
qen::Name n_dumps{"dumps"};
qen::Name n_limit_denominator{"limit_denominator"};
qen::Pinned watched_global, json_dumps, limit_denominator;
qen::PinnedModule json_module;
qen::PinnedClass fraction_class;
// Each entry pins one object: the module global watched, json.dumps, Fraction.limit_denominator
// and the Fraction class. watch_holds reports holds() over all four.
qen::Watch probe_watch{
    qen::watch::global(n_watched, watched_global),
    qen::watch::attr(json_module, n_dumps, json_dumps),
    qen::watch::member(fraction_class, n_limit_denominator, limit_denominator),
    qen::watch::klass(fraction_class),
};

PyObject* watch_holds(PyObject* const*) noexcept {
    const bool holds = probe_watch.holds();
    if (PyErr_Occurred()) return nullptr;  // a failed lookup must leave nothing pending
    return PyBool_FromLong(holds);
}

// The package's dict stamps and its count of declined native paths, as tests see them.
PyObject* declined(PyObject* const*) noexcept {
    // The shared count of declined native paths, read as an unsigned long long.
    return PyLong_FromUnsignedLongLong(qen::stamps::declined_count());
}
// True when stamps::track returns a non-null result for the dict.
PyObject* track_dict(PyObject* const* a) noexcept {
    return PyBool_FromLong(qen::stamps::track(a[0]) != nullptr);
}
PyObject* dict_stamp(PyObject* const* a) noexcept {
    return PyLong_FromUnsignedLongLong(qen::stamps::of(a[0]));
}
PyObject* tracked_dicts(PyObject* const*) noexcept { return PyLong_FromLong(qen::stamps::tracked()); }
PyObject* dict_watcher(PyObject* const*) noexcept {
    return PyBool_FromLong(qen::stamps::watching());
}

// Each lookup runs only if the previous one succeeded. The empty list becomes the module constant
// watched and is also pinned as watched_global, so rebinding watched from Python is what the
// global watch observes.
bool bind_watched(qen::ModuleBuilder& m) noexcept {
    Ref json(PyImport_ImportModule("json"));
    Ref dumps(json ? PyObject_GetAttr(json.get(), n_dumps) : nullptr);
    Ref fractions(dumps ? PyImport_ImportModule("fractions") : nullptr);
    Ref fraction(fractions ? PyObject_GetAttrString(fractions.get(), "Fraction") : nullptr);
    Ref method(fraction ? PyObject_GetAttr(fraction.get(), n_limit_denominator) : nullptr);
    Ref marker(method ? PyList_New(0) : nullptr);
    if (!marker || !json_module.take(json.get()) || !fraction_class.take(fraction)) return false;
    json_dumps.set(std::move(dumps));
    limit_denominator.set(std::move(method));
    // borrow takes an extra reference before marker is moved into the module constant below.
    watched_global.set(Ref::borrow(marker.get()));
    return m.constant("watched", std::move(marker));
}

constexpr Param p_int[] = {{"n", Kind::Int, "int"}};
// Defaults to None, which echo_optional_int returns as is.
constexpr Param p_opt_int[] = {{"n", Kind::Int, "Optional[int]", true, qen::default_none}};
constexpr Param p_dict[] = {{"d", Kind::Dict, "Dict[str, int]"}};
constexpr Param p_opt_dict[] = {{"d", Kind::Dict, "Optional[Dict[str, int]]", true, qen::default_none}};
constexpr Param p_three[] = {
    {"a", Kind::Str, "str"}, {"b", Kind::Str, "str"}, {"c", Kind::Str, "str", false, qen::default_str("c")}};
constexpr Param p_any[] = {{"value"}};
constexpr Param p_guarded[] = {{"fn"}, {"explicit_cause"}};
constexpr Param p_fn[] = {{"fn"}};
constexpr Param p_pieces[] = {{"pieces"}};
constexpr Param p_except[] = {{"fn"}, {"attr", Kind::Str, "str"}};
constexpr Param p_with[] = {{"manager"}, {"body"}};
constexpr Param p_digest_with[] = {{"fn"}, {"text"}};
constexpr Param p_import_from[] = {{"module", Kind::Str}, {"level", Kind::Int}, {"name", Kind::Str}};
constexpr Param p_name[] = {{"name", Kind::Str, "str"}};
constexpr Param p_text[] = {{"text", Kind::Str, "str"}};
constexpr Param p_message[] = {{"message", Kind::Str, "str"}};
constexpr Param p_method[] = {{"obj"}, {"name", Kind::Str, "str"}, {"original"}};
// start defaults to 0, so Counter() is valid.
constexpr Param p_init[] = {{"self"}, {"start", Kind::Int, "int", false, qen::default_int(0)}};
constexpr Param p_add[] = {{"self"}, {"step", Kind::Int, "int"}};
constexpr Param p_create[] = {{"cls"}, {"start", Kind::Int, "int"}};
constexpr Param p_pair[] = {{"a"}, {"b"}};

// Positional fields: name, params, body, result check, return annotation and doc.
const qen::FunctionDef fn_echo_int{"echo_int", p_int, identity, Result::Int, "int", "返回整数参数"};
const qen::FunctionDef fn_echo_optional_int{"echo_optional_int", p_opt_int, identity, Result::Any,
                                            nullptr, "返回可选整数参数"};
const qen::FunctionDef fn_echo_dict{"echo_dict", p_dict, identity, Result::Any, nullptr, nullptr};
const qen::FunctionDef fn_echo_optional_dict{"echo_optional_dict", p_opt_dict, identity};
const qen::FunctionDef fn_three{"three", p_three, three, Result::Str, "str", "连接三个文本"};
const qen::FunctionDef fn_nothing{"nothing", {}, nothing};
// identity with a result check, so passing a value of another type exercises the frame's Str
// check. as_tuple, as_dict and as_int do the same for their kinds.
const qen::FunctionDef fn_as_str{"as_str", p_any, identity, Result::Str, "str"};
const qen::FunctionDef fn_as_tuple{"as_tuple", p_any, identity, Result::Tuple, "Tuple[str, str]"};
const qen::FunctionDef fn_as_dict{"as_dict", p_any, identity, Result::Dict, "Dict[str, Any]"};
const qen::FunctionDef fn_as_int{"as_int", p_any, identity, Result::Int, "int"};
const qen::FunctionDef fn_guarded{"guarded", p_guarded, guarded};
const qen::FunctionDef fn_guarded_str{.name = "guarded_str",
                                      .params = p_fn,
                                      .body = guarded_str,
                                      .result = Result::Str,
                                      .return_annotation = "str",
                                      .result_in_body = true};
const qen::FunctionDef fn_digest_pieces{"digest_pieces", p_pieces, digest_pieces, Result::Str};
const qen::FunctionDef fn_digest_with{"digest_with", p_digest_with, digest_with};
const qen::FunctionDef fn_import_from{"import_from", p_import_from, import_from};
const qen::FunctionDef fn_lookup{"lookup", p_name, lookup};
constexpr Param p_call_own[] = {{"name", Kind::Str, "str"}, {"value"}};
const qen::FunctionDef fn_call_own{"call_own", p_call_own, call_own};
const qen::FunctionDef fn_unpack_pair{"unpack_pair", p_any, unpack_pair, Result::Tuple};
const qen::FunctionDef fn_decimal_text{"decimal_text", p_int, decimal_text, Result::Str, "str"};
const qen::FunctionDef fn_int_text{"int_text", p_text, int_text, Result::Int, "int"};
const qen::FunctionDef fn_log_debug{"log_debug", p_message, log_debug};
const qen::FunctionDef fn_call_method0{"call_method0", p_method, call_method0};
const qen::FunctionDef fn_raise_probe{"raise_probe", p_message, raise_probe};
const qen::FunctionDef fn_equal_ct{"equal_ct", p_pair, equal_ct};
const qen::FunctionDef fn_watch_holds{"watch_holds", {}, watch_holds};
const qen::FunctionDef fn_declined{"declined", {}, declined};
constexpr Param p_d[] = {{"d", Kind::Dict, "dict"}};
const qen::FunctionDef fn_track_dict{"track_dict", p_d, track_dict};
const qen::FunctionDef fn_dict_stamp{"dict_stamp", p_d, dict_stamp};
const qen::FunctionDef fn_tracked_dicts{"tracked_dicts", {}, tracked_dicts};
const qen::FunctionDef fn_dict_watcher{"dict_watcher", {}, dict_watcher};
const qen::FunctionDef fn_except_attribute{"except_attribute", p_except, except_attribute};
const qen::FunctionDef fn_with_block{"with_block", p_with, with_block};
const qen::FunctionDef fn_json_dumps_object{"json_dumps_object", p_dict, json_dumps_object};

// The last field is the qualified name for methods of the Counter class.
const qen::FunctionDef fn_counter_init{"__init__", p_init, counter_init, Result::Any, nullptr,
                                       "创建计数器", "Counter.__init__"};
const qen::FunctionDef fn_counter_add{"add", p_add, counter_add, Result::Int, "int", "累加",
                                      "Counter.add"};
const qen::FunctionDef fn_counter_create{"create", p_create, counter_create, Result::Any,
                                         "'Counter'", "以类方法创建", "Counter.create"};
// Only create is marked true; its first parameter is cls rather than self.
constexpr qen::MethodDef counter_methods[] = {
    {&fn_counter_init}, {&fn_counter_add}, {&fn_counter_create, true}};

// typing.Optional is imported, the hashes bound and the logger, ProbeError, LIMIT, Counter and
// watched set up before any function. Every step is joined with && so the first failure stops the
// rest.
bool exec(qen::ModuleBuilder& m) noexcept {
    bool ok = m.from_import("typing", "Optional") && sha256_hash.bind(m) && pinned_hash.pin(m) && m.logger() &&
              m.exception("ProbeError", "探针异常") && m.constant_int("LIMIT", 1000) &&
              m.klass("Counter", "计数器", counter_methods) && bind_watched(m);
    // call_own's targets are registered alongside call_own, ahead of the loop.
    ok = ok && m.function(fn_echo_int) && m.function(fn_echo_dict) && m.function(fn_as_str) &&
         m.function(fn_call_own);
    for (const qen::FunctionDef* fn :
         {&fn_echo_optional_int, &fn_echo_optional_dict, &fn_three, &fn_nothing, &fn_as_tuple,
          &fn_as_int, &fn_guarded, &fn_guarded_str,
          &fn_digest_pieces, &fn_lookup, &fn_unpack_pair, &fn_decimal_text, &fn_int_text,
          &fn_log_debug, &fn_raise_probe, &fn_except_attribute, &fn_with_block, &fn_as_dict,
          &fn_call_method0, &fn_digest_with, &fn_import_from, &fn_equal_ct, &fn_watch_holds,
          &fn_json_dumps_object, &fn_declined, &fn_track_dict, &fn_dict_stamp, &fn_tracked_dicts,
          &fn_dict_watcher}) {
        ok = ok && m.function(*fn);
    }
    return ok;
}

}  // namespace

// Registers the module with its docstring and exec.
QEN_MODULE(_frame_probe, "框架探针模块（仅用于测试）", exec)

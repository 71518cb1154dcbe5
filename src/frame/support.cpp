// Call-time lookups, error wrapping, unpacking and integer helpers shared by module bodies.
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal.hpp"

namespace qen {
namespace {

Name n_safe_int{"safe_int"};
Name n_logger{"logger"};

QEN_COLD PyObject* name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return nullptr;
}

// `raise error` where `error` is an instance, chained to the exception being handled the way
// the raise statement leaves it.
PyObject* raise_chained(PyObject* error, PyObject* handled, Chain chain) noexcept {
    if (!PyExceptionInstance_Check(error)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetContext(raised, Py_NewRef(handled));
        PyErr_SetRaisedException(raised);
        return nullptr;
    }
    if (chain == Chain::From) PyException_SetCause(error, Py_NewRef(handled));
    PyException_SetContext(error, Py_NewRef(handled));
    PyErr_SetRaisedException(Py_NewRef(error));
    return nullptr;
}

}  // namespace

Ref global(PyObject* name) noexcept {
    PyObject* globals = detail::module_dict();
    PyObject* v = globals ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) return Ref();
    PyObject* builtins = PyEval_GetBuiltins();
    v = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
    if (v) return Ref::borrow(v);
    if (!PyErr_Occurred()) name_error(name);
    return Ref();
}

bool still_bound(PyObject* name, PyObject* original) noexcept {
    PyObject* globals = detail::module_dict();
    PyObject* v = globals ? PyDict_GetItemWithError(globals, name) : nullptr;
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v != nullptr && v == original;
}

bool str_keys_only(PyObject* dict) noexcept {
    // The last dict found to have only str keys, and its version then.  A version is never
    // handed out twice, so an unchanged one means the same keys.  Dicts that share their
    // values with an object's attributes (ma_values set) are always scanned: attribute stores
    // may reach them without a new version.
    static PyObject* seen_dict = nullptr;
    static std::uint64_t seen_version = 0;
    const bool combined = reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr;
    const std::uint64_t version = combined ? detail::dict_version(dict) : 0;
    if (version != 0 && dict == seen_dict && version == seen_version) return true;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    if (version != 0) {
        seen_dict = dict;
        seen_version = version;
    }
    return true;
}

bool Method::lookup(PyObject* obj, PyObject* name) noexcept {
#if PY_VERSION_HEX < 0x030D0000
    // The interpreter's own method lookup: the function found on the type, unbound, when no
    // instance attribute hides it.
    PyObject* found = nullptr;
    unbound_ = _PyObject_GetMethod(obj, name, &found) == 1;
    fn_ = Ref(found);
    return found != nullptr;
#else
    // 3.13 keeps that lookup private: take the attribute, and unwrap a method bound to `obj`.
    Ref found(PyObject_GetAttr(obj, name));
    if (!found) return false;
    unbound_ = PyMethod_Check(found.get()) && PyMethod_GET_SELF(found.get()) == obj;
    fn_ = unbound_ ? Ref::borrow(PyMethod_GET_FUNCTION(found.get())) : std::move(found);
    return true;
#endif
}

Ref Method::call(PyObject* obj, PyObject* const* args, std::size_t n) const noexcept {
    if (!unbound_) return Ref(PyObject_Vectorcall(fn_.get(), args, n, nullptr));
    PyObject* all[max_params];
    if (n + 1 > max_params) {
        PyErr_SetString(PyExc_SystemError, "too many arguments for a method call");
        return Ref();
    }
    all[0] = obj;
    for (std::size_t i = 0; i < n; ++i) all[i + 1] = args[i];
    return Ref(PyObject_Vectorcall(fn_.get(), all, n + 1, nullptr));
}

// ----- comparing secrets ------------------------------------------------------------------------

bool equal_ct(const void* a, std::size_t na, const void* b, std::size_t nb) noexcept {
    if (na != nb) return false;
    // Read through volatile pointers so that the compiler cannot turn the loop into one that
    // stops at the first difference.
    const volatile unsigned char* pa = static_cast<const unsigned char*>(a);
    const volatile unsigned char* pb = static_cast<const unsigned char*>(b);
    unsigned diff = 0;
    for (std::size_t i = 0; i < na; ++i) diff |= static_cast<unsigned>(pa[i] ^ pb[i]);
    return diff == 0;
}

bool equal_ct(PyObject* a, PyObject* b) noexcept {
    // str objects are stored in the narrowest kind that holds their code points, so equal
    // texts always have the same kind and the same bytes.
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    const int kind = PyUnicode_KIND(a);
    if (n != PyUnicode_GET_LENGTH(b) || kind != PyUnicode_KIND(b)) return false;
    const std::size_t size = static_cast<std::size_t>(n) * static_cast<std::size_t>(kind);
    return equal_ct(PyUnicode_DATA(a), size, PyUnicode_DATA(b), size);
}

bool equal_ct(PyObject* text, const char* ascii, std::size_t n) noexcept {
    if (!PyUnicode_IS_ASCII(text)) return false;
    return equal_ct(PyUnicode_1BYTE_DATA(text), static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)),
                    ascii, n);
}

// ----- logging --------------------------------------------------------------------------------

namespace {

struct LevelInfo {
    Name method;      // "debug"
    Name constant;    // "DEBUG", the module global Logger.debug passes on
    long value;       // 10
};

LevelInfo levels[] = {
    {Name{"debug"}, Name{"DEBUG"}, 10},
    {Name{"info"}, Name{"INFO"}, 20},
    {Name{"warning"}, Name{"WARNING"}, 30},
    {Name{"error"}, Name{"ERROR"}, 40},
};
Name n_isEnabledFor{"isEnabledFor"};
Name n_disabled{"disabled"};
Name n_cache{"_cache"};

// What a plain logging.Logger looked like when first needed.
struct LoggingOriginals {
    bool ready = false;
    Pinned module;               // logging
    Pinned logger_type;          // logging.Logger
    Pinned is_enabled_for;       // Logger.isEnabledFor
    Pinned methods[4];           // Logger.debug, .info, .warning, .error
    Pinned level_values[4];      // 10, 20, 30, 40
};
LoggingOriginals g_logging;

bool prepare_logging() noexcept {
    if (g_logging.ready) return true;
    Ref module(PyImport_ImportModule("logging"));
    Ref type(module ? PyObject_GetAttrString(module.get(), "Logger") : nullptr);
    Ref check(type ? PyObject_GetAttr(type.get(), n_isEnabledFor) : nullptr);
    if (!check || !PyType_Check(type.get())) return false;
    for (int i = 0; i < 4; ++i) {
        Ref method(PyObject_GetAttr(type.get(), levels[i].method));
        Ref value(method ? PyLong_FromLong(levels[i].value) : nullptr);
        if (!value) return false;
        g_logging.methods[i].set(std::move(method));
        g_logging.level_values[i].set(std::move(value));
    }
    g_logging.module.set(std::move(module));
    g_logging.logger_type.set(std::move(type));
    g_logging.is_enabled_for.set(std::move(check));
    g_logging.ready = true;
    return true;
}

// True when the dict maps `key` to exactly `value` (any failure counts as no).
bool maps_to(PyObject* dict, PyObject* key, PyObject* value) noexcept {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v != nullptr && v == value;
}

bool lacks(PyObject* dict, PyObject* key) noexcept {
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v == nullptr;
}

// Whether logger.<level>(message) would return without doing anything: the logger is a plain
// logging.Logger whose class, level constant and instance attributes are untouched, it is not
// disabled, and its level cache already holds False for the level (logging clears that cache
// whenever levels or logging.disable() change).
bool certainly_dropped(PyObject* logger, int level) noexcept {
    if (!g_logging.ready) {
        if (!prepare_logging()) {
            PyErr_Clear();
            return false;
        }
    }
    PyTypeObject* type = Py_TYPE(logger);
    if (reinterpret_cast<PyObject*>(type) != g_logging.logger_type.get() ||
        type->tp_getattro != PyObject_GenericGetAttr) {
        return false;
    }
    Ref type_dict(PyType_GetDict(type));
    if (!type_dict || !maps_to(type_dict.get(), levels[level].method, g_logging.methods[level]) ||
        !maps_to(type_dict.get(), n_isEnabledFor, g_logging.is_enabled_for)) {
        return false;
    }
    PyObject* globals = PyModule_GetDict(g_logging.module);
    PyObject* constant = globals ? PyDict_GetItemWithError(globals, levels[level].constant) : nullptr;
    if (!constant) {
        PyErr_Clear();
        return false;
    }
    if (constant != g_logging.level_values[level].get() &&
        !(PyLong_CheckExact(constant) && PyLong_AsLong(constant) == levels[level].value)) {
        PyErr_Clear();
        return false;
    }
    Ref own(PyObject_GenericGetDict(logger, nullptr));
    if (!own) {
        PyErr_Clear();
        return false;
    }
    if (!lacks(own.get(), levels[level].method) || !lacks(own.get(), n_isEnabledFor) ||
        !maps_to(own.get(), n_disabled, Py_False)) {
        return false;
    }
    PyObject* cache = PyDict_GetItemWithError(own.get(), n_cache);
    if (!cache || !PyDict_CheckExact(cache)) {
        PyErr_Clear();
        return false;
    }
    return maps_to(cache, constant, Py_False);
}

}  // namespace

bool log(Level level, PyObject* message) noexcept {
    Ref logger = global(n_logger);
    if (!logger) return false;
    const int i = static_cast<int>(level);
    if (certainly_dropped(logger.get(), i)) return true;
    Ref done(PyObject_CallMethodOneArg(logger.get(), levels[i].method, message));
    return static_cast<bool>(done);
}

PyObject* wrap_error(PyObject* error_name, PyObject* prefix, Chain chain) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref handled(PyErr_GetRaisedException());
    // From here on `handled` is the exception being handled: anything raised while building
    // the replacement carries it as context, as inside a Python except block.
    auto fail = [&]() noexcept -> PyObject* {
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetContext(raised, Py_NewRef(handled.get()));
        PyErr_SetRaisedException(raised);
        return nullptr;
    };
    Ref error_class = global(error_name);
    if (!error_class) return fail();
    Ref text(PyObject_Str(handled.get()));
    if (!text) return fail();
    Ref message(PyUnicode_Concat(prefix, text.get()));
    if (!message) return fail();
    Ref error(PyObject_CallOneArg(error_class.get(), message.get()));
    if (!error) return fail();
    return raise_chained(error.get(), handled.get(), chain);
}

PyObject* raise_error(PyObject* error_name, PyObject* message) noexcept {
    Ref error_class = global(error_name);
    if (!error_class) return nullptr;
    Ref error(PyObject_CallOneArg(error_class.get(), message));
    if (!error) return nullptr;
    if (!PyExceptionInstance_Check(error.get())) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        return nullptr;
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return nullptr;
}

namespace {

// Attaches `handled` as the implicit context of the exception now pending.
QEN_COLD void add_context(PyObject* handled) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised != handled) PyException_SetContext(raised, Py_NewRef(handled));
    PyErr_SetRaisedException(raised);
}

// A valid target of an `except` clause: an exception class, or a tuple of them.
bool valid_except_target(PyObject* target) noexcept {
    if (PyTuple_Check(target)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(target); ++i) {
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(target, i))) return false;
        }
        return true;
    }
    return PyExceptionClass_Check(target);
}

}  // namespace

int catch_global(PyObject* name, Ref& caught) noexcept {
    Ref raised(PyErr_GetRaisedException());
    Ref target = global(name);
    return catch_target(std::move(raised), std::move(target), caught);
}

int catch_target(Ref raised, Ref target, Ref& caught) noexcept {
    if (!target) {
        add_context(raised.get());
        return -1;
    }
    if (!valid_except_target(target.get())) {
        PyErr_SetString(PyExc_TypeError,
                        "catching classes that do not inherit from BaseException is not allowed");
        add_context(raised.get());
        return -1;
    }
    if (PyErr_GivenExceptionMatches(raised.get(), target.get())) {
        caught = std::move(raised);
        return 1;
    }
    PyErr_SetRaisedException(raised.release());
    return 0;
}

// ----- with blocks ------------------------------------------------------------------------------

namespace {

Name n_enter{"__enter__"};
Name n_exit{"__exit__"};

// A special method bound to `self`, found on its type only (instance attributes do not count).
// Null without an exception when the type lacks it.
Ref lookup_special(PyObject* self, PyObject* name) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    Ref found = Ref::borrow(_PyType_Lookup(type, name));
    if (!found) return Ref();
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    if (!get) return found;
    return Ref(get(found.get(), self, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

Ref With::enter(PyObject* manager) noexcept {
    Ref enter = lookup_special(manager, n_enter);
    if (!enter) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(manager)->tp_name);
        }
        return Ref();
    }
    exit_ = lookup_special(manager, n_exit);
    if (!exit_) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol "
                         "(missed __exit__ method)",
                         Py_TYPE(manager)->tp_name);
        }
        return Ref();
    }
    Ref target(PyObject_CallNoArgs(enter.get()));
    if (!target) exit_.reset();
    return target;
}

bool With::exit() noexcept {
    Ref exit = std::move(exit_);
    if (!PyErr_Occurred()) {
        PyObject* args[] = {Py_None, Py_None, Py_None};
        return static_cast<bool>(Ref(PyObject_Vectorcall(exit.get(), args, 3, nullptr)));
    }
    Ref raised(PyErr_GetRaisedException());
    int suppress;
    {
        Handling handling(raised.get());
        Ref traceback(PyException_GetTraceback(raised.get()));
        PyObject* args[] = {reinterpret_cast<PyObject*>(Py_TYPE(raised.get())), raised.get(),
                            traceback ? traceback.get() : Py_None};
        Ref answer(PyObject_Vectorcall(exit.get(), args, 3, nullptr));
        suppress = answer ? PyObject_IsTrue(answer.get()) : -1;
    }
    if (suppress < 0) {
        add_context(raised.get());
        return false;
    }
    if (suppress) return true;
    PyErr_SetRaisedException(raised.release());
    return false;
}

// ----- call-time imports -------------------------------------------------------------------------

namespace {

Name n_import{"__import__"};
Name n_dunder_name{"__name__"};

// The interpreter's own __import__: a builtin function of the builtins module of that name (a
// replacement cannot be one).  The object found to be it once is remembered, so later calls
// compare one pointer: a builtin function object never changes what it is.
bool is_default_import(PyObject* fn) noexcept {
    static Pinned known;
    if (fn == known.get()) return true;
    if (!PyCFunction_Check(fn)) return false;
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (!self || !PyModule_Check(self)) return false;
    const char* module = PyModule_GetName(self);
    if (!module) {
        PyErr_Clear();
        return false;
    }
    const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
    if (std::strcmp(module, "builtins") != 0 || std::strcmp(def->ml_name, "__import__") != 0) {
        return false;
    }
    known.set(Ref::borrow(fn));
    return true;
}

Name n_package{"__package__"};
Name n_spec{"__spec__"};
Name n_parent{"parent"};

// The absolute name of `from` at `level` for a module whose __package__ is a plain text that
// agrees with __spec__.parent, or null (no exception) when the import system must work it out
// (and raise or warn as it does).
Ref absolute_name(PyObject* from, int level, PyObject* globals) noexcept {
    if (level == 0) return Ref::borrow(from);
    PyObject* package = PyDict_GetItemWithError(globals, n_package);
    if (!package || !PyUnicode_CheckExact(package) || PyUnicode_GET_LENGTH(package) == 0) return Ref();
    PyObject* spec = PyDict_GetItemWithError(globals, n_spec);
    // The import system compares the two (and warns when they differ); a pair already found in
    // agreement is not asked again, since spec.parent is Python code.
    static Pinned agreed_package, agreed_spec;
    if (spec && spec != Py_None && !(spec == agreed_spec.get() && package == agreed_package.get())) {
        Ref parent(PyObject_GetAttr(spec, n_parent));
        if (!parent || !PyUnicode_Check(parent.get()) ||
            PyUnicode_Compare(parent.get(), package) != 0) {
            PyErr_Clear();
            return Ref();
        }
        agreed_package.set(Ref::borrow(package));
        agreed_spec.set(Ref::borrow(spec));
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return Ref();
    }
    Py_ssize_t end = PyUnicode_GET_LENGTH(package);
    for (int i = 1; i < level; ++i) {
        end = PyUnicode_FindChar(package, '.', 0, end, -1);
        if (end < 0) {
            PyErr_Clear();
            return Ref();
        }
    }
    Ref base(PyUnicode_Substring(package, 0, end));
    if (!base || PyUnicode_GET_LENGTH(from) == 0) return base;
    return Ref(PyUnicode_FromFormat("%U.%U", base.get(), from));
}

// What one call-time import statement found last time: the absolute name it worked out from
// the module's __package__ and __spec__ (the very objects it saw), and the module it found
// initialised in sys.modules under that name.  The key objects are held, so their addresses
// are not reused while an entry names them.
struct ImportSite {
    Pinned globals, from;
    int level = -1;
    Pinned package, spec;  // __package__ and __spec__ as they were when `absolute` was worked out
    Pinned absolute;
    Pinned module;  // the module last found in sys.modules under `absolute`, initialised

    bool is(PyObject* g, PyObject* f, int l) const noexcept {
        return level == l && globals.get() == g && from.get() == f;
    }
    void reset(PyObject* g, PyObject* f, int l) noexcept {
        globals.set(Ref::borrow(g));
        from.set(Ref::borrow(f));
        level = l;
        package.set(Ref());
        spec.set(Ref());
        absolute.set(l == 0 ? Ref::borrow(f) : Ref());
        module.set(Ref());
    }
};

// A module has a handful of import statements; more than this share the last entry.
constexpr int import_sites = 8;
ImportSite sites[import_sites];

ImportSite& site_of(PyObject* globals, PyObject* from, int level) noexcept {
    for (ImportSite& s : sites) {
        if (s.is(globals, from, level)) return s;
        if (s.level < 0) {
            s.reset(globals, from, level);
            return s;
        }
    }
    ImportSite& last = sites[import_sites - 1];
    last.reset(globals, from, level);
    return last;
}

// The absolute name of the import at `site`, or null (no exception) when the import system
// must work it out.  Unchanged __package__ and __spec__ objects give the name found before.
Ref site_absolute_name(ImportSite& site, PyObject* from, int level, PyObject* globals) noexcept {
    if (level == 0) return Ref::borrow(from);
    PyObject* package = PyDict_GetItemWithError(globals, n_package);
    PyObject* spec = package ? PyDict_GetItemWithError(globals, n_spec) : nullptr;
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return Ref();
    }
    if (package && site.absolute && package == site.package.get() && spec == site.spec.get()) {
        return Ref::borrow(site.absolute.get());
    }
    Ref hold_package = Ref::borrow(package), hold_spec = Ref::borrow(spec);
    Ref absolute = absolute_name(from, level, globals);
    // Working it out may have run Python code (spec.parent): remember the name only when
    // nothing it depends on has moved meanwhile.
    if (absolute && PyUnicode_CheckExact(absolute.get()) && package && site.is(globals, from, level) &&
        PyDict_GetItemWithError(globals, n_package) == package &&
        PyDict_GetItemWithError(globals, n_spec) == spec) {
        site.package.set(std::move(hold_package));
        site.spec.set(std::move(hold_spec));
        site.absolute.set(Ref::borrow(absolute.get()));
        site.module.set(Ref());
    }
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return Ref();
    }
    return absolute;
}

// sys.modules[absolute] when it is a plain module, initialised (PyImport_GetModule waits for
// one still being initialised, as the import system does); null without an exception when
// the import system has to run.  The module found there last time is known to be initialised
// and is taken as it stands.
Ref imported_module(ImportSite& site, PyObject* globals, PyObject* from, int level,
                    PyObject* absolute) noexcept {
    PyObject* modules = PyImport_GetModuleDict();
    const bool known_name = absolute == site.absolute.get();
    if (known_name && site.module && PyDict_CheckExact(modules)) {
        PyObject* m = PyDict_GetItemWithError(modules, absolute);
        if (m && m == site.module.get()) return Ref::borrow(m);
        if (PyErr_Occurred()) PyErr_Clear();
    }
    Ref module(PyImport_GetModule(absolute));
    if (!module || !PyModule_CheckExact(module.get())) {
        PyErr_Clear();
        return Ref();
    }
    if (known_name && site.is(globals, from, level) && absolute == site.absolute.get()) {
        site.module.set(Ref::borrow(module.get()));
    }
    return module;
}

// `from <from> import <name>` answered from sys.modules, when that is all the import system
// would do: the module is there, initialised, a plain module whose own dict holds `name` (so
// neither a package's submodule search nor a module __getattr__ would run).  Null without an
// exception when the import system has to run.
Ref already_imported(ImportSite& site, PyObject* from, int level, PyObject* globals,
                     PyObject* name) noexcept {
    Ref absolute = site_absolute_name(site, from, level, globals);
    if (!absolute) return Ref();
    Ref module = imported_module(site, globals, from, level, absolute.get());
    if (!module) return Ref();
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module.get()), name);
    if (!value) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::borrow(value);
}

}  // namespace

Ref detail::imported_name(PyObject* source, PyObject* name) noexcept {
    Ref value(PyObject_GetAttr(source, name));
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
    PyErr_Clear();
    Ref package(PyObject_GetAttr(source, n_dunder_name));
    Ref full(package ? PyUnicode_FromFormat("%S.%S", package.get(), name) : nullptr);
    if (!full) PyErr_Clear();
    PyObject* found = full ? PyImport_GetModule(full.get()) : nullptr;
    if (!found) {
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        return Ref();
    }
    return Ref(found);
}

Ref import_from(PyObject* from, int level, PyObject* name) noexcept {
    PyObject* globals = detail::module_dict();
    PyObject* builtins = PyEval_GetBuiltins();
    if (!globals || !builtins) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no module globals");
        return Ref();
    }
    PyObject* import = PyDict_GetItemWithError(builtins, n_import);
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    Ref hold = Ref::borrow(import);
    const bool standard = is_default_import(import);
    if (standard) {
        Ref found = already_imported(site_of(globals, from, level), from, level, globals, name);
        if (found || PyErr_Occurred()) return found;
    }
    Ref fromlist(PyTuple_Pack(1, name));
    if (!fromlist) return Ref();
    Ref source;
    if (standard) {
        source = Ref(PyImport_ImportModuleLevelObject(from, globals, Py_None, fromlist.get(), level));
    } else {
        Ref level_obj(PyLong_FromLong(level));
        if (!level_obj) return Ref();
        PyObject* args[] = {from, globals, Py_None, fromlist.get(), level_obj.get()};
        source = Ref(PyObject_Vectorcall(import, args, 5, nullptr));
    }
    return source ? detail::imported_name(source.get(), name) : Ref();
}

Ref import_module(PyObject* name) noexcept {
    PyObject* globals = detail::module_dict();
    PyObject* builtins = PyEval_GetBuiltins();
    if (!globals || !builtins) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no module globals");
        return Ref();
    }
    PyObject* import = PyDict_GetItemWithError(builtins, n_import);
    if (!import) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return Ref();
    }
    Ref hold = Ref::borrow(import);
    if (is_default_import(import)) {
        // A top-level name (no dot) binds the module sys.modules holds, once it is initialised.
        const Py_ssize_t n = PyUnicode_CheckExact(name) ? PyUnicode_GET_LENGTH(name) : 0;
        if (n > 0 && PyUnicode_FindChar(name, '.', 0, n, 1) == -1) {
            Ref found = imported_module(site_of(globals, name, 0), globals, name, 0, name);
            if (found) return found;
        }
        if (PyErr_Occurred()) return Ref();
        return Ref(PyImport_ImportModuleLevelObject(name, globals, Py_None, Py_None, 0));
    }
    Ref level(PyLong_FromLong(0));
    if (!level) return Ref();
    PyObject* args[] = {name, globals, Py_None, Py_None, level.get()};
    return Ref(PyObject_Vectorcall(import, args, 5, nullptr));
}

bool unpack(PyObject* value, Py_ssize_t n, Ref* out) noexcept {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(value, i));
        return true;
    }
    Ref it(PyObject_GetIter(value));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value)->tp_name);
        }
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        out[i] = Ref(PyIter_Next(it.get()));
        if (!out[i]) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                             n, i);
            }
            return false;
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    return !PyErr_Occurred();
}

// ----- integers ---------------------------------------------------------------------------------

bool as_small(PyObject* exact_int, long long* out) noexcept {
    auto* compact = reinterpret_cast<PyLongObject*>(exact_int);
    if (PyUnstable_Long_IsCompact(compact)) {  // one digit: the value is at hand
        *out = static_cast<long long>(PyUnstable_Long_CompactValue(compact));
        return true;
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(exact_int, &overflow);
    if (overflow != 0) return false;
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *out = v;
    return true;
}

bool Decimal::init(PyObject* value) noexcept {
    if (PyLong_CheckExact(value)) {
        // Values up to 2**64 - 1 (every 20-digit weight parameter among them) are written here.
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        unsigned long long magnitude = 0;
        bool negative = false;
        bool small = true;
        if (overflow == 0) {
            negative = v < 0;
            magnitude = negative ? 0ull - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
        } else if (overflow > 0) {
            magnitude = PyLong_AsUnsignedLongLong(value);
            if (magnitude == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                small = false;
            }
        } else {
            small = false;
        }
        if (small) {
            char* end = buf_ + sizeof buf_;
            char* p = end;
            do {
                *--p = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            if (negative) *--p = '-';
            data_ = p;
            size_ = end - p;
            return true;
        }
    }
    big_ = Ref(PyObject_Str(value));
    if (!big_) return false;
    if (!PyUnicode_IS_ASCII(big_.get())) {
        PyErr_SetString(PyExc_SystemError, "decimal text of an int is not ASCII");
        return false;
    }
    data_ = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(big_.get()));
    size_ = PyUnicode_GET_LENGTH(big_.get());
    return true;
}

namespace {

// Whether the eight bytes of `v` are all ASCII digits: each byte's high nibble must be 3, and
// adding 6 must leave it 3 (which rules out ':' to '?').
constexpr bool eight_digits(std::uint64_t v) noexcept {
    constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0ull;
    return ((v & high) | (((v + 0x0606060606060606ull) & high) >> 4)) == 0x3333333333333333ull;
}

// The value of eight ASCII digits loaded little-endian (first digit in the lowest byte): pairs,
// then quadruples, then the whole group are combined with one multiply each.
constexpr std::uint32_t eight_digit_value(std::uint64_t v) noexcept {
    v -= 0x3030303030303030ull;
    v = v * 10 + (v >> 8);
    v = (((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32))) +
         (((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32)))) >>
        32;
    return static_cast<std::uint32_t>(v);
}

// The value of a text of 1 to 20 ASCII digits when it fits an unsigned 64-bit integer (every
// weight parameter does); false for any other text.
bool digits_value(const char* s, Py_ssize_t n, unsigned long long* out) noexcept {
    if (n < 1 || n > 20) return false;
    unsigned long long v = 0;
    Py_ssize_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; n - i >= 8; i += 8) {  // at most two groups: 16 digits always fit
            std::uint64_t group;
            std::memcpy(&group, s + i, 8);
            if (!eight_digits(group)) return false;
            v = v * 100000000ull + eight_digit_value(group);
        }
    }
    for (; i < n; ++i) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
        if (d > 9 || v > (ULLONG_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

}  // namespace

Ref int_from_ascii(const char* s, Py_ssize_t n) noexcept {
    unsigned long long v;
    if (n == 1) {
        const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(s[0])) - '0';
        if (d <= 9) return Ref(PyLong_FromLong(static_cast<long>(d)));
    } else if (digits_value(s, n, &v)) {
        return Ref(PyLong_FromUnsignedLongLong(v));
    }
    // Signs, blanks, underscores, other digits and errors: exactly as int() parses a str.
    Ref text(PyUnicode_FromStringAndSize(s, n));
    return text ? Ref(PyLong_FromUnicodeObject(text.get(), 10)) : Ref();
}

Ref int_from_str(PyObject* text) noexcept {
    if (PyUnicode_IS_ASCII(text)) {
        return int_from_ascii(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text)),
                              PyUnicode_GET_LENGTH(text));
    }
    return Ref(PyLong_FromUnicodeObject(text, 10));
}

bool SafeInt::bind(ModuleBuilder& m) noexcept {
    return m.from_import(".utils", "safe_int", &original_);
}

bool SafeInt::untouched() const noexcept {
    PyObject* globals = detail::module_dict();
    if (!globals) return false;
    const std::uint64_t version = detail::dict_version(globals);
    if (version != 0 && version == checked_version_) return true;
    if (!still_bound(n_safe_int, original_.get())) return false;
    checked_version_ = version;  // the lookup itself changed nothing
    return true;
}

Ref SafeInt::operator()(const char* ascii, Py_ssize_t n) const noexcept {
    if (untouched()) return int_from_ascii(ascii, n);
    Ref text(PyUnicode_FromStringAndSize(ascii, n));
    return text ? (*this)(text.get()) : Ref();
}

Ref SafeInt::operator()(PyObject* text) const noexcept {
    if (PyUnicode_CheckExact(text) && untouched()) {
        return int_from_str(text);
    }
    Ref fn = global(n_safe_int);
    return fn ? Ref(PyObject_CallOneArg(fn.get(), text)) : Ref();
}

}  // namespace qen

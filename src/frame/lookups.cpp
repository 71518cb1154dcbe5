// Call-time lookups as a Python body makes them: module globals (then builtins), methods of an
// object, and import statements run inside a function.
#include <cstring>
#include <utility>

#include "compat.hpp"
#include "internal.hpp"

namespace qen {
namespace {

QEN_COLD PyObject* name_error(PyObject* name) noexcept {
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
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

Ref call_own(const ConstStr& name, PyObject* const* args, std::size_t n) noexcept {
    Ref fn = global(name);
    return fn ? Ref(PyObject_Vectorcall(fn.get(), args, n, nullptr)) : Ref();
}

int code_matches(PyObject* code, const char* source, const char* filename) noexcept {
    Ref module_code(Py_CompileString(source, filename, Py_file_input));
    if (!module_code) return -1;
    PyObject* reference = compat::last_function_code(module_code.get());
    return reference ? compat::same_code(reference, code) : 0;
}

bool str_keys_only(PyObject* dict) noexcept {
    // An instance's attribute dict that shares its keys can hold nothing but exact str keys.
    if (compat::dict_keys_exact_str_by_layout(dict)) return true;
    // The last dicts found to hold only str keys are remembered with their stamps (and tracked
    // meanwhile): an unchanged stamp means the same dict with the same keys.
    struct Known {
        PyObject* dict = nullptr;  // borrowed: a stamp that still matches means it is alive
        const stamps::Tracked* tracked = nullptr;
        std::uint64_t stamp = 0, since = 0;
    };
    constexpr int remembered = 8;
    static Known known[remembered];
    static int next = 0;
    for (const Known& k : known) {
        if (k.dict == dict && k.tracked && k.tracked->stamp == k.stamp) return true;
    }
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    Known& k = known[next];
    next = (next + 1) % remembered;
    if (k.tracked) stamps::untrack(k.tracked, k.since);
    k = {};
    if (const stamps::Tracked* t = stamps::track(dict)) k = {dict, t, t->stamp, t->since};
    return true;
}

bool Method::lookup(PyObject* obj, PyObject* name) noexcept {
    PyObject* found = nullptr;
    const int unbound = compat::method_lookup(obj, name, &found);
    unbound_ = unbound == 1;
    fn_ = Ref(found);
    return unbound >= 0;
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
    if (std::strcmp(module, "builtins") != 0 ||
        std::strcmp(compat::builtin_function_name(fn), "__import__") != 0) {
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
        // Its class is asked each time: a module whose class is changed answers attributes
        // through that class, and the import system has to run.
        if (m && m == site.module.get() && PyModule_CheckExact(m)) return Ref::borrow(m);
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

namespace {

// What an import statement in a function body starts from: the module's globals and the
// builtins' current __import__ (a new reference), or false with an exception set.
bool import_context(PyObject** globals, Ref& import) noexcept {
    *globals = detail::module_dict();
    PyObject* builtins = PyEval_GetBuiltins();
    if (!*globals || !builtins) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "no module globals");
        return false;
    }
    import = Ref::borrow(PyDict_GetItemWithError(builtins, n_import));
    if (!import && !PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
    return static_cast<bool>(import);
}

}  // namespace

Ref import_from(PyObject* from, int level, PyObject* name) noexcept {
    PyObject* globals;
    Ref hold;
    if (!import_context(&globals, hold)) return Ref();
    PyObject* import = hold.get();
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
    PyObject* globals;
    Ref hold;
    if (!import_context(&globals, hold)) return Ref();
    PyObject* import = hold.get();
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
    PyObject* args[] = {name, globals, Py_None, Py_None, k_zero};
    return Ref(PyObject_Vectorcall(import, args, 5, nullptr));
}
}  // namespace qen

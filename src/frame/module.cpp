// Module life cycle: multi-phase initialisation with the one-interpreter and one-module-object
// guards, and the builder that populates the module during exec.
#include <atomic>
#include <cstring>

#include "compat.hpp"
#include "internal.hpp"

namespace qen {
namespace {

ModuleInfo* g_info = nullptr;
ConstStr* g_constants = nullptr;
const std::uint64_t* g_module_stamp = nullptr;  // where the stamp of the module's dict is kept
// What the module's body bound at load (name -> object): a reload binds these names again.
PyObject* g_originals = nullptr;

// importlib.reload() of the module: as re-running a Python module's body would, the names the
// body binds are bound again - to the very objects made at load, which the native paths pin
// and the module's functions use - and any other name is left as it is.
bool rebind_originals(PyObject* module) noexcept {
    PyObject* dict = PyModule_GetDict(module);
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (g_originals && PyDict_Next(g_originals, &pos, &name, &value)) {
        if (PyDict_SetItem(dict, name, value) < 0) return false;
    }
    return true;
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept {
    // Module-level state of these libraries is process-wide, so only one interpreter may use
    // them: the first one that imports the module.  Interpreters with a GIL of their own may
    // get here at the same time, hence the atomic.
    static std::atomic<std::int64_t> owner{-1};
    const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (current == -1) return nullptr;
    std::int64_t expected = -1;
    if (!owner.compare_exchange_strong(expected, current) && expected != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    Ref name(PyObject_GetAttrString(spec, "name"));
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

int exec(PyObject* module) noexcept {
    ModuleInfo& info = *g_info;
    if (info.module) {
        if (info.module == module) {
            if (!rebind_originals(module)) return -1;
            compat::allow_exec_again(module);
            return 0;
        }
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     info.short_name);
        return -1;
    }
    if (!detail::ready_function_type() || !ConstStr::create_all() || !IntConstant::create_all()) {
        return -1;
    }
    // Held for the life of the process: the module's functions and the identity checks of the
    // native paths rely on this one module object.
    info.module = Py_NewRef(module);
    const stamps::Tracked* tracked = stamps::track(PyModule_GetDict(module));  // its globals
    g_module_stamp = tracked ? &tracked->stamp : nullptr;                         // are watched
    ModuleBuilder builder(module);
    if (!info.exec(builder) || !builder.keep_bound(&g_originals)) {
        Py_CLEAR(info.module);
        return -1;
    }
    compat::allow_exec_again(module);
    return 0;
}

}  // namespace

PyObject* module_init(ModuleInfo& info) noexcept {
    if (!g_info) {
        g_info = &info;
        info.slots[0] = {Py_mod_create, reinterpret_cast<void*>(create)};
        info.slots[1] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
#ifdef Py_mod_multiple_interpreters
        // Declared so that every sub-interpreter, isolated ones included, reaches `create`
        // and is refused there with one message.
        info.slots[2] = {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED};
        info.slots[3] = {0, nullptr};
#else
        info.slots[2] = {0, nullptr};
#endif
        const PyModuleDef_Base head[] = {PyModuleDef_HEAD_INIT};
        info.def = PyModuleDef{};
        info.def.m_base = head[0];
        info.def.m_name = info.short_name;
        info.def.m_doc = info.doc;
        info.def.m_size = 0;
        info.def.m_slots = info.slots;
    }
    return PyModuleDef_Init(&info.def);
}

namespace detail {
PyObject* module_dict() noexcept { return g_info && g_info->module ? PyModule_GetDict(g_info->module) : nullptr; }
const std::uint64_t* module_stamp() noexcept { return g_module_stamp; }
}  // namespace detail

// ----- constant str objects ---------------------------------------------------------------------

ConstStr::ConstStr(const char* utf8, bool interned) noexcept
    : text_(utf8), interned_(interned), next_(g_constants) {
    g_constants = this;
}

bool ConstStr::create_all() noexcept {
    for (ConstStr* c = g_constants; c; c = c->next_) {
        if (c->obj_) continue;
        c->obj_ = c->interned_ ? PyUnicode_InternFromString(c->text_) : PyUnicode_FromString(c->text_);
        if (!c->obj_) return false;
    }
    return true;
}

// ----- builder ----------------------------------------------------------------------------------

ModuleBuilder::ModuleBuilder(PyObject* module) noexcept
    : module_(module), dict_(PyModule_GetDict(module)) {}

const char* ModuleBuilder::full_name() const noexcept { return PyModule_GetName(module_); }

ModuleBuilder::~ModuleBuilder() { Py_XDECREF(bound_); }

bool ModuleBuilder::bind(PyObject* name, PyObject* value) noexcept {
    if (!bound_ && !(bound_ = PyDict_New())) return false;
    return PyDict_SetItem(dict_, name, value) == 0 && PyDict_SetItem(bound_, name, value) == 0;
}

bool ModuleBuilder::keep_bound(PyObject** out) noexcept {
    if (!bound_ && !(bound_ = PyDict_New())) return false;
    // The docstring too, as a re-run body would set it again.
    PyObject* doc = PyDict_GetItemString(dict_, "__doc__");
    if (doc && PyDict_SetItemString(bound_, "__doc__", doc) < 0) return false;
    *out = bound_;
    bound_ = nullptr;
    return true;
}

bool ModuleBuilder::set(const char* name, PyObject* value, Pinned* keep) noexcept {
    if (!value) return false;
    Ref owned(value);
    Ref key(PyUnicode_InternFromString(name));
    if (!key || !bind(key.get(), value)) return false;
    if (keep) keep->set(std::move(owned));
    return true;
}

bool ModuleBuilder::import(const char* name, Pinned* keep) noexcept {
    Ref top(PyImport_ImportModuleLevel(name, dict_, nullptr, nullptr, 0));
    if (!top) return false;
    const char* dot = std::strchr(name, '.');
    Ref bound_name(dot ? PyUnicode_FromStringAndSize(name, dot - name) : PyUnicode_FromString(name));
    if (!bound_name || !bind(bound_name.get(), top.get())) return false;
    if (keep) keep->set(std::move(top));
    return true;
}

bool ModuleBuilder::from_import(const char* from, const char* name, Pinned* keep) noexcept {
    int level = 0;
    while (from[level] == '.') ++level;
    Ref attr(PyUnicode_FromString(name));
    Ref fromlist(attr ? PyTuple_Pack(1, attr.get()) : nullptr);
    Ref source(fromlist ? PyImport_ImportModuleLevel(from + level, dict_, nullptr, fromlist.get(),
                                                     level)
                        : nullptr);
    if (!source) return false;
    Ref value = detail::imported_name(source.get(), attr.get());
    if (!value) return false;
    return set(name, value.release(), keep);
}

bool ModuleBuilder::constant(const char* name, Ref value) noexcept {
    return set(name, value.release(), nullptr);
}

bool ModuleBuilder::constant_int(const char* name, long long value) noexcept {
    return set(name, PyLong_FromLongLong(value), nullptr);
}

bool ModuleBuilder::constant_str(const char* name, const char* value) noexcept {
    return set(name, PyUnicode_FromString(value), nullptr);
}

bool ModuleBuilder::logger() noexcept {
    if (!import("logging")) return false;
    PyObject* logging = PyDict_GetItemString(dict_, "logging");
    return set("logger",
               PyObject_CallMethod(logging, "getLogger", "O",
                                   PyDict_GetItemString(dict_, "__name__")),
               nullptr);
}

bool ModuleBuilder::exception(const char* name, const char* doc, Pinned* keep) noexcept {
    Ref dotted(PyUnicode_FromFormat("%s.%s", full_name(), name));
    const char* text = dotted ? PyUnicode_AsUTF8(dotted.get()) : nullptr;
    if (!text) return false;
    return set(name, PyErr_NewExceptionWithDoc(text, doc, nullptr, nullptr), keep);
}

bool ModuleBuilder::function(const FunctionDef& fn, Pinned* keep) noexcept {
    PyObject* module_name = PyDict_GetItemString(dict_, "__name__");
    if (!module_name) {
        PyErr_SetString(PyExc_SystemError, "module has no __name__");
        return false;
    }
    return set(fn.name, detail::new_function(fn, module_name), keep);
}

bool ModuleBuilder::klass(const char* name, const char* doc, std::span<const MethodDef> methods,
                          Pinned* keep) noexcept {
    Ref ns(PyDict_New());
    if (!ns) return false;
    PyObject* module_name = PyDict_GetItemString(dict_, "__name__");
    Ref qualname(PyUnicode_FromString(name));
    Ref doc_text(doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None));
    if (!module_name || !qualname || !doc_text ||
        PyDict_SetItemString(ns.get(), "__module__", module_name) < 0 ||
        PyDict_SetItemString(ns.get(), "__qualname__", qualname.get()) < 0 ||
        PyDict_SetItemString(ns.get(), "__doc__", doc_text.get()) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module has no __name__");
        return false;
    }
    for (const MethodDef& m : methods) {
        Ref fn(detail::new_function(*m.fn, module_name));
        if (fn && m.is_classmethod) fn = Ref(PyClassMethod_New(fn.get()));
        if (!fn || PyDict_SetItemString(ns.get(), m.fn->name, fn.get()) < 0) return false;
    }
    return set(name,
               PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", name,
                                     reinterpret_cast<PyObject*>(&PyBaseObject_Type), ns.get()),
               keep);
}

}  // namespace qen

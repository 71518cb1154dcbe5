// The function type: a callable that behaves like a Python function defined in the module.
//
// It carries __name__, __qualname__, __module__, __doc__, __annotations__, __defaults__ and a
// __signature__ for inspect and help(); binds as a method when stored in a class (and works
// under classmethod); and is called through vectorcall.  The common all-positional call takes
// the short path; keywords and defaults are resolved by bind_keywords.
#include <cstring>

#include "internal.hpp"

namespace qen {
namespace {

// Per-object state behind each callable; the vectorcall slot is found through
// tp_vectorcall_offset, so every call lands in vectorcall below.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Borrowed pointer stored by new_function, so the FunctionDef must outlive every function
    // object made from it.
    const FunctionDef* def;
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // __module__
    PyObject* doc;          // __doc__
    PyObject* annotations;  // dict
    // Holds exactly params.size() - nrequired values, matching the trailing parameters one for
    // one; null when every parameter is required.
    PyObject* defaults;     // tuple of the trailing defaults, or null
    // Interned in new_function so bind_keywords can match most keywords by pointer before falling
    // back to string comparison.
    PyObject* param_names;  // tuple of interned str
    PyObject* dict;
    PyObject* weakrefs;
    // Count of leading parameters without a default; new_function rejects definitions where a
    // required parameter follows a defaulted one, so every index at or past this has a default.
    Py_ssize_t nrequired;
};

// Valid only for objects allocated as function_type, whose memory layout is FunctionObject.
FunctionObject* as_function(PyObject* self) noexcept {
    return reinterpret_cast<FunctionObject*>(self);
}

// ----- errors ---------------------------------------------------------------------------------

QEN_COLD PyObject* count_error(const FunctionObject* f, Py_ssize_t given) noexcept {
    // Picks the wording from the bounds, e.g. with 3 parameters and nrequired 1: given 0 gives "at
    // least 1 positional argument", given 4 gives "at most 3 positional arguments"; equal bounds
    // always say "exactly". Always returns null with TypeError set.
    const Py_ssize_t max = static_cast<Py_ssize_t>(f->def->params.size());
    const Py_ssize_t min = f->nrequired;
    Py_ssize_t expected = max;
    const char* how = "at most";
    if (given < min) {
        expected = min;
        how = "at least";
    }
    if (min == max) how = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 f->def->name, how, expected, expected == 1 ? "" : "s", given);
    return nullptr;
}

// Consumes the caller's reference to result. If the type name cannot be fetched, the error from
// PyType_GetName is left set instead of the TypeError.
QEN_COLD PyObject* result_type_error(const char* expected, PyObject* result) noexcept {
    Ref type_name(PyType_GetName(Py_TYPE(result)));
    Py_DECREF(result);
    if (type_name) {
        PyErr_Format(PyExc_TypeError, "Expected %s, got %.200U", expected, type_name.get());
    }
    return nullptr;
}

// ----- checks ---------------------------------------------------------------------------------

// The type a checked parameter must have exactly, and its name in the error message.
struct KindInfo {
    const char* name;
    PyTypeObject* type;
};

// Any maps to object; argument_type_error compares against PyBaseObject_Type to skip its subclass
// note.
KindInfo kind_info(Kind k) noexcept {
    switch (k) {
        case Kind::Str: return {"str", &PyUnicode_Type};
        case Kind::Bytes: return {"bytes", &PyBytes_Type};
        case Kind::Dict: return {"dict", &PyDict_Type};
        case Kind::Int: return {"int", &PyLong_Type};
        case Kind::Any: break;
    }
    return {"object", &PyBaseObject_Type};
}

// Exact type checks: a subclass such as a str subclass fails here and is refused by run unless it
// is numeric for an Int parameter.
bool exact(Kind k, PyObject* v) noexcept {
    switch (k) {
        case Kind::Any: return true;
        case Kind::Str: return PyUnicode_CheckExact(v);
        case Kind::Bytes: return PyBytes_CheckExact(v);
        case Kind::Dict: return PyDict_CheckExact(v);
        case Kind::Int: return PyLong_CheckExact(v);
    }
    return false;
}

// Checks the bound arguments in parameter order, converts int parameters, runs the body and
// checks its result.
PyObject* run(const FunctionObject* f, PyObject* const* args) noexcept {
    // Precondition: args holds exactly params.size() non-null borrowed references, which
    // vectorcall's short path and bind_keywords both guarantee.
    const FunctionDef& d = *f->def;
    const std::size_t n = d.params.size();
    // Scratch copy of the arguments, filled only once a conversion is needed, because args itself
    // cannot be written.
    PyObject* local[max_params];
    PyObject* const* use = args;
    // One bit per parameter index, so release drops exactly the references created by
    // PyNumber_Long.
    unsigned converted = 0;  // bit i set: local[i] holds a new reference

    auto release = [&]() noexcept {
        // Stops as soon as no set bits remain, so it touches local only up to the highest
        // converted index.
        for (std::size_t i = 0; converted != 0; ++i, converted >>= 1) {
            if (converted & 1u) Py_DECREF(local[i]);
        }
    };

    for (std::size_t i = 0; i < n; ++i) {
        const Param& p = d.params[i];
        PyObject* v = use[i];
        // Optional parameters also accept None regardless of their kind.
        if (exact(p.kind, v) || (p.optional && v == Py_None)) continue;
        // Any number is turned into an exact int, e.g. True becomes 1 and 3.7 becomes 3; a failing
        // conversion releases earlier conversions and propagates the error.
        if (p.kind == Kind::Int && PyNumber_Check(v)) {
            PyObject* as_int = PyNumber_Long(v);
            if (!as_int) {
                release();
                return nullptr;
            }
            // The first conversion copies all n pointers once; later conversions overwrite entries
            // in the same copy.
            if (use == args) {
                std::memcpy(local, args, n * sizeof(PyObject*));
                use = local;
            }
            local[i] = as_int;
            converted |= 1u << i;
            continue;
        }
        // Earlier conversions are released before building the error so nothing leaks.
        release();
        const KindInfo info = kind_info(p.kind);
        return detail::argument_type_error(p.name, info.name, info.type, v);
    }
    // The body sees borrowed references; converted ints are dropped right after it returns, so the
    // body must take its own reference to keep one.
    PyObject* r = d.body(use);
    release();
    // When result_in_body is set the body has validated its own result; otherwise check_result
    // takes over the reference to r.
    if (!r || d.result_in_body) return r;
    return check_result(d.result, r);
}

// Slow path for keywords, missing arguments or too many positionals; fills a local array in
// parameter order and hands it to run.
QEN_NOINLINE PyObject* bind_keywords(const FunctionObject* f, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames) noexcept {
    const Py_ssize_t n = static_cast<Py_ssize_t>(f->def->params.size());
    // More positionals than parameters can never bind, whatever the keywords.
    if (nargs > n) return count_error(f, nargs);
    // Zero-initialised so a null entry means unbound, which both the duplicate check and the
    // default filling rely on.
    PyObject* bound[max_params] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];

    // Per the vectorcall protocol, keyword values follow the nargs positionals in args, in kwnames
    // order.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return nullptr;
        }
        Py_ssize_t at = -1;
        // Pointer comparison against the interned parameter names.
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyTuple_GET_ITEM(f->param_names, i) == key) {
                at = i;
                break;
            }
        }
        // Fallback for equal strings that are not the same object; both sides are str here, so the
        // comparison cannot fail.
        if (at < 0) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (PyUnicode_Compare(PyTuple_GET_ITEM(f->param_names, i), key) == 0) {
                    at = i;
                    break;
                }
            }
        }
        if (at < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        // The parameter was already bound positionally or by an earlier keyword.
        if (bound[at]) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                         f->qualname, key);
            return nullptr;
        }
        bound[at] = args[nargs + k];
    }

    // Equals nrequired, since the defaults tuple covers exactly the trailing parameters.
    const Py_ssize_t first_default = n - (f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (bound[i]) continue;
        // The first unbound required parameter is reported with its index as the count given, e.g.
        // calling f(a, b, c=1) with only b=2 reports 0 given.
        if (i < first_default) return count_error(f, i);
        bound[i] = PyTuple_GET_ITEM(f->defaults, i - first_default);
    }
    // bound holds borrowed references from args and the defaults tuple, both alive for the
    // duration of the call.
    return run(f, bound);
}

// PyVectorcall_NARGS strips the offset flag. Only an exact all-positional call skips binding;
// fewer positionals that rely on defaults still go through bind_keywords.
PyObject* vectorcall(PyObject* self, PyObject* const* args, std::size_t nargsf,
                     PyObject* kwnames) noexcept {
    const FunctionObject* f = as_function(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t n = static_cast<Py_ssize_t>(f->def->params.size());
    if (nargs == n && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0)) return run(f, args);
    return bind_keywords(f, args, nargs, kwnames);
}

// ----- object protocol ------------------------------------------------------------------------

int traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // name, qualname and param_names are not visited here; they are released only in dealloc.
    FunctionObject* f = as_function(self);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->defaults);
    Py_VISIT(f->dict);
    return 0;
}

// Breaks cycles through the visited members; afterwards get_defaults reports None and
// get_annotations recreates an empty dict.
int clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->dict);
    return 0;
}

// Untracks before tearing down so the collector never sees a half-freed object, and clears weak
// references while the fields are still intact.
void dealloc(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->param_names);
    PyObject_GC_Del(self);
}

PyObject* repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Access through the class (obj null or None) returns the function itself; access through an
// instance returns a bound method.
PyObject* descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) noexcept { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

// Rejects deletion (value null) and non-strings; str subclasses pass PyUnicode_Check. Py_SETREF
// stores the new value before releasing the old one.
int set_text(PyObject** slot, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}
int set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(&as_function(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_text(&as_function(self)->qualname, value, "__qualname__");
}

// Created lazily, so after deletion, assigning None or clear, the next read yields a fresh empty
// dict that later writes go into.
PyObject* get_annotations(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
// Deleting or assigning None both reset to null; get_signature always reads whatever dict is
// current.
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

// Read-only, so binding and the signature always use the tuple built by new_function.
PyObject* get_defaults(PyObject* self, void*) noexcept {
    PyObject* d = as_function(self)->defaults;
    return Py_NewRef(d ? d : Py_None);
}

// Always None: no keyword-only parameters are supported.
PyObject* get_kwdefaults(PyObject*, void*) noexcept { Py_RETURN_NONE; }

// inspect.Signature built from the parameters, the defaults and the current __annotations__.
PyObject* get_signature(PyObject* self, void*) noexcept {
    // Each parameter becomes Parameter(name, POSITIONAL_OR_KEYWORD, default=..., annotation=...),
    // collected into Signature(params, return_annotation=...).
    FunctionObject* f = as_function(self);
    Ref inspect(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter(PyObject_GetAttrString(inspect.get(), "Parameter"));
    // Each lookup runs only if the previous one succeeded, so the single check on annotations
    // returns with the first error still set.
    Ref signature(parameter ? PyObject_GetAttrString(inspect.get(), "Signature") : nullptr);
    Ref kind(signature ? PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD") : nullptr);
    Ref empty(kind ? PyObject_GetAttrString(parameter.get(), "empty") : nullptr);
    Ref annotations(empty ? get_annotations(self, nullptr) : nullptr);
    if (!annotations) return nullptr;

    // Returns a borrowed reference: the annotation, Parameter.empty when absent, or null when the
    // lookup itself raised.
    auto annotation_of = [&](PyObject* key) noexcept -> PyObject* {
        PyObject* a = PyDict_GetItemWithError(annotations.get(), key);
        return a ? a : (PyErr_Occurred() ? nullptr : empty.get());
    };

    const Py_ssize_t n = PyTuple_GET_SIZE(f->param_names);
    const Py_ssize_t first_default = n - (f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0);
    // Filled slot by slot; PyList_SET_ITEM steals p, and an early return releases the partly
    // filled list through Ref.
    Ref params(PyList_New(n));
    if (!params) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->param_names, i);
        PyObject* annotation = annotation_of(name);
        if (!annotation) return nullptr;
        PyObject* def = i >= first_default ? PyTuple_GET_ITEM(f->defaults, i - first_default)
                                           : empty.get();
        Ref kwargs(Py_BuildValue("{sOsO}", "default", def, "annotation", annotation));
        Ref pargs(kwargs ? PyTuple_Pack(2, name, kind.get()) : nullptr);
        PyObject* p = pargs ? PyObject_Call(parameter.get(), pargs.get(), kwargs.get()) : nullptr;
        if (!p) return nullptr;
        PyList_SET_ITEM(params.get(), i, p);
    }
    // The return annotation lives under the "return" key, as set by new_function; absent means
    // Parameter.empty.
    Ref return_key(PyUnicode_FromString("return"));
    PyObject* ret = return_key ? annotation_of(return_key.get()) : nullptr;
    if (!ret) return nullptr;
    Ref kwargs(Py_BuildValue("{sO}", "return_annotation", ret));
    Ref sargs(kwargs ? PyTuple_Pack(1, params.get()) : nullptr);
    return sargs ? PyObject_Call(signature.get(), sargs.get(), kwargs.get()) : nullptr;
}

// Pickled by reference, like a module-level Python function.
PyObject* reduce(PyObject* self, PyObject*) noexcept {
    // pickle treats a string from __reduce__ as a global name looked up in __module__, so
    // unpickling needs the function reachable under its qualname there.
    return Py_NewRef(as_function(self)->qualname);
}

// __defaults__, __kwdefaults__ and __signature__ have no setter and are read-only; __signature__
// is rebuilt on every read.
PyGetSetDef getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// With Py_T_OBJECT_EX, reading a null slot raises AttributeError and deleting stores null.
PyMemberDef members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", Py_T_OBJECT_EX, offsetof(FunctionObject, doc), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"__reduce__", reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Built in a lambda so the static type can be filled field by field; the one-element array lets
// the brace-style head macro initialise ob_base.
PyTypeObject function_type = [] {
    PyTypeObject t{};
    const PyVarObject head[] = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.ob_base = head[0];
    t.tp_name = "qen.domain.crypto_layer.function";
    t.tp_basicsize = sizeof(FunctionObject);
    t.tp_dealloc = dealloc;
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    t.tp_repr = repr;
    // Ordinary tp_call routes through the same vectorcall slot.
    t.tp_call = PyVectorcall_Call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                 Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = traverse;
    t.tp_clear = clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t.tp_methods = methods;
    t.tp_members = members;
    t.tp_getset = getset;
    t.tp_descr_get = descr_get;
    // Backs the __dict__ getset entry and arbitrary attribute assignment.
    t.tp_dictoffset = offsetof(FunctionObject, dict);
    return t;
}();

// Returns a new reference; new_function only calls this for indexes at or past nrequired, so
// Required here signals an inconsistent definition.
PyObject* default_value(const Default& d) noexcept {
    switch (d.tag) {
        case Default::Tag::None: Py_RETURN_NONE;
        case Default::Tag::True: Py_RETURN_TRUE;
        case Default::Tag::False: Py_RETURN_FALSE;
        case Default::Tag::Int: return PyLong_FromLongLong(d.i);
        case Default::Tag::Str: return PyUnicode_FromString(d.s);
        case Default::Tag::Required: break;
    }
    PyErr_SetString(PyExc_SystemError, "parameter has no default");
    return nullptr;
}

}  // namespace

PyObject* check_result(Result kind, PyObject* r) noexcept {
    switch (kind) {
        case Result::Any:
            return r;
        case Result::Str:
            if (PyUnicode_CheckExact(r) || r == Py_None) return r;
            return result_type_error("str", r);
        case Result::Tuple:
            if (PyTuple_CheckExact(r) || r == Py_None) return r;
            return result_type_error("tuple", r);
        case Result::Dict:
            if (PyDict_CheckExact(r) || r == Py_None) return r;
            return result_type_error("dict", r);
        case Result::Int: {
            if (PyLong_CheckExact(r)) return r;
            if (!PyNumber_Check(r)) return result_type_error("int", r);
            PyObject* converted = PyNumber_Long(r);
            Py_DECREF(r);
            return converted;
        }
    }
    return r;
}

namespace detail {

// Must succeed before new_function allocates any object of this type.
bool ready_function_type() noexcept { return PyType_Ready(&function_type) == 0; }

// Validates the definition before allocating, e.g. parameters (a, b=1, c) give nrequired 1, then c
// is Required and raises SystemError.
PyObject* new_function(const FunctionDef& def, PyObject* module_name) noexcept {
    const Py_ssize_t n = static_cast<Py_ssize_t>(def.params.size());
    Py_ssize_t nrequired = 0;
    while (nrequired < n && def.params[nrequired].def.tag == Default::Tag::Required) ++nrequired;
    for (Py_ssize_t i = nrequired; i < n; ++i) {
        if (def.params[i].def.tag == Default::Tag::Required) {
            PyErr_Format(PyExc_SystemError, "%s: parameter without default follows default",
                         def.name);
            return nullptr;
        }
    }
    if (n > static_cast<Py_ssize_t>(max_params)) {
        PyErr_Format(PyExc_SystemError, "%s: too many parameters", def.name);
        return nullptr;
    }

    FunctionObject* f = PyObject_GC_New(FunctionObject, &function_type);
    if (!f) return nullptr;
    f->vectorcall = vectorcall;
    f->def = &def;
    // Every field is nulled first so that releasing self on any early return below runs dealloc
    // over a partly built object without touching garbage.
    f->name = f->qualname = f->module = f->doc = nullptr;
    f->annotations = f->defaults = f->param_names = f->dict = f->weakrefs = nullptr;
    f->nrequired = nrequired;
    Ref self(reinterpret_cast<PyObject*>(f));

    f->name = PyUnicode_InternFromString(def.name);
    // qualname falls back to name; if name failed, Py_XNewRef yields null and the combined check
    // below catches it.
    f->qualname = def.qualname ? PyUnicode_InternFromString(def.qualname) : Py_XNewRef(f->name);
    f->module = Py_NewRef(module_name);
    f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
    f->annotations = PyDict_New();
    f->param_names = PyTuple_New(n);
    if (!f->name || !f->qualname || !f->doc || !f->annotations || !f->param_names) return nullptr;
    // The defaults tuple exists only when some parameter has a default.
    if (nrequired < n && !(f->defaults = PyTuple_New(n - nrequired))) return nullptr;

    for (Py_ssize_t i = 0; i < n; ++i) {
        const Param& p = def.params[i];
        // Interned so bind_keywords can match keywords by pointer.
        PyObject* name = PyUnicode_InternFromString(p.name);
        if (!name) return nullptr;
        PyTuple_SET_ITEM(f->param_names, i, name);
        // Annotations are stored as their source text, not evaluated objects.
        if (p.annotation) {
            Ref text(PyUnicode_FromString(p.annotation));
            if (!text || PyDict_SetItem(f->annotations, name, text.get()) < 0) return nullptr;
        }
        if (i >= nrequired) {
            PyObject* v = default_value(p.def);
            if (!v) return nullptr;
            PyTuple_SET_ITEM(f->defaults, i - nrequired, v);
        }
    }
    if (def.return_annotation) {
        Ref text(PyUnicode_FromString(def.return_annotation));
        if (!text || PyDict_SetItemString(f->annotations, "return", text.get()) < 0) return nullptr;
    }
    // Tracked only once every field is valid, so the collector never traverses a half-built
    // object.
    PyObject_GC_Track(self.get());
    return self.release();
}

// Builds the TypeError instance directly so a note can be attached before raising it.
PyObject* argument_type_error(const char* name, const char* expected, PyTypeObject* base,
                              PyObject* value) noexcept {
    Ref type_name(PyType_GetName(Py_TYPE(value)));
    Ref message(type_name ? PyUnicode_FromFormat(
                                "Argument '%.200s' has incorrect type (expected %.200s, got %.200U)",
                                name, expected, type_name.get())
                          : nullptr);
    Ref error(message ? PyObject_CallOneArg(PyExc_TypeError, message.get()) : nullptr);
    if (!error) return nullptr;
    // The note is added only when the value's type derives from the expected built-in, e.g. a str
    // subclass passed where an exact str is checked.
    if (base != &PyBaseObject_Type && PyObject_TypeCheck(value, base)) {
        Ref note(PyUnicode_FromFormat(
            "Subclasses of built-in types are refused here: pass an exact %s, e.g. %s(value).",
            expected, expected));
        Ref done(note ? PyObject_CallMethod(error.get(), "add_note", "O", note.get()) : nullptr);
        if (!done) return nullptr;
    }
    // Installs the exception, handing over the reference released from error.
    PyErr_SetRaisedException(error.release());
    return nullptr;
}

}  // namespace detail
}  // namespace qen

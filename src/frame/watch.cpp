// Whether the names a native path depends on still hold their originals (see watch.hpp).
#include "compat.hpp"
#include "internal.hpp"

namespace qen {

bool dict_holds(PyObject* dict, PyObject* key, PyObject* value) noexcept {
    // Only a dict of exact str keys is looked into: there the lookup can neither fail nor run a
    // key's __eq__, so asking changes nothing that the Python-level path would then see.
    if (!str_keys_only(dict)) return false;
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v != nullptr && v == value;
}

bool dict_lacks(PyObject* dict, PyObject* key) noexcept {
    if (!str_keys_only(dict)) return false;
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return v == nullptr;
}

bool class_finds(PyTypeObject* cls, PyObject* name, PyObject* original) noexcept {
    PyObject* found = compat::type_lookup(cls, name);
    if (!found && PyErr_Occurred()) PyErr_Clear();
    return found != nullptr && found == original;
}

Ref class_lookup(PyTypeObject* cls, PyObject* name) noexcept {
    PyObject* found = compat::type_lookup(cls, name);
    if (!found && PyErr_Occurred()) PyErr_Clear();
    return Ref::borrow(found);
}

// ----- pinned classes and modules ---------------------------------------------------------------

bool PinnedClass::take(Ref cls) noexcept {
    if (!PyType_Check(cls.get())) {
        type_.set(std::move(cls));  // never untouched: tag_ stays 0 and mro_ null
        return true;
    }
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.get());
    PyObject* classes = t->tp_mro;
    if (!classes || !PyTuple_Check(classes)) {
        type_.set(std::move(cls));
        return true;
    }
    Ref list(PyList_New(0));
    if (!list) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(classes); ++i) {
        PyObject* c = PyTuple_GET_ITEM(classes, i);
        if (!PyType_HasFeature(reinterpret_cast<PyTypeObject*>(c), Py_TPFLAGS_HEAPTYPE)) continue;
        Ref dict(PyType_GetDict(reinterpret_cast<PyTypeObject*>(c)));
        Ref copy(dict ? PyDict_Copy(dict.get()) : nullptr);
        Ref pair(copy ? PyTuple_Pack(2, c, copy.get()) : nullptr);
        if (!pair || PyList_Append(list.get(), pair.get()) < 0) return false;
    }
    Ref frozen(PyList_AsTuple(list.get()));
    if (!frozen) return false;
    mro_.set(Ref::borrow(classes));
    copies_.set(std::move(frozen));
    type_.set(std::move(cls));
    tag_ = compat::type_stamp(t);
    return true;
}

bool PinnedClass::untouched() const noexcept {
    if (!mro_) return false;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type_.get());
    return (tag_ != 0 && compat::type_stamp(t) == tag_) || restored();
}

QEN_NOINLINE bool PinnedClass::restored() const noexcept {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type_.get());
    const unsigned int now = compat::type_stamp(t);
    if (now == 0) return false;
    PyObject* classes = t->tp_mro;
    PyObject* was = mro_.get();
    if (!classes || !PyTuple_Check(classes) || PyTuple_GET_SIZE(classes) != PyTuple_GET_SIZE(was)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(was); ++i) {
        if (PyTuple_GET_ITEM(classes, i) != PyTuple_GET_ITEM(was, i)) return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(copies_.get()); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(copies_.get(), i);
        PyObject* copy = PyTuple_GET_ITEM(pair, 1);
        PyObject* dict = compat::type_own_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(pair, 0)));
        if (!dict || PyDict_GET_SIZE(dict) != PyDict_GET_SIZE(copy)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy, &pos, &key, &value)) {
            if (!dict_holds(dict, key, value)) return false;
        }
    }
    tag_ = now;
    return true;
}

bool PinnedModule::take(PyObject* module) noexcept {
    exact_ = PyModule_CheckExact(module);
    if (!exact_ && PyModule_Check(module) &&
        !type_.take(Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(module))))) {
        return false;
    }
    module_.set(Ref::borrow(module));
    if (PyModule_Check(module)) compat::track_dict(PyModule_GetDict(module));
    return true;
}

PyObject* PinnedModule::plain_dict() const noexcept {
    PyObject* m = module_.get();
    if (!m) return nullptr;
    if (!exact_ && !(PyModule_Check(m) && type_.untouched())) return nullptr;
    return PyModule_GetDict(m);
}

// ----- watches ------------------------------------------------------------------------------

namespace {

// A dict entry that holds its original, cached by the dict's stamp.
bool entry_holds(PyObject* dict, const Watched& w, std::uint64_t& seen) noexcept {
    const std::uint64_t stamp = compat::dict_stamp(dict);
    if (stamp != 0 && stamp == seen) return true;
    if (!dict_holds(dict, w.name->get(), w.original->get())) return false;
    seen = stamp;
    return true;
}

}  // namespace

bool watch_holds(std::span<const Watched> items, std::uint64_t* seen) noexcept {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Watched& w = items[i];
        switch (w.kind) {
            case Watched::Kind::Global: {
                PyObject* globals = detail::module_dict();
                if (!globals || !w.original->get() || !entry_holds(globals, w, seen[i])) return false;
                break;
            }
            case Watched::Kind::Attr: {
                PyObject* dict = static_cast<const PinnedModule*>(w.owner)->plain_dict();
                if (!dict || !w.original->get() || !entry_holds(dict, w, seen[i])) return false;
                break;
            }
            case Watched::Kind::Member: {
                PyObject* cls = static_cast<const PinnedClass*>(w.owner)->get();
                if (!cls || !PyType_Check(cls) || !w.original->get()) return false;
                PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
                const std::uint64_t stamp = compat::type_stamp(type);
                if (stamp != 0 && stamp == seen[i]) break;
                if (!class_finds(type, w.name->get(), w.original->get())) return false;
                if (compat::type_stamp(type) == stamp) seen[i] = stamp;
                break;
            }
            case Watched::Kind::Class:
                if (!static_cast<const PinnedClass*>(w.owner)->untouched()) return false;
                break;
        }
    }
    return true;
}

}  // namespace qen

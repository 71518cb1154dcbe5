// Whether the names a native path depends on still hold their originals (see watch.hpp).
#include "compat.hpp"
#include "internal.hpp"

namespace qen {

bool dict_holds(PyObject* dict, PyObject* key, PyObject* value) noexcept {
    // Only a dict of exact str keys is looked into: there the lookup can neither fail nor run a
    // key's __eq__, so asking changes nothing that the Python-level path would then see.
    if (!str_keys_only(dict)) return false;
    // The lookup compares keys by hash and equality, but the value found must be the very same
    // object as `value`; matching by equality alone is not enough.
    PyObject* v = PyDict_GetItemWithError(dict, key);
    // The function is noexcept and reports a failed lookup as a plain false, so any pending error
    // is cleared rather than left for the caller.
    if (!v && PyErr_Occurred()) PyErr_Clear();
    return v != nullptr && v == value;
}

// Searches the class and its MRO through compat::type_lookup, and counts a hit only if it is the
// identical object pinned as `original`.
bool class_finds(PyTypeObject* cls, PyObject* name, PyObject* original) noexcept {
    PyObject* found = compat::type_lookup(cls, name);
    if (!found && PyErr_Occurred()) PyErr_Clear();
    return found != nullptr && found == original;
}

// A miss and a lookup error both reach Ref::borrow with null, and any error is cleared first.
Ref class_lookup(PyTypeObject* cls, PyObject* name) noexcept {
    PyObject* found = compat::type_lookup(cls, name);
    if (!found && PyErr_Occurred()) PyErr_Clear();
    return Ref::borrow(found);
}

// ----- pinned classes and modules ---------------------------------------------------------------

namespace {

// Appends (class, copy of its dict) for each heap class of `mro` to `list`.
bool copy_heap_classes(PyObject* mro, PyObject* list) noexcept {
    // Non-heap classes are skipped, so only heap classes get a snapshot of their dict. The first
    // failing step (getting the dict, copying it, packing the pair or appending it) returns false
    // with `list` partly filled.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* c = PyTuple_GET_ITEM(mro, i);
        if (!PyType_HasFeature(reinterpret_cast<PyTypeObject*>(c), Py_TPFLAGS_HEAPTYPE)) continue;
        Ref dict(PyType_GetDict(reinterpret_cast<PyTypeObject*>(c)));
        Ref copy(dict ? PyDict_Copy(dict.get()) : nullptr);
        Ref pair(copy ? PyTuple_Pack(2, c, copy.get()) : nullptr);
        if (!pair || PyList_Append(list, pair.get()) < 0) return false;
    }
    return true;
}

bool same_classes(PyObject* now, PyObject* was) noexcept {
    // Matching is by identity, position by position. A null `now` (no MRO available) counts as
    // different, and so does a length change, as with (B, A, object) against (B, object).
    if (!now || PyTuple_GET_SIZE(now) != PyTuple_GET_SIZE(was)) return false;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(was); ++i) {
        if (PyTuple_GET_ITEM(now, i) != PyTuple_GET_ITEM(was, i)) return false;
    }
    return true;
}

bool is_heap_type(PyTypeObject* t) noexcept { return PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE); }

}  // namespace

PinnedClass::Slots PinnedClass::slots_of(PyTypeObject* t) noexcept {
    // The metaclass's tp_call is included because calling the class goes through it. untouched()
    // compares the whole set at once.
    return {t->tp_new, t->tp_init, t->tp_getattro, t->tp_setattro, t->tp_str, Py_TYPE(t)->tp_call};
}

bool PinnedClass::take(Ref cls) noexcept {
    // A non-type, or a type with no MRO, is stored without a snapshot. untouched() then always
    // answers false, because mro_ is null.
    if (!PyType_Check(cls.get())) {
        type_.set(std::move(cls));  // never untouched: tag_ stays 0 and mro_ null
        return true;
    }
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls.get());
    PyTypeObject* meta = Py_TYPE(t);
    PyObject* classes = compat::type_mro(t);
    PyObject* meta_classes = compat::type_mro(meta);
    if (!classes || !meta_classes) {
        type_.set(std::move(cls));
        return true;
    }
    Ref list(PyList_New(0));
    if (!list || !copy_heap_classes(classes, list.get()) ||
        !copy_heap_classes(meta_classes, list.get())) {
        return false;
    }
    Ref frozen(PyList_AsTuple(list.get()));
    if (!frozen) return false;
    // The metaclass and both MRO tuples are kept so that restored() can compare them by identity
    // later.
    meta_.set(Ref::borrow(reinterpret_cast<PyObject*>(meta)));
    mro_.set(Ref::borrow(classes));
    meta_mro_.set(Ref::borrow(meta_classes));
    copies_.set(std::move(frozen));
    type_.set(std::move(cls));
    tag_ = compat::type_stamp(t);
    // A non-heap metaclass gets tag 0. untouched() and restored() never read its stamp in that
    // case.
    meta_tag_ = is_heap_type(meta) ? compat::type_stamp(meta) : 0;
    slots_ = slots_of(t);
    return true;
}

bool PinnedClass::untouched() const noexcept {
    // Fast path: the same metaclass, the same slot pointers and both stamps unchanged. Anything
    // else falls back to restored().
    if (!mro_) return false;
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type_.get());
    PyTypeObject* meta = Py_TYPE(t);
    if (reinterpret_cast<PyObject*>(meta) != meta_.get() || !(slots_of(t) == slots_)) return false;
    // A stored tag of 0 never matches, so a class pinned without a valid stamp always takes the
    // slow path.
    const bool meta_same = !is_heap_type(meta) || (meta_tag_ != 0 && compat::type_stamp(meta) == meta_tag_);
    return (meta_same && tag_ != 0 && compat::type_stamp(t) == tag_) || restored();
}

// Accepts a class whose stamp moved but whose MROs and heap-class dicts again hold exactly the
// snapshot objects, for example after an attribute was replaced and then set back. On success it
// updates the tags, so later checks take the fast path.
QEN_NOINLINE bool PinnedClass::restored() const noexcept {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(type_.get());
    PyTypeObject* meta = Py_TYPE(t);
    const unsigned int now = compat::type_stamp(t);
    const unsigned int meta_now = is_heap_type(meta) ? compat::type_stamp(meta) : 0;
    // A zero stamp cannot be recorded as a new tag, so such a class is refused.
    if (now == 0 || (is_heap_type(meta) && meta_now == 0)) return false;
    if (!same_classes(compat::type_mro(t), mro_.get()) ||
        !same_classes(compat::type_mro(meta), meta_mro_.get())) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(copies_.get()); ++i) {
        PyObject* pair = PyTuple_GET_ITEM(copies_.get(), i);
        PyObject* copy = PyTuple_GET_ITEM(pair, 1);
        PyObject* dict = compat::type_own_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(pair, 0)));
        // Equal sizes plus every snapshot key holding its identical value means the live dict has
        // no extra keys.
        if (!dict || PyDict_GET_SIZE(dict) != PyDict_GET_SIZE(copy)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(copy, &pos, &key, &value)) {
            if (!dict_holds(dict, key, value)) return false;
        }
    }
    tag_ = now;
    meta_tag_ = meta_now;
    return true;
}

bool PinnedModule::take(PyObject* module) noexcept {
    // A module subclass has its class pinned first, and if that fails nothing is stored. An exact
    // module skips this step.
    if (PyModule_Check(module) && !PyModule_CheckExact(module) &&
        !type_.take(Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(module))))) {
        return false;
    }
    module_.set(Ref::borrow(module));
    if (PyModule_Check(module)) {
        const stamps::Tracked* tracked = stamps::track(PyModule_GetDict(module));
        // If the dict is not tracked, stamp_ stays null, and every check then redoes the dict
        // lookup.
        stamp_ = tracked ? &tracked->stamp : nullptr;
    }
    return true;
}

PyObject* PinnedModule::plain_dict() const noexcept {
    PyObject* m = module_.get();
    if (!m) return nullptr;
    // The class is looked at on every read: a module's class can be changed at any time, and a
    // subclass may answer attributes through descriptors of its own.
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(m));
    // The dict is handed out only when the class is exactly the module type, or is the pinned
    // class and that class is still untouched.
    if (cls != reinterpret_cast<PyObject*>(&PyModule_Type) &&
        !(cls == type_.get() && type_.untouched())) {
        return nullptr;
    }
    return PyModule_GetDict(m);
}

// ----- watches ------------------------------------------------------------------------------

namespace {

// A dict entry that holds its original, cached by the dict's stamp (kept at `where`, if any).
bool entry_holds(PyObject* dict, const std::uint64_t* where, const Watched& w,
                 std::uint64_t& seen) noexcept {
    const std::uint64_t stamp = where ? *where : 0;
    // `seen` keeps the stamp at which the entry was last verified. With a stamp of 7 verified
    // once, the next call at stamp 7 returns true without a lookup; after a write moves the stamp
    // to 8, the lookup runs again. A stamp of 0 is never cached.
    if (stamp != 0 && stamp == seen) return true;
    if (!dict_holds(dict, w.name->get(), w.original->get())) return false;
    seen = stamp;
    return true;
}

QEN_NOINLINE bool declined() noexcept {
    // Every refusal in watch_holds passes through here, so stamps::declined is called once per
    // failed check.
    stamps::declined();
    return false;
}

}  // namespace

// `seen` is parallel to `items` and needs at least items.size() entries. The loop stops at the
// first item that fails.
bool watch_holds(std::span<const Watched> items, std::uint64_t* seen) noexcept {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Watched& w = items[i];
        switch (w.kind) {
            case Watched::Kind::Global: {
                PyObject* globals = detail::module_dict();
                if (!globals || !w.original->get() ||
                    !entry_holds(globals, detail::module_stamp(), w, seen[i])) {
                    return declined();
                }
                break;
            }
            case Watched::Kind::Attr: {
                const auto* module = static_cast<const PinnedModule*>(w.owner);
                PyObject* dict = module->plain_dict();
                if (!dict || !w.original->get() || !entry_holds(dict, module->stamp(), w, seen[i])) {
                    return declined();
                }
                break;
            }
            case Watched::Kind::Member: {
                PyObject* cls = static_cast<const PinnedClass*>(w.owner)->get();
                if (!cls || !PyType_Check(cls) || !w.original->get()) return declined();
                PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls);
                const std::uint64_t stamp = compat::type_stamp(type);
                if (stamp != 0 && stamp == seen[i]) break;
                if (!class_finds(type, w.name->get(), w.original->get())) return declined();
                // The stamp was read before the lookup. It is cached only if it is still the same
                // afterwards, so a class that changed during the lookup is not recorded as
                // verified.
                if (compat::type_stamp(type) == stamp) seen[i] = stamp;
                break;
            }
            case Watched::Kind::Class:
                // For this kind the whole class is checked through untouched(). No single name is
                // looked up and no `seen` entry is used.
                if (!static_cast<const PinnedClass*>(w.owner)->untouched()) return declined();
                break;
        }
    }
    return true;
}

}  // namespace qen

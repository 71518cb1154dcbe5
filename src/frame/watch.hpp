// "The native path while these names still hold their originals", in one place.
//
// A module's native path stands for Python-level code that reads names: its own globals
// (`sha256_hash`, `safe_int`, ...), attributes of modules it imported (`hashlib.sha256`,
// `algorithms.AES`), members of classes (`Logger.debug`).  The native path may be taken only
// while every one of those names is still bound to the object found there at load; a caller
// who replaces one gets the Python-level behaviour of whatever is there now.
//
// A module declares what its path depends on as data, next to the objects it pinned at load:
//
//     qen::Pinned orig_parse_root_key;                        // filled by ModuleBuilder
//     qen::Watch parse_untouched{qen::watch::global(n_parse_root_key, orig_parse_root_key)};
//     ...
//     if (parse_untouched.holds()) { native path } else { call whatever is bound now }
//
// holds() keeps the cache policy: each entry remembers the stamp of the namespace it was last
// found in (the dict's, or the class's), and while that stamp is unchanged the entry is not
// looked up again.  The stamps come from compat.hpp.
//
// Included by frame.hpp, after the handles it builds on.
#pragma once

#include <cstdint>
#include <span>

namespace qen {

// A class pinned at load, with what it and its MRO held then.  It counts as untouched while its
// stamp is the one it had (assigning or deleting an attribute of it or of a base gives it a new
// one); after a change has been undone, the class counts as untouched again once it and the
// heap classes of its MRO hold exactly what they held at load.
class PinnedClass {
public:
    // Pins `cls`.  A value that is not a class is kept but never counts as untouched.
    bool take(Ref cls) noexcept;
    bool untouched() const noexcept;
    PyObject* get() const noexcept { return type_.get(); }
    operator PyObject*() const noexcept { return type_.get(); }
    const Pinned& pinned() const noexcept { return type_; }

private:
    bool restored() const noexcept;

    Pinned type_;
    Pinned mro_;     // the MRO tuple at load
    Pinned copies_;  // ((class, copy of its dict), ...) for the heap classes of the MRO
    mutable unsigned int tag_ = 0;
};

// A module pinned at load whose attributes a native path reads.  Some packages hand out a module
// subclass (which may compute missing attributes and keep them in its own dict); its attribute
// reads are plain dict reads while that class is untouched.
class PinnedModule {
public:
    bool take(PyObject* module) noexcept;
    PyObject* get() const noexcept { return module_.get(); }
    operator PyObject*() const noexcept { return module_.get(); }
    const Pinned& pinned() const noexcept { return module_; }
    // The module's namespace while reading an attribute is reading that dict; null otherwise.
    PyObject* plain_dict() const noexcept;

private:
    Pinned module_;
    PinnedClass type_;  // of a module subclass
    bool exact_ = false;
};

// One name a native path depends on.
struct Watched {
    enum class Kind : std::uint8_t { Global, Attr, Member, Class };
    Kind kind;
    const void* owner;        // the PinnedModule (Attr) or PinnedClass (Member, Class)
    const ConstStr* name;     // unused for Class
    const Pinned* original;   // unused for Class
};

namespace watch {
// The module's own global `name` is `original`.
constexpr Watched global(const ConstStr& name, const Pinned& original) noexcept {
    return {Watched::Kind::Global, nullptr, &name, &original};
}
// `module.name` is `original`.
constexpr Watched attr(const PinnedModule& module, const ConstStr& name,
                       const Pinned& original) noexcept {
    return {Watched::Kind::Attr, &module, &name, &original};
}
// `cls.name`, found along the class's MRO, is `original`.
constexpr Watched member(const PinnedClass& cls, const ConstStr& name,
                         const Pinned& original) noexcept {
    return {Watched::Kind::Member, &cls, &name, &original};
}
// The class holds everything it held at load.
constexpr Watched klass(const PinnedClass& cls) noexcept {
    return {Watched::Kind::Class, &cls, nullptr, nullptr};
}
}  // namespace watch

// Whether every entry holds; `seen` keeps one stamp per entry (0: none).
bool watch_holds(std::span<const Watched> items, std::uint64_t* seen) noexcept;

// The names one native path depends on, declared at namespace scope of a module file.
template <std::size_t N>
class Watch {
public:
    template <class... W>
    constexpr explicit Watch(W... items) noexcept : items_{items...} {}
    // Still the originals?  A failed lookup counts as no, with its exception cleared, so that the
    // Python-level path meets (and reports) it the way Python would.
    bool holds() const noexcept { return watch_holds(items_, seen_); }

private:
    Watched items_[N];
    mutable std::uint64_t seen_[N] = {};
};
template <class... W>
Watch(W...) -> Watch<sizeof...(W)>;

// The same questions for objects met at call time rather than pinned at load (never cached):
// `dict[key]` is `value` (a failed lookup counts as no, its exception cleared) ...
bool dict_holds(PyObject* dict, PyObject* key, PyObject* value) noexcept;
// ... `dict` has no entry `key` ...
bool dict_lacks(PyObject* dict, PyObject* key) noexcept;
// ... and `cls.name`, found along the MRO of a class, is `original`.
bool class_finds(PyTypeObject* cls, PyObject* name, PyObject* original) noexcept;
// What `cls.name` finds along the MRO before any descriptor is applied; null (no exception)
// when no class of the MRO has it.
Ref class_lookup(PyTypeObject* cls, PyObject* name) noexcept;

}  // namespace qen

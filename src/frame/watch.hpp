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
// looked up again.  Dict stamps come from the package's dict watcher (stamps.cpp), class stamps
// from the interpreter's type versions (compat.hpp).
//
// What a watch honours, and what it does not:
// - a module's own globals, and the attributes it reads off the modules it imported, are
//   compared with the objects found there at load, and so is the class of each such module
//   object (a module whose class is changed is read through its class, as Python reads it);
// - a class a native path stands for (watch::klass) counts as untouched while it, the classes
//   of its MRO and its metaclass (with the metaclass's MRO) hold what they held at load, and it
//   is still an instance of that metaclass;
// - a collaborator that is still the original object is taken to behave as it did at load: the
//   names it reads inside itself (json.dumps's json.JSONEncoder, base64's binascii, a name in a
//   Python module's own globals) and `builtins` are not watched.  This is the stance of
//   CPython's own accelerator modules: `_json` does not look at `json.decoder` either.
//
// Included by frame.hpp, after the handles it builds on.
#pragma once

#include <cstdint>
#include <span>

namespace qen {

// ----- dict stamps (stamps.cpp) ----------------------------------------------------------------
namespace stamps {
// A tracked dict: `stamp` is a number that changes whenever the dict is changed (a key added,
// replaced or removed, the dict cleared or deallocated), for caching a conclusion drawn from its
// contents.  A stamp is never handed out twice, so an unchanged stamp means an unchanged dict.
struct Tracked {
    PyObject* dict;       // borrowed; null once the dict has gone away or is no longer tracked
    std::uint64_t stamp;
    std::uint64_t since;  // the stamp it was given when this tracking began
    int users;            // track() calls not yet given up
};
// Tracks the dict `d` from now on (where it is tracked already, one more user).  Null when `d`
// cannot be stamped (no dict watcher could be had, or too many dicts are tracked): conclusions
// about it are then drawn afresh each time.  The record stays where it is for the life of the
// process.
const Tracked* track(PyObject* d) noexcept;
// Gives up one track() of the tracking that began at `since`; after the last one the dict is no
// longer watched.  Nothing happens when that tracking has ended already.
void untrack(const Tracked* tracked, std::uint64_t since) noexcept;
// The stamp of `d` now; 0 when it is not tracked.
std::uint64_t of(PyObject* d) noexcept;
// How many dicts are tracked now, and whether the package has a dict watcher (for tests).
int tracked() noexcept;
bool watching() noexcept;
// Counts a native path that declined because a name it stands for was not its original; the
// count is shared by the package's modules (tests read it to see that a native path is taken).
void declined() noexcept;
std::uint64_t declined_count() noexcept;
}  // namespace stamps

// A class pinned at load, with what it, its MRO and its metaclass held then.  It counts as
// untouched while it is still an instance of that metaclass and both stamps are the ones they
// had (assigning or deleting an attribute of a class or of one of its bases gives it a new
// one); after a change has been undone, the class counts as untouched again once it, its
// metaclass and the heap classes of both MROs hold exactly what they held at load.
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
    Pinned meta_;    // its metaclass at load
    Pinned mro_;     // the MRO tuple at load
    Pinned meta_mro_;
    Pinned copies_;  // ((class, copy of its dict), ...) for the heap classes of both MROs
    mutable unsigned int tag_ = 0;
    mutable unsigned int meta_tag_ = 0;  // 0 too for a static metaclass, which cannot change
    // How instances are made, initialised, read and written: a replaced special method that
    // is deleted again may leave the class a slot that no longer matches its dict.
    struct Slots {
        newfunc make = nullptr;
        initproc init = nullptr;
        getattrofunc get = nullptr;
        setattrofunc set = nullptr;
        reprfunc str = nullptr;
        ternaryfunc call = nullptr;  // the metaclass's
        bool operator==(const Slots&) const = default;
    };
    static Slots slots_of(PyTypeObject* t) noexcept;
    Slots slots_;
};

// A module pinned at load whose attributes a native path reads.  Some packages hand out a module
// subclass (which may compute missing attributes and keep them in its own dict); its attribute
// reads are plain dict reads while that class is untouched.  A module whose class is changed
// later (`module.__class__ = Sub`) is no longer read as a plain dict until the change is undone.
class PinnedModule {
public:
    bool take(PyObject* module) noexcept;
    PyObject* get() const noexcept { return module_.get(); }
    operator PyObject*() const noexcept { return module_.get(); }
    const Pinned& pinned() const noexcept { return module_; }
    // The module's namespace while reading an attribute is reading that dict; null otherwise.
    PyObject* plain_dict() const noexcept;
    // Where the stamp of that namespace is kept (null: none).
    const std::uint64_t* stamp() const noexcept { return stamp_; }

private:
    Pinned module_;
    PinnedClass type_;  // of a module subclass
    const std::uint64_t* stamp_ = nullptr;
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
// ... and `cls.name`, found along the MRO of a class, is `original`.
bool class_finds(PyTypeObject* cls, PyObject* name, PyObject* original) noexcept;
// What `cls.name` finds along the MRO before any descriptor is applied; null (no exception)
// when no class of the MRO has it.
Ref class_lookup(PyTypeObject* cls, PyObject* name) noexcept;

}  // namespace qen

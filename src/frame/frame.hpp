// The layer every crypto_layer extension module is built on.
//
// A module file declares its functions as tables (FunctionDef) next to plain C++ bodies, and
// populates its module object in an exec function through ModuleBuilder.  Everything a Python
// caller can observe at the boundary lives here once: argument binding and checks, result
// checks, the function type, module life cycle, call-time lookup of module globals, and the
// guarded-block error wrapping.
//
// Every entry point called by CPython is noexcept: no C++ exception ever crosses into the
// interpreter.  Nothing in the frame allocates through operator new.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

// Keeps error paths out of the hot code where the compiler understands it.
#if defined(__GNUC__) || defined(__clang__)
#define QEN_COLD [[gnu::cold]] [[gnu::noinline]]
#define QEN_NOINLINE [[gnu::noinline]]
#else
#define QEN_COLD
#define QEN_NOINLINE
#endif

namespace qen {

// Native work on more bytes than this (hashing, encryption) runs with the GIL released, as
// hashlib does: below it, releasing and taking the GIL back costs more than it lets others do.
inline constexpr std::size_t release_gil_above = 2048;

// ---------------------------------------------------------------------------------------------
// Ref: an owning handle for one strong reference.

class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null, e.g. the result of a failed call).
    explicit Ref(PyObject* owned) noexcept : p_(owned) {}
    static Ref borrow(PyObject* p) noexcept { return Ref(Py_XNewRef(p)); }

    Ref(const Ref& o) noexcept : p_(Py_XNewRef(o.p_)) {}
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(Ref o) noexcept {
        PyObject* old = p_;
        p_ = o.p_;
        o.p_ = old;
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset(PyObject* owned = nullptr) noexcept { *this = Ref(owned); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// A reference held by a library-level variable for the life of the process.  It is never
// released: static destructors run after the interpreter has gone.
class Pinned {
public:
    PyObject* get() const noexcept { return p_; }
    operator PyObject*() const noexcept { return p_; }
    void set(Ref value) noexcept { Py_XSETREF(p_, value.release()); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Constant str objects.  Declare them at namespace scope in a module file; the module's exec
// creates them before anything else runs, and they live for the whole process.

class ConstStr {
public:
    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }
    static bool create_all() noexcept;

    // Only the object constructed in place is registered for creation: a copy (or a moved-to
    // object) would never receive its str and stay null.
    ConstStr(const ConstStr&) = delete;
    ConstStr(ConstStr&&) = delete;
    ConstStr& operator=(const ConstStr&) = delete;
    ConstStr& operator=(ConstStr&&) = delete;

protected:
    ConstStr(const char* utf8, bool interned) noexcept;

private:
    const char* text_;
    PyObject* obj_ = nullptr;
    bool interned_;
    ConstStr* next_;
};

// An interned name: attribute, global and keyword names.
struct Name : ConstStr {
    explicit Name(const char* utf8) noexcept : ConstStr(utf8, true) {}
};

// A constant text: messages, prefixes and log lines.
struct Text : ConstStr {
    explicit Text(const char* utf8) noexcept : ConstStr(utf8, false) {}
};

// ---------------------------------------------------------------------------------------------
// Native paths: while the names they stand for hold their originals.

}  // namespace qen

#include "watch.hpp"

namespace qen {

// ---------------------------------------------------------------------------------------------
// Function declarations.

// How an argument is checked before the body runs.
enum class Kind : std::uint8_t {
    Any,    // no check
    Str,    // exactly str
    Bytes,  // exactly bytes
    Dict,   // exactly dict
    Int,    // exact int; other numbers go through int()
};

// How a result is checked on return.
enum class Result : std::uint8_t {
    Any,    // not tested (bool, dict, None, objects)
    Str,    // exactly str, or None
    Tuple,  // exactly tuple, or None
    Dict,   // exactly dict, or None
    Int,    // exact int; other numbers go through int()
};

struct Default {
    enum class Tag : std::uint8_t { Required, None, Int, Str, True, False };
    Tag tag = Tag::Required;
    long long i = 0;
    const char* s = nullptr;
};
inline constexpr Default required{};
inline constexpr Default default_none{Default::Tag::None};
constexpr Default default_int(long long v) { return {Default::Tag::Int, v, nullptr}; }
constexpr Default default_str(const char* v) { return {Default::Tag::Str, 0, v}; }

struct Param {
    const char* name;
    Kind kind = Kind::Any;
    const char* annotation = nullptr;  // the annotation text as written, or none
    bool optional = false;             // Optional[...]: None is accepted as well
    Default def = required;
};

// The body of a function: receives the bound, checked arguments (borrowed, one per parameter)
// and returns a new reference or nullptr with an exception set.
using Body = PyObject* (*)(PyObject* const* args) noexcept;

struct FunctionDef {
    const char* name;
    std::span<const Param> params;
    Body body;
    Result result = Result::Any;
    const char* return_annotation = nullptr;
    const char* doc = nullptr;
    const char* qualname = nullptr;  // defaults to name; "Class.method" for methods
    // The body tests its own result where its `return` stands (see Guard), so a failing test
    // is wrapped by the body's guard; the frame then does not test it again at exit.
    bool result_in_body = false;
};

inline constexpr std::size_t max_params = 16;

// ---------------------------------------------------------------------------------------------
// Module definition.

class ModuleBuilder;
using ExecBody = bool (*)(ModuleBuilder& m) noexcept;

struct ModuleInfo {
    const char* short_name;  // "digest_kernel"
    const char* doc;         // module docstring, or nullptr for none
    ExecBody exec;
    PyModuleDef def;
    PyModuleDef_Slot slots[4];
    PyObject* module = nullptr;  // the one module object this library has populated
};

PyObject* module_init(ModuleInfo& info) noexcept;

// Defines PyInit_<name>, the library's only exported symbol.
#define QEN_MODULE(NAME, DOC, EXEC)                                  \
    static ::qen::ModuleInfo qen_module_info_{#NAME, DOC, EXEC, {}, {}}; \
    PyMODINIT_FUNC PyInit_##NAME(void) { return ::qen::module_init(qen_module_info_); }

struct MethodDef {
    const FunctionDef* fn;
    bool is_classmethod = false;
};

// Populates the module object during exec.  Each call returns false with an exception set on
// failure; the module then fails to import.
class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject* module) noexcept;
    ~ModuleBuilder();
    ModuleBuilder(const ModuleBuilder&) = delete;
    ModuleBuilder& operator=(const ModuleBuilder&) = delete;

    PyObject* module() const noexcept { return module_; }
    const char* full_name() const noexcept;

    // `import <name>` (dotted names bind the top-level package as Python does).
    bool import(const char* name, Pinned* keep = nullptr) noexcept;
    // `from <from> import <name>`; a leading "." makes the import relative to this package.
    bool from_import(const char* from, const char* name, Pinned* keep = nullptr) noexcept;
    bool constant(const char* name, Ref value) noexcept;
    bool constant_int(const char* name, long long value) noexcept;
    bool constant_str(const char* name, const char* value) noexcept;
    // `logger = logging.getLogger(__name__)`; imports logging as well.
    bool logger() noexcept;
    // `class <name>(Exception): "<doc>"`
    bool exception(const char* name, const char* doc, Pinned* keep = nullptr) noexcept;
    bool function(const FunctionDef& fn, Pinned* keep = nullptr) noexcept;
    // An ordinary class (base object) whose methods are functions of our own type.
    bool klass(const char* name, const char* doc, std::span<const MethodDef> methods,
               Pinned* keep = nullptr) noexcept;

    // Hands over what the body bound (name -> object, the docstring included): a new dict.
    bool keep_bound(PyObject** out) noexcept;

private:
    bool set(const char* name, PyObject* value, Pinned* keep) noexcept;
    bool bind(PyObject* name, PyObject* value) noexcept;
    PyObject* module_;
    PyObject* dict_;
    PyObject* bound_ = nullptr;  // name -> object, each name the body bound
};

// ---------------------------------------------------------------------------------------------
// Calling into the module, the way a Python body would.

// The module's current binding of `name` (then builtins), as a Python global lookup does;
// NameError when neither has it.
Ref global(PyObject* name) noexcept;

// `name(args...)` for one of this module's own functions, called as a Python body calls a
// global: through whatever `name` is bound to now (module, then builtins).  While that is the
// function made at import, the call goes through its full binding - argument checks and int()
// conversions, the body, the result test - so arguments that came from a replaceable
// collaborator are checked as the call would check them.  Never the bare body.
Ref call_own(const ConstStr& name, PyObject* const* args, std::size_t n) noexcept;

// Whether `code` runs the same as the last function that `source` defines (compiled here, under
// `filename`): 1 yes, 0 no, -1 with an exception set.
int code_matches(PyObject* code, const char* source, const char* filename) noexcept;

// True when every key of the exact dict `dict` is an exact str.  Looking a str up in such a
// dict runs no Python code (no key's __eq__ is ever called), so `key in d` followed by `d[key]`
// may be done as one lookup.
bool str_keys_only(PyObject* dict) noexcept;

// `obj.name` as a method call looks it up (`obj.name(...)`): the instance's own attributes
// first, then the type.  When a function of the type is found, `fn` is that function, unbound,
// and `call` passes obj as its first argument; otherwise `fn` is the attribute's value.
// `is(original)` tells whether the lookup found `original` on the type, so a caller may take a
// native path instead of calling it.
class Method {
public:
    bool lookup(PyObject* obj, PyObject* name) noexcept;  // false with the lookup's error set
    bool is(PyObject* original) const noexcept { return unbound_ && fn_.get() == original; }
    // Calls with `args` (n of them) after obj when the function is unbound.  At most 15 args.
    Ref call(PyObject* obj, PyObject* const* args, std::size_t n) const noexcept;

private:
    Ref fn_;
    bool unbound_ = false;
};

enum class Level : std::uint8_t { Debug, Info, Warning, Error };

// `logger.debug(message)` (or info, warning, error) through the module's current `logger`.
// When that is a plain logging.Logger whose cached level check already says the record is
// dropped, and nothing involved has been replaced, the call is skipped: it would do nothing.
bool log(Level level, PyObject* message) noexcept;

// The result test of a function whose result is annotated as `kind`: takes over `value` and
// returns it (converted by int() for Result::Int), or nullptr with TypeError "Expected ..., got
// ..." set.
PyObject* check_result(Result kind, PyObject* value) noexcept;

// How a guarded block hands its failure on.
enum class Chain : std::uint8_t {
    From,     // raise E(prefix + str(e)) from e
    Context,  // raise E(prefix + str(e))  (e stays the implicit context)
};

// Called with an exception pending from a guarded computation.  If it derives from Exception it
// is replaced by error_class(prefix + str(e)), chained as `chain` says; anything else (e.g.
// KeyboardInterrupt) propagates untouched.  Always returns nullptr.
PyObject* wrap_error(PyObject* error_name, PyObject* prefix, Chain chain) noexcept;

// A guarded block: `try: ... return value  except Exception as e: raise Error(prefix + str(e))`.
// Declare one per guarded function next to its body:
//     const qen::Guard guard{n_SomeError, t_prefix, qen::Chain::Context};
// and end the guarded part with `return guard.finish(Result::Str, value)`; the function's
// FunctionDef sets `.result_in_body = true`.
struct Guard {
    const ConstStr& error_name;  // the module's error class, looked up at the moment of raising
    const ConstStr& prefix;      // ends in ": "
    Chain chain;

    // Wraps the exception pending from the guarded part (see wrap_error); returns nullptr.
    PyObject* fail() const noexcept { return wrap_error(error_name, prefix, chain); }
    // The block's `return value`: the result test of `kind` runs inside the guard, so its
    // TypeError is wrapped like any other failure.  Takes over `value`, which may be null with
    // the guarded part's exception pending.
    PyObject* finish(Result kind, PyObject* value) const noexcept {
        if (value) value = check_result(kind, value);
        return value ? value : fail();
    }
};

// raise <module error looked up by name>(message)
PyObject* raise_error(PyObject* error_name, PyObject* message) noexcept;

// `except <name>:` with an exception pending, the name being looked up now (module, then
// builtins).  Returns 1 and moves the exception into `caught` when it matches (subclasses
// included, or any class of a tuple); 0 with it still pending when it does not; -1 when the
// clause itself fails (NameError, or a target that is not an exception class), the new error
// carrying the original as its context.
int catch_global(PyObject* name, Ref& caught) noexcept;

// `except <target>:` for a target the caller has evaluated: `raised` is the exception being
// tested, taken with PyErr_GetRaisedException() before the target was evaluated, and `target` is
// null when that evaluation failed (its error pending).  Returns as catch_global does.
int catch_target(Ref raised, Ref target, Ref& caught) noexcept;

// `except <expression>:` with an exception pending, where evaluate() computes the target (a Ref),
// e.g. an attribute of a global as in `except subprocess.TimeoutExpired:`.  As in Python, the
// expression is evaluated only now, while the pending exception is the one being handled, so
// sys.exception() shows it and an error of the expression carries it as its context.
template <class Evaluate>
int catch_evaluated(Evaluate&& evaluate, Ref& caught) noexcept;

// Inside an except block: while the scope lives, `caught` is the exception being handled, so
// sys.exception() shows it and errors raised meanwhile take it as their context.
class Handling {
public:
    explicit Handling(PyObject* caught) noexcept : outer_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(caught);
    }
    ~Handling() {
        PyErr_SetHandledException(outer_);
        Py_XDECREF(outer_);
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* outer_;
};

template <class Evaluate>
int catch_evaluated(Evaluate&& evaluate, Ref& caught) noexcept {
    Ref raised(PyErr_GetRaisedException());
    Ref target;
    {
        Handling handling(raised.get());
        target = evaluate();
    }
    return catch_target(std::move(raised), std::move(target), caught);
}

// Python's `with manager as target:` block:
//     qen::With with;
//     Ref target = with.enter(manager);  // null: the statement failed before its body
//     ... the body, which may leave an exception pending ...
//     if (!with.exit()) return nullptr;  // otherwise execution goes on after the block
// __enter__ and __exit__ are looked up on the manager's type, as the statement does.
class With {
public:
    Ref enter(PyObject* manager) noexcept;
    // Leaves the block.  With no exception pending (the body ran to its end, or is returning)
    // this calls __exit__(None, None, None); with the body's exception pending it calls
    // __exit__(type, value, traceback) while handling it, and a true result suppresses it.
    // Returns true when execution goes on, false with an exception pending: the body's, or one
    // raised by __exit__ (carrying the body's as its context).
    bool exit() noexcept;

private:
    Ref exit_;
};
// `from <from> import <name>` run by a function body at call time, as the statement inside a
// Python function does: through builtins.__import__ when that has been replaced (otherwise
// straight through the import machinery), with the module's globals for the package of a
// relative import (`from` given without its leading dots, `level` counting them).  A missing
// module raises the import system's own error; a missing name ImportError "cannot import name
// %S", as at load time.
Ref import_from(PyObject* from, int level, PyObject* name) noexcept;

// `import <name>` run by a function body at call time, for a top-level module name: the
// module the statement binds, reached the same way.
Ref import_module(PyObject* name) noexcept;

// Python's `a, b, ... = value` for a fixed count; out receives new references.
bool unpack(PyObject* value, Py_ssize_t n, Ref* out) noexcept;

// ---------------------------------------------------------------------------------------------
// Salt values and digest cuts with Python's semantics: exact small ints take native paths, any
// other object goes through the C API, so results and errors are those of the Python
// expressions named.  Errors are raw (not wrapped); int results: 1 true, 0 false, -1 raised.

namespace salts {

// An exact int within +-2**40, small enough for native index arithmetic.
bool small_int(PyObject* v, long long* out) noexcept;
// The value of an exact int in 0..9, or -1 for any other object (a bool included).
int small_digit(PyObject* v) noexcept;
// `1 <= v <= 9`, compared in that order.
int in_digit_range(PyObject* v) noexcept;
// `if v == 0: v = 1`; false with an exception set when the comparison raised.
bool zero_to_one(Ref& v) noexcept;
// salts[key] on an exact dict (KeyError when absent), and salts.get(key, 1).
Ref item(PyObject* salts, PyObject* key) noexcept;
Ref item_or_one(PyObject* salts, PyObject* key) noexcept;
// `not digest or len(digest) < 64`.
int too_short(PyObject* digest) noexcept;
// len(obj) as an int object.
Ref length_of(PyObject* obj) noexcept;
// s[start:stop] + s[tail:] for an exact str, the bounds clamped as Python clamps them.
PyObject* join_cuts(PyObject* s, Py_ssize_t start, Py_ssize_t stop, Py_ssize_t tail) noexcept;
// seq[start:stop] as Python's slice subscript.
Ref slice(PyObject* seq, PyObject* start, PyObject* stop) noexcept;
// digest[head_salt - 1:end] + digest[-tail_salt:].  With `keep_inside`, a start not below
// len(digest) becomes 0 and the end is min(end, len(digest)); otherwise slicing alone decides.
Ref cut(PyObject* digest, PyObject* head_salt, long long end, PyObject* tail_salt,
        bool keep_inside) noexcept;
// a == b for secrets: exact str without an early exit (equal_ct), anything else as Python's ==.
PyObject* equal(PyObject* a, PyObject* b) noexcept;

// One required key of a salt map and the message raised when it is missing.
struct Key {
    const ConstStr& name;
    const ConstStr& missing;
};

// The salt checks of a generation:
//     for key in keys: if key not in salts: raise Error(missing)
//     values = [salts[key] for key in keys]
//     for v in values: if not 1 <= v <= 9: raise Error(range_message)
// `error_name` names the module's error class.  `out` receives the values in key order.
bool checked(PyObject* salts, std::span<const Key> keys, Ref* out, const ConstStr& error_name,
             const ConstStr& range_message) noexcept;

// The inputs of a generation's degraded variant:
//     if "_FAIL" not in cpu_serial and "_FAIL" not in disk_id: (return 0: the checked generation)
//     cpu = cpu_serial or "CPU_FALLBACK"; disk = disk_id or "DISK_FALLBACK"
//     values = [salts.get(key, 1) for key in keys]
// Returns 1 with cpu, disk (borrowed) and out filled, 0 when the identifiers are not degraded,
// -1 on error.
int degraded(PyObject* cpu_serial, PyObject* disk_id, PyObject* salts,
             std::span<PyObject* const> keys, PyObject** cpu, PyObject** disk, Ref* out) noexcept;

// Verification by regenerating: `return given == generated` (or `generated[0]` with
// `first_item`), where `generated` is what the generation returned (null with its exception
// pending).  An ordinary failure (an Exception) means "not verified" and answers False;
// interrupts and exits propagate.
PyObject* verify(PyObject* given, Ref generated, bool first_item = false) noexcept;

// Verification's answer when computing it failed with an exception pending: False for an
// ordinary failure, nullptr (the exception still pending) for interrupts and exits.
PyObject* false_unless_interrupted() noexcept;

}  // namespace salts

// ---------------------------------------------------------------------------------------------
// Comparing secrets.

// Equality of two byte strings without an early exit at the first difference: for equal
// lengths every byte is read, so the time taken tells nothing about where they differ.  The
// lengths themselves are not hidden.  For digests, passwords and credentials.
bool equal_ct(const void* a, std::size_t na, const void* b, std::size_t nb) noexcept;
// The same for two str objects (subclasses included): equal when they hold the same code
// points, as `a == b` would answer for exact str.  For equal lengths every code point of both
// is read, whatever the storage kinds of the two.
bool equal_ct(PyObject* a, PyObject* b) noexcept;
// A str compared with ASCII text held in a buffer (e.g. a digest not yet turned into a str);
// for equal lengths every code point is read.
bool equal_ct(PyObject* text, const char* ascii, std::size_t n) noexcept;

// ---------------------------------------------------------------------------------------------
// Integers and their decimal text.

// An int object the module bodies use as a constant (the `1` of `salts.get(key, 1)`, the bounds
// of `1 <= v <= 9`, ...).  The frame's ones are made before any module's exec runs and live
// for the whole process.
class IntConstant {
public:
    constexpr explicit IntConstant(long value) noexcept : value_(value) {}
    IntConstant(const IntConstant&) = delete;
    IntConstant& operator=(const IntConstant&) = delete;
    PyObject* get() const noexcept { return obj_; }
    operator PyObject*() const noexcept { return obj_; }
    static bool create_all() noexcept;

private:
    long value_;
    mutable PyObject* obj_ = nullptr;
};

// The ints 0 to 9.
extern const IntConstant k_zero, k_one, k_two, k_three, k_four, k_five, k_six, k_seven, k_eight,
    k_nine;

// The value of an exact int when it fits in a long long.
bool as_small(PyObject* exact_int, long long* out) noexcept;

// The decimal text of an int, as str() writes it.  Exact ints from -(2**63) to 2**64 - 1 are
// formatted into a local buffer without creating an object; anything else goes through str()
// so its digit limit and errors hold.
class Decimal {
public:
    bool init(PyObject* value) noexcept;
    const char* data() const noexcept { return data_; }
    Py_ssize_t size() const noexcept { return size_; }
    char back(Py_ssize_t i) const noexcept { return data_[size_ - i]; }  // 1-based from the end

private:
    char buf_[24];
    const char* data_ = nullptr;
    Py_ssize_t size_ = 0;
    Ref big_;
};

// int(text) for ASCII text, exactly as the builtin parses a str (errors included).
Ref int_from_ascii(const char* s, Py_ssize_t n) noexcept;
// int(text) for a str.
Ref int_from_str(PyObject* text) noexcept;

// The application's `safe_int`, reached through the module attribute at call time.  While the
// attribute is still the function bound at import, the text is converted natively (it behaves
// as int(text)); otherwise the current object is called with a new str.
class SafeInt {
public:
    bool bind(ModuleBuilder& m) noexcept;  // from .utils import safe_int
    Ref operator()(const char* ascii, Py_ssize_t n) const noexcept;
    Ref operator()(PyObject* text) const noexcept;

private:
    static Name n_safe_int;
    Pinned original_;
    Watch<1> untouched_{watch::global(n_safe_int, original_)};
};

// The weight text `weight_str = str(weight)` of a weight parameter, read digit by digit as
// `safe_int(weight_str[i])` through the SafeInt given.  An exact int is written natively (no str
// object unless an index needs one); anything else goes through str(), and a result that is not
// an exact str (a str subclass) is measured and indexed through the C API, so its own __len__
// and __getitem__ answer.
class WeightText {
public:
    explicit WeightText(const SafeInt& safe_int) noexcept : safe_int_(safe_int) {}
    WeightText(const WeightText&) = delete;
    WeightText& operator=(const WeightText&) = delete;

    // weight_str = str(weight); len(weight_str) is size() afterwards.  False with an exception
    // set when str() or len() raised.
    bool init(PyObject* weight) noexcept;
    Py_ssize_t size() const noexcept { return size_; }

    // safe_int(weight_str[index]) for 0 <= index < size().
    Ref digit_at(Py_ssize_t index) noexcept;
    // `safe_int(weight_str[position - 1]) if len(weight_str) >= position else 1`, for a position
    // of any kind (compared, decremented and used as an index with Python's operators).
    Ref digit_at_position(PyObject* position) noexcept;

private:
    PyObject* text() noexcept;  // weight_str as an object, made on first use

    const SafeInt& safe_int_;
    Decimal decimal_;
    Ref text_;
    const char* ascii_ = nullptr;  // the text in place, when it is an exact ASCII str
    Py_ssize_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// SHA-256 hex digests through libcrypto.

namespace sha256 {

inline constexpr std::size_t hex_len = 64;
// Texts up to this many code points are streamed; a longer one is built (or fails to build)
// as the equivalent Python code would build it, so a repeat count that no memory could hold
// ends in Python's MemoryError instead of hours of hashing.
inline constexpr std::size_t stream_limit = std::size_t{1} << 31;

// One piece of a text to digest: `text` (an exact str) repeated `count` times (none if <= 0).
struct Piece {
    PyObject* text;
    Py_ssize_t count = 1;
};

// Fetches the digest algorithm once; false with an exception set if libcrypto lacks it.
bool prepare() noexcept;
// The lower-case hex digest of the UTF-8 encoding ("surrogatepass": lone surrogates take their
// three-byte form) of text_0 * count_0 + text_1 * count_1 + ..., streamed without building the
// text.  Past release_gil_above bytes, every repetition counted, the GIL is released while
// hashing.  False with an exception set on failure.
bool hex_of_pieces(std::span<const Piece> pieces, char out[hex_len]) noexcept;
bool hex_of_bytes(const void* data, std::size_t size, char out[hex_len]) noexcept;
// A new str of the 64 hex characters.
PyObject* hex_str(const char hex[hex_len]) noexcept;

}  // namespace sha256

// `from .digest_kernel import sha256_hash`, called at call time the way a Python body would:
// `sha256_hash(text)`.  While the module's `sha256_hash` is still that function and
// digest_kernel's `hashlib` and its `sha256` are untouched, the digest is computed natively
// (from the pieces, without building the text); otherwise the text is built and whatever
// `sha256_hash` is now is called with it.
//
// A module that imports sha256_hash at call time instead (from the package, say) pins the
// function with `pin`, which binds no name, and passes what its import found as `fn`: the
// native path is taken while that is digest_kernel's own function.
class Sha256Hash {
public:
    bool bind(ModuleBuilder& m) noexcept;
    bool pin(ModuleBuilder& m) noexcept;
    // The module's `sha256_hash` (or `fn`) is digest_kernel's function over untouched hashlib.
    bool native() const noexcept;
    bool native(PyObject* fn) const noexcept;
    // The hex digest of a non-empty text computed natively into `out`, when native() (or
    // native(fn)) holds.  False, with no exception set, when the caller has to take the call:
    // not native, an empty text (whose sha256_hash is ""), or one too long to exist.
    bool native_hex(std::span<const sha256::Piece> pieces, char out[sha256::hex_len],
                    PyObject* fn = nullptr) const noexcept;
    // sha256_hash(first * n_first + second * n_second) for exact str texts and counts of any
    // kind: streamed when the counts are exact small ints, otherwise the text is built with
    // Python's operators (and their errors) and then digested.
    Ref repeated(PyObject* first, PyObject* n_first, PyObject* second,
                 PyObject* n_second) const noexcept;
    // sha256_hash(t0 * c0 + t1 * c1 + ...) for exact str pieces.
    Ref operator()(std::span<const sha256::Piece> pieces) const noexcept;
    Ref operator()(PyObject* text) const noexcept {
        const sha256::Piece one{text, 1};
        return (*this)(std::span<const sha256::Piece>(&one, 1));
    }
    // The same through `fn`, the object a call-time import found.  `text` may be any object
    // (it is handed to a replaced function as it is); exact str pieces may be digested natively.
    Ref call(PyObject* fn, std::span<const sha256::Piece> pieces) const noexcept;
    Ref call(PyObject* fn, PyObject* text) const noexcept;

private:
    bool pin_kernel(ModuleBuilder& m, bool take_function) noexcept;
    static int digest(std::span<const sha256::Piece> pieces, char out[sha256::hex_len]) noexcept;

    static Name n_sha256_hash, n_hashlib, n_sha256;
    Pinned function_;       // digest_kernel.sha256_hash
    PinnedModule kernel_;   // the digest_kernel module
    PinnedModule hashlib_;  // its hashlib at import
    Pinned constructor_;    // hashlib.sha256 at import
    // digest_kernel's function computes natively while its hashlib and hashlib.sha256 are
    // untouched; this module's `sha256_hash` has to be that function as well.
    Watch<2> kernel_native_{watch::attr(kernel_, n_hashlib, hashlib_.pinned()),
                            watch::attr(hashlib_, n_sha256, constructor_)};
    Watch<3> native_{watch::global(n_sha256_hash, function_),
                     watch::attr(kernel_, n_hashlib, hashlib_.pinned()),
                     watch::attr(hashlib_, n_sha256, constructor_)};
};

}  // namespace qen

// Python statements as module bodies need them: raising with chaining, except clauses, with
// blocks and unpacking assignments.
#include <utility>

#include "compat.hpp"
#include "internal.hpp"

namespace qen {
namespace {

// `raise error` where `error` is an instance, chained to the exception being handled the way
// the raise statement leaves it.
PyObject* raise_chained(PyObject* error, PyObject* handled, Chain chain) noexcept {
    // When `error` is not an exception instance, the TypeError that replaces it still gets
    // `handled` as context, as a raise inside an except block would leave it;
    // PyException_SetContext steals a reference, hence Py_NewRef.
    if (!PyExceptionInstance_Check(error)) {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
        PyObject* raised = PyErr_GetRaisedException();
        PyException_SetContext(raised, Py_NewRef(handled));
        PyErr_SetRaisedException(raised);
        return nullptr;
    }
    // Chain::From also sets __cause__, as `raise error from handled` does; __context__ is set in
    // both cases. Each setter steals a reference, and so does PyErr_SetRaisedException, while the
    // caller's Ref keeps its own.
    if (chain == Chain::From) PyException_SetCause(error, Py_NewRef(handled));
    PyException_SetContext(error, Py_NewRef(handled));
    PyErr_SetRaisedException(Py_NewRef(error));
    return nullptr;
}

}  // namespace

// Only Exception subclasses are wrapped; a BaseException such as KeyboardInterrupt stays pending
// and is passed on untouched by returning null.
PyObject* wrap_error(PyObject* error_name, PyObject* prefix, Chain chain) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    // The pending exception is taken out and owned here, so nothing is pending until a step below
    // fails.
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
    // The new message is prefix + str(handled): prefix "load: " and KeyError('x') give "load:
    // 'x'".
    Ref text(PyObject_Str(handled.get()));
    if (!text) return fail();
    Ref message(PyUnicode_Concat(prefix, text.get()));
    if (!message) return fail();
    Ref error(PyObject_CallOneArg(error_class.get(), message.get()));
    if (!error) return fail();
    return raise_chained(error.get(), handled.get(), chain);
}

// Raises error_name(message) without explicit chaining. Every path returns null, so callers can
// return its result directly or test it against nullptr.
PyObject* raise_error(PyObject* error_name, PyObject* message) noexcept {
    Ref error_class = global(error_name);
    if (!error_class) return nullptr;
    Ref error(PyObject_CallOneArg(error_class.get(), message));
    if (!error) return nullptr;
    // A class whose call returns a non-exception gets the TypeError a raise statement would give.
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
    // This check keeps an exception from becoming its own context when the pending one is
    // `handled` itself.
    if (raised != handled) PyException_SetContext(raised, Py_NewRef(handled));
    PyErr_SetRaisedException(raised);
}

// A valid target of an `except` clause: an exception class, or a tuple of them.
bool valid_except_target(PyObject* target) noexcept {
    // As in an except clause, a tuple counts only when every member is an exception class. A
    // nested tuple fails. An empty tuple passes and matches nothing.
    if (PyTuple_Check(target)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(target); ++i) {
            if (!PyExceptionClass_Check(PyTuple_GET_ITEM(target, i))) return false;
        }
        return true;
    }
    return PyExceptionClass_Check(target);
}

}  // namespace

// An exception must be pending. It is taken out before the lookup, so a NameError from global()
// gets it as context in catch_target.
int catch_global(PyObject* name, Ref& caught) noexcept {
    Ref raised(PyErr_GetRaisedException());
    Ref target = global(name);
    return catch_target(std::move(raised), std::move(target), caught);
}

// Returns 1 with `caught` owning the exception and nothing pending, 0 with it restored as pending,
// or -1 with a new error pending that has `raised` as context.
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
    // This matches a class or a tuple of classes, subclasses included.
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
    // The borrowed result becomes an owned reference at once, because the descriptor call below
    // may run Python code.
    PyTypeObject* type = Py_TYPE(self);
    Ref found = Ref::borrow(compat::type_lookup(type, name));
    if (!found) return Ref();
    descrgetfunc get = Py_TYPE(found.get())->tp_descr_get;
    // An object without __get__ is returned as stored. A function on the type is bound to `self`
    // through its __get__.
    if (!get) return found;
    return Ref(get(found.get(), self, reinterpret_cast<PyObject*>(type)));
}

}  // namespace

// Both methods are looked up before __enter__ runs, as the with statement does, and a missing one
// gets CPython's own message.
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
    // When __enter__ raises, the block never starts, so exit_ is dropped and only the error stays
    // pending.
    if (!target) exit_.reset();
    return target;
}

// exit_ is moved out, so this consumes what enter() found. Returns true when nothing is pending
// afterwards, and false with an error pending.
bool With::exit() noexcept {
    Ref exit = std::move(exit_);
    // With no error, __exit__(None, None, None) runs; its answer is ignored and only a failure
    // counts.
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
        // The answer's truth decides suppression; -1 when __exit__ or the answer's __bool__
        // raised.
        suppress = answer ? PyObject_IsTrue(answer.get()) : -1;
    }
    // A failure inside __exit__ replaces the block's exception, which becomes its context.
    if (suppress < 0) {
        add_context(raised.get());
        return false;
    }
    // A true answer swallows the exception; `raised` is released here and nothing stays pending.
    if (suppress) return true;
    PyErr_SetRaisedException(raised.release());
    return false;
}


// Fills out[0..n) as `a, b = value` does, or returns false with an error pending. An exact tuple
// of length n is read without iterating.
bool unpack(PyObject* value, Py_ssize_t n, Ref* out) noexcept {
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = Ref::borrow(PyTuple_GET_ITEM(value, i));
        return true;
    }
    Ref it(PyObject_GetIter(value));
    if (!it) {
        // Only an object with neither __iter__ nor the sequence protocol gets unpacking's own
        // message; a TypeError raised inside __iter__ stays as it is.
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
            // Null without an error means the iterator is exhausted: n=3 over [1, 2] gives
            // "expected 3, got 2".
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                             n, i);
            }
            return false;
        }
    }
    // One more item is drawn to detect surplus: n=2 over (1, 2, 3) fails here after two reads.
    Ref extra(PyIter_Next(it.get()));
    if (extra) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
        return false;
    }
    // A null `extra` means exhaustion or an iterator error, and only the error is passed on.
    return !PyErr_Occurred();
}

}  // namespace qen

"""The checks the extension modules' function type makes around every call of a body.

Before the body runs, each argument is checked in parameter order: a parameter annotated str,
bytes or a dict type takes exactly that type, one annotated int takes an exact int and turns any
other number into one with int().  At the return, a str, tuple or dict result must be exactly
that type or None, and an int result goes through int().  The renderings wrap a function with
`bound` where a module calls one of its own functions through that binding with a value that a
replaceable collaborator handed back, so that the value meets the same checks there.
"""
import functools


def _is_number(value):
    # What the number protocol accepts: the candidates of int().
    kind = type(value)
    return isinstance(value, complex) or any(
        hasattr(kind, method) for method in ("__index__", "__int__", "__float__"))


def check_argument(name, kind, value):
    """`value` as the body receives it for a parameter of type `kind` (None: unchecked)."""
    if kind is None or type(value) is kind:
        return value
    if kind is int and _is_number(value):
        return int(value)
    expected = kind.__name__
    error = TypeError(f"Argument '{name}' has incorrect type "
                      f"(expected {expected}, got {type(value).__name__})")
    if isinstance(value, kind):
        error.add_note(f"Subclasses of built-in types are refused here: pass an exact {expected}, "
                       f"e.g. {expected}(value).")
    raise error


def check_result(value, kind):
    """The result test of a function whose result is of type `kind` (None: not tested)."""
    if kind is None or type(value) is kind:
        return value
    if kind is int:
        if _is_number(value):
            return int(value)
    elif value is None:
        return value
    raise TypeError(f"Expected {kind.__name__}, got {type(value).__name__}")


def bound(*kinds, result=None):
    """Decorator: the function called through the binding of parameters of types `kinds` (None
    for an unchecked one, such as self) and a result of type `result`.

    The wrapper is written out with the function's own parameters (names and defaults), so that
    it takes the same calls, and the renderings, which the benchmarks time as the baseline, pay
    one plain call for it and nothing more."""

    def wrap(fn):
        code = fn.__code__
        names = code.co_varnames[:code.co_argcount]
        scope = {"_fn": fn, "_result": result, "_check_argument": check_argument,
                 "_check_result": check_result}
        lines = [f"def {fn.__name__}({', '.join(names)}):"]
        for name, kind in zip(names, kinds):
            if kind is not None:
                scope[f"_{name}_kind"] = kind
                lines.append(f"    if type({name}) is not _{name}_kind: "
                             f"{name} = _check_argument({name!r}, _{name}_kind, {name})")
        lines.append(f"    _value = _fn({', '.join(names)})")
        lines.append("    return _value if _result is None or type(_value) is _result "
                     "else _check_result(_value, _result)")
        exec("\n".join(lines), scope)  # noqa: S102 - the text above, made from parameter names
        call = scope[fn.__name__]
        call.__defaults__ = fn.__defaults__
        return functools.wraps(fn)(call)

    return wrap

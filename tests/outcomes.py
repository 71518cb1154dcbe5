"""Helpers shared by the tests: what a call gives, in one comparable form, and the odd
comparison classes of the credential module tests."""


def described(error):
    """An exception as (type name, message); None for none."""
    return None if error is None else (type(error).__name__, str(error))


def outcome(fn, *args, **kwargs):
    """What fn(*args, **kwargs) gives: ("returned", type, value), or ("raised", type name, message,
    notes, cause, implicit context), the cause and the context each as described() writes them.
    Type names (not classes) are compared, since each rendering has its own error classes."""
    try:
        r = fn(*args, **kwargs)
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return ("raised", type(e).__name__, str(e), getattr(e, "__notes__", None),
                described(e.__cause__), described(e.__context__))
    return ("returned", type(r), r)


def returned(value):
    """The outcome of a call that returns `value`."""
    return ("returned", type(value), value)


def raised(name, message, notes=None, cause=None, context=None):
    """The outcome of a call that raises `name`(message), by default with no notes, no cause and
    no context."""
    return ("raised", name, message, notes, cause, context)


class Eq:
    def __init__(self, answer):
        self.answer = answer

    def __eq__(self, other):
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


class Unordered:
    def __ge__(self, other):
        raise ValueError("no order")

    __le__ = __ge__

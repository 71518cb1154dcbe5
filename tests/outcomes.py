"""Helpers shared by the differential tests of the credential modules."""


def outcome(fn, *args):
    """The result, or the error's type name, message, cause and implicit context."""
    try:
        r = fn(*args)
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        ctx = e.__context__
        return ("raised", type(e).__name__, str(e), e.__cause__,
                None if ctx is None else (type(ctx).__name__, str(ctx)))
    return ("returned", type(r), r)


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

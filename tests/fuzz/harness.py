"""Turns fuzz bytes into calls of every public function, constructor and method of the built
crypto_layer modules, and checks what comes out.

For each input one callable is chosen, and each parameter keeps its valid base value or gets a
value decoded from the bytes: texts with lone surrogates and astral characters, digit and hex
texts, bytes, ints of any size, floats (NaN and infinities included), bools, None, salt maps of
odd values, str and dict subclasses.  The call must end in one of these ways:
  - the frame's argument TypeError (or int()'s own error), exactly as the frame words it;
  - the outcome of the Python rendering in tests/reference, result or error type and message;
  - without a rendering: a result, or a documented error (TypeError, ValueError, OverflowError,
    MemoryError, the module's own Exception subclasses, and the few plain errors a module
    passes through).
Anything else (SystemError, an undocumented error, a mismatch, a crash) is a finding.

Clock, random sources and operating-system tools are replaced by fakes, so a run is
deterministic and starts no process.
"""

import logging
import math
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import surface  # noqa: E402


class Finding(AssertionError):
    pass


class Where:
    """The call, written out only when a finding is reported."""

    def __init__(self, entry, kwargs):
        self.entry, self.kwargs = entry, kwargs

    def __format__(self, spec):
        def show(v):
            if isinstance(v, int) and v.bit_length() > 10000:
                return f"<int of {v.bit_length()} bits>"
            return repr(v)[:200]

        return f"{self.entry.key}({', '.join(f'{k}={show(v)}' for k, v in self.kwargs.items())})"


class Input:
    """Reads decisions and values from the fuzz bytes; past the end every read gives zeros."""

    def __init__(self, data: bytes):
        self.data = data
        self.at = 0

    def byte(self) -> int:
        if self.at >= len(self.data):
            return 0
        self.at += 1
        return self.data[self.at - 1]

    def take(self, n: int) -> bytes:
        chunk = self.data[self.at : self.at + n]
        self.at += len(chunk)
        return chunk + bytes(n - len(chunk))

    def below(self, n: int) -> int:
        return (self.byte() << 8 | self.byte()) % n if n > 256 else self.byte() % n

    def pick(self, options):
        return options[self.below(len(options))]

    def char(self) -> str:
        sort = self.below(8)
        if sort < 3:
            return self.pick("0123456789_-+ abcdefABCDEF|.:")
        if sort == 3:
            return chr(0xD800 + self.below(0x800))  # lone surrogate
        if sort == 4:
            return chr(0x10000 + (self.byte() << 8 | self.byte()))  # astral
        if sort == 5:
            return self.pick("认知信息密钥é٣\x00\n\t\u3000")
        return chr(self.byte() << 8 | self.byte())

    def text(self, limit=40) -> str:
        return "".join(self.char() for _ in range(self.below(limit + 1)))

    def number(self) -> int:
        sort = self.below(5)
        if sort == 0:
            return self.below(40) - 20
        if sort == 1:
            return int.from_bytes(self.take(2), "little", signed=True)
        if sort == 2:
            # any size; values between 2**20 and 2**63 would only make texts of gigabytes
            v = int.from_bytes(self.take(1 + self.below(64)), "little", signed=True)
            return v if abs(v) < 2**20 else v | (1 << 64)
        if sort == 3:
            return (-1) ** self.below(2) * 10 ** (self.below(6000))
        return int("".join("0123456789"[self.below(10)] for _ in range(1 + self.below(24))))

    def real(self) -> float:
        sort = self.below(3)
        if sort == 0:
            return struct.unpack("<d", self.take(8))[0]
        return self.pick([0.0, -0.0, 0.5, 3.9, 1e300, math.inf, -math.inf, math.nan, 12.9])

    def odd(self):
        """A value of any of the awkward sorts, for dict values and untyped parameters."""
        makers = [
            lambda: self.below(12) - 1,
            lambda: None,
            lambda: True,
            self.real,
            self.number,
            lambda: self.text(4),
            lambda: surface.Str(self.text(4)),
            lambda: self.take(self.below(8)),
            lambda: [self.below(10)],
            lambda: {},
        ]
        return self.pick(makers)()

    def salts(self):
        d = {} if self.below(4) else dict(surface.SALTS)
        for _ in range(self.below(14)):
            key = f"salt{self.below(12)}" if self.below(6) else self.text(6)
            d[key] = self.odd() if self.below(3) == 0 else 1 + self.below(9)
        return d


def value_for(inp: Input, p: surface.Param, base):
    sort = inp.below(16)
    if sort < 6 and base is not _MISSING:
        return base
    if sort == 6:
        return None
    if sort == 7:
        return inp.pick([True, False])
    if sort == 8:
        return inp.real()
    if sort == 9:
        return inp.number()
    if sort == 10:
        return inp.take(inp.below(40))
    if sort == 11:
        return surface.Str(inp.text())
    if sort == 12:
        return surface.Dict(inp.salts())
    if sort == 13:
        return inp.odd()
    # of the parameter's own type
    if p.kind == "int":
        return inp.number()
    if p.kind == "dict":
        if p.name == "ext_fields" or p.name == "data":
            return {inp.text(6): inp.text(8) if inp.below(3) else inp.odd() for _ in range(inp.below(13))}
        return inp.salts()
    if p.kind == "bytes":
        return inp.take(inp.below(200))
    if p.kind == "str":
        if isinstance(base, str) and base and inp.below(2):
            at = inp.below(len(base) + 1)
            return base[:at] + inp.text(4) + base[at + inp.below(3) :]
        return inp.text()
    if p.name == "cognition_rule":
        return surface.Rule(**{f: inp.odd() if inp.below(3) == 0 else inp.text(8) for f in ("rule_type", "info_owner", "diff1", "diff2", "diff3")})
    return inp.odd()


_MISSING = object()


class Harness:
    def __init__(self):
        self._fakes = surface.deterministic()
        self._fakes.__enter__()  # kept for the life of the process
        self._loggers = []
        for name in surface.present_modules():
            logger = getattr(surface.load(name), "logger", None)
            if isinstance(logger, logging.Logger):
                self._loggers.append((logger, logger.propagate, logger.level, list(logger.handlers)))
                logger.propagate = False
                logger.handlers[:] = [logging.NullHandler()]
                logger.setLevel(logging.DEBUG)
        self.entries = surface.all_entries()
        self.bases = {e.key: e.base() for e in self.entries}
        self.calls = 0

    def close(self):
        """Takes the fakes out again (a fuzz process never needs to)."""
        self._fakes.__exit__(None, None, None)
        for logger, propagate, level, handlers in self._loggers:
            logger.propagate, logger.handlers[:] = propagate, handlers
            logger.setLevel(level)

    def __call__(self, data: bytes):
        inp = Input(data)
        entry = self.entries[inp.below(len(self.entries))]
        base = self.bases[entry.key]
        kwargs = {}
        for p in entry.params:
            v = value_for(inp, p, base.get(p.name, _MISSING))
            if v is not _MISSING:
                kwargs[p.name] = v
        self.check(entry, kwargs, positional=inp.below(2) == 1)
        self.calls += 1

    def check(self, entry, kwargs, positional=False):
        result, error = surface.call(entry, kwargs, positional)
        got = surface.describe(result, error)
        where = Where(entry, kwargs)
        if isinstance(error, SystemError):
            raise Finding(f"{where} raised SystemError: {error}") from error
        refused = surface.frame_outcome(entry, kwargs)
        if refused is not None:
            if got != refused:
                raise Finding(f"{where}: {got!r:.300}, the frame gives {refused!r}") from error
            return
        expected = surface.reference_outcome(entry, kwargs)
        if expected is not None:
            if got != expected:
                raise Finding(f"{where}: {got!r:.300}, Python gives {expected!r:.300}") from error
        elif error is not None and not surface.documented(entry, error):
            raise Finding(f"{where}: undocumented {type(error).__name__}: {error}") from error

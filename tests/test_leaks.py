"""Reference-leak checks over the whole public surface: every function, constructor and method is
called thousands of times on its success path and on each of its error paths (the frame's type
errors for every parameter, the documented input errors, and the guarded and wrapped errors
reached by breaking what the module calls).  After garbage collection the number of allocated
memory blocks must not have grown beyond a small fixed bound, and the arguments' reference
counts must be unchanged."""

import contextlib
import gc
import logging
import sys

import pytest

import surface

CALLS = 2000
BOUND = 40  # blocks; one leaked object a call would be CALLS


def leak_paths(entry):
    """(label, break set or None, kwargs) for every measured call path of the entry."""
    base = entry.base()
    yield "success", None, base
    for i, change in enumerate(entry.errors):
        yield f"error row {i}", None, dict(base, **change)
    for p in entry.params:
        for label, value in surface.BAD_VALUES.items():
            yield f"{p.name}={label}", None, dict(base, **{p.name: value})
    for i, breaks in enumerate(surface.BREAKS.get(entry.module, [])):
        yield f"broken {sorted(breaks)}", breaks, base


def growth(fn):
    """The smaller growth of allocated blocks over two measured windows (a cache filled once shows
    in one window only; a leak in both)."""
    for _ in range(200):
        fn()
    windows = []
    for _ in range(2):
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(CALLS):
            fn()
        gc.collect()
        windows.append(sys.getallocatedblocks() - before)
    return min(windows)


@contextlib.contextmanager
def quiet_loggers():
    """Records are still made and handled, but go to a handler that keeps nothing (pytest's
    capture handler would keep every one of them)."""
    changed = []
    for name in surface.present_modules():
        logger = getattr(surface.load(name), "logger", None)
        if isinstance(logger, logging.Logger):
            changed.append((logger, logger.propagate, logger.level, list(logger.handlers)))
            logger.propagate = False
            logger.setLevel(logging.DEBUG)
            logger.handlers[:] = [logging.NullHandler()]
    try:
        yield
    finally:
        for logger, propagate, level, handlers in changed:
            logger.propagate, logger.handlers[:] = propagate, handlers
            logger.setLevel(level)


ENTRIES = surface.all_entries()


@pytest.mark.parametrize("entry", ENTRIES, ids=[e.key for e in ENTRIES])
def test_no_call_path_leaks(entry):
    leaks = []
    with surface.deterministic(), quiet_loggers():
        for label, breaks, kwargs in list(leak_paths(entry)):
            with surface.patched({entry.module: breaks} if breaks else {}, references=False):
                fn = entry.target()

                def once():
                    try:
                        fn(**kwargs)
                    except Exception:  # noqa: BLE001 - error paths are measured too
                        pass

                # One call first: what the call keeps on purpose (an argument stored in the
                # instance it is a method of) is kept once, not once a call.
                once()
                gc.collect()  # garbage of earlier tests may still hold the same objects
                refcounts = [sys.getrefcount(v) for v in kwargs.values()]
                grown = growth(once)
                after = [sys.getrefcount(v) for v in kwargs.values()]
                kept = [a - b for a, b in zip(after, refcounts)]
                if grown >= BOUND or max(kept, default=0) > 0:
                    leaks.append((label, grown, kept))
    assert leaks == []

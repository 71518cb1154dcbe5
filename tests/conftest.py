import gc
import threading
import time
import tracemalloc

import pytest


@pytest.fixture
def no_leak():
    """Returns check(fn, *args): calls fn many times and fails if traced memory keeps growing.

    fn may raise; the exception is swallowed.  A leaked object per call (28 bytes or more) over
    the measured calls is far above the tolerance, while caches that settle during the warm-up
    or grow once are not counted.
    """

    def call(fn, args, times):
        for _ in range(times):
            try:
                fn(*args)
            except BaseException:  # noqa: BLE001 - error paths are measured too
                pass

    def growth(fn, args, times):
        gc.collect()
        before, _ = tracemalloc.get_traced_memory()
        call(fn, args, times)
        gc.collect()
        after, _ = tracemalloc.get_traced_memory()
        return after - before

    def check(fn, *args, times=20000):
        call(fn, args, 2000)
        tracemalloc.start()
        try:
            # A leak grows both windows alike; a one-off allocation (a cache or table resizing
            # once) shows in one of them only.
            grown = min(growth(fn, args, times), growth(fn, args, times))
        finally:
            tracemalloc.stop()
        assert grown < times * 2, f"{getattr(fn, '__name__', fn)} leaks about {grown / times:.1f} bytes a call"

    return check


@pytest.fixture
def ticks_during():
    """Returns run(fn, *args) -> (result, ticks): calls fn while another thread counts 5 ms sleeps,
    each of which needs the GIL to be counted.  A call that holds the GIL throughout lets at most
    a tick or two through; one that releases it lets the count grow with its length."""

    def run(fn, *args):
        ticks = 0
        stop = threading.Event()

        def tick():
            nonlocal ticks
            while not stop.is_set():
                time.sleep(0.005)
                ticks += 1

        thread = threading.Thread(target=tick)
        thread.start()
        try:
            while ticks < 2:  # the ticker is running
                time.sleep(0.001)
            before = ticks
            result = fn(*args)
            return result, ticks - before
        finally:
            stop.set()
            thread.join()

    return run

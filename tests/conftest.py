import gc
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

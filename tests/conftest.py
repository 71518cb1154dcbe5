import gc
import tracemalloc

import pytest


@pytest.fixture
def no_leak():
    """Returns check(fn, *args): calls fn many times and fails if traced memory keeps growing.

    fn may raise; the exception is swallowed.  A leaked object per call (28 bytes or more) over
    the measured calls is far above the tolerance, while caches that settle during the warm-up
    are not counted.
    """

    def call(fn, args, times):
        for _ in range(times):
            try:
                fn(*args)
            except BaseException:  # noqa: BLE001 - error paths are measured too
                pass

    def check(fn, *args, times=20000):
        call(fn, args, 2000)
        gc.collect()
        tracemalloc.start()
        try:
            before, _ = tracemalloc.get_traced_memory()
            call(fn, args, times)
            gc.collect()
            after, _ = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        growth = after - before
        assert growth < times * 2, f"{getattr(fn, '__name__', fn)} leaks about {growth / times:.1f} bytes a call"

    return check

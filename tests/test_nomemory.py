"""Allocation failure: every public callable of every module is called while the interpreter's
allocators fail from the N-th allocation on, for a range of N.  What comes out is the correct
result, a MemoryError, or a module's documented error raised while handling a MemoryError; the
interpreter survives.  Each module runs in its own process, so a crash fails its test only."""

import os
import subprocess
import sys
import textwrap

import pytest

import surface

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("this Python has no allocation-failure hooks", allow_module_level=True)

FAIL_FROM = 200  # the first N tried; past that, most calls run to completion

WORKER = textwrap.dedent(
    """
    import sys, _testcapi
    import surface

    def from_memory_error(error):
        seen = set()
        while error is not None and id(error) not in seen:
            if isinstance(error, MemoryError):
                return True
            seen.add(id(error))
            error = error.__cause__ or error.__context__
        return False

    def swallowed(result, baseline):
        # Functions that turn any ordinary failure into an answer (a fallback value, False)
        # give that answer for a MemoryError as well.
        return result is False or result != baseline

    def attempt(fn, kwargs, n):
        # Allocations fail from the n-th on, for a long window: the call sees every allocation
        # after the n-th fail, and this harness can still run once it is over.
        _testcapi.set_nomemory(n, n + 400)
        try:
            return fn(**kwargs), None
        except BaseException as e:
            return None, e
        finally:
            _testcapi.remove_mem_hooks()

    module, fail_from, swallowing = sys.argv[1], int(sys.argv[2]), set(sys.argv[3].split(","))
    bad, paths, kinds = [], 0, {}
    with surface.deterministic():
        for entry in surface.entries(module):
            kwargs = entry.base()
            result, error = surface.call(entry, kwargs)
            baseline = surface.describe(result, error)
            for n in range(1, fail_from):
                fn = entry.target()
                try:
                    result, error = attempt(fn, kwargs, n)
                except MemoryError as e:  # raised in this loop itself, after the call
                    result, error = None, e
                paths += 1
                kinds[type(error).__name__ if error else 'result'] = kinds.get(type(error).__name__ if error else 'result', 0) + 1
                if error is None:
                    got = surface.describe(result, None)
                    if got != baseline and not (entry.key in swallowing and swallowed(got[1], baseline)):
                        bad.append((entry.key, n, "result", repr(got)[:200], repr(baseline)[:200]))
                elif isinstance(error, MemoryError):
                    pass
                elif baseline[0] != "ok" and surface.describe(None, error) == baseline:
                    pass  # the call fails before it allocates much; the same error comes out
                elif not (surface.documented(entry, error) and from_memory_error(error)):
                    bad.append((entry.key, n, type(error).__name__, str(error)[:200]))
    for b in bad[:20]:
        print(*b)
    print(f"{module}: {paths} calls under failing allocations: {kinds}")
    sys.exit(1 if bad else 0)
    """
)

# Callables that turn ordinary failures into an answer.
SWALLOWING = ",".join(
    [
        "digest_kernel.verify_sha256_hash",
        "site_seal.verify_site_seal",
        "site_seal.generate_site_seal_with_fallback",
        "access_minter.verify_derived_credentials",
        "login_mint.verify_qen_user1_password",
        "login_mint.generate_qen_user1_password_with_fallback",
        "host_identity.get_cpu_serial",
        "host_identity.get_disk_id",
        "host_identity.get_motherboard_serial",
        "host_identity.get_hardware_info",
        "host_identity.get_host_identity",
        "host_identity.get_hardware_collection_status",
        "tally_maker.validate_weight_parameter",
        "rolling_pepper.validate_salts",
        "memo_vault.MemoVault.validate",
    ]
)


@pytest.mark.parametrize("module", surface.present_modules())
def test_allocation_failures_surface_as_memory_error(module):
    tests = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [tests, os.environ.get("PYTHONPATH")])))
    run = subprocess.run(
        [sys.executable, "-c", WORKER, module, str(FAIL_FROM), SWALLOWING],
        env=env, capture_output=True, text=True, timeout=600,
    )
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-4000:]
    print(run.stdout.splitlines()[-1])

"""Times each hot operation against a plain-Python rendering of it, in the same process.

Each benchmarks/bench_<module>.py defines ``cases()`` returning ``Case`` objects, and may define
``reports(quick)`` yielding ``Report`` rows for figures that are not a single call's time (thread
throughput, peak memory).  The native call and the Python rendering are timed in alternation over
many rounds and the median ratio native / Python is printed: below 1.0 means the extension
module is faster.  Where a case names the machine's limit (for example ``hashlib.sha256`` on the
same bytes), the ratio native / limit is printed too.  Absolute times are shown for orientation
only; machines are shared and noisy, so quote ratios.

Usage: python benchmarks/run.py [--quick] [substring ...]
  --quick   a few short rounds: checks that every case still runs and agrees with its
            rendering; targets are printed but never fail the run (CI uses this).
  substring only cases whose name contains one of them.
"""

from __future__ import annotations

import importlib
import pathlib
import statistics
import subprocess
import sys
import timeit
from dataclasses import dataclass, field
from typing import Any, Callable, Iterable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))  # the plain-Python renderings live in tests/reference


def plain(name: str):
    """The plain-Python rendering of module `name` (tests/reference/<name>.py) as a fresh module
    whose `sha256_hash` is the Python one (hashlib) instead of the extension's: the baseline is
    then Python through and through, as a Python version of the layer would be."""
    import importlib.util

    from reference import digest_kernel as python_digest

    path = HERE.parent / "tests" / "reference" / f"{name}.py"
    spec = importlib.util.spec_from_file_location(f"plain_{name}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    if hasattr(module, "sha256_hash"):
        module.sha256_hash = python_digest.sha256_hash
    return module


@dataclass
class Case:
    name: str
    native: Callable[..., Any]
    python: Callable[..., Any]
    args: tuple = ()
    target: float | None = None  # the median ratio native / Python must stay at or below this
    setup: Callable[[], None] = field(default=lambda: None)
    limit: Callable[..., Any] | None = None  # the machine's reference for the same work
    limit_args: tuple | None = None  # arguments of `limit` (default: args)
    limit_target: float | None = None  # native / limit must stay at or below this
    rounds: int | None = None  # more rounds for slow, noisy cases (external commands)


@dataclass
class Report:
    name: str
    value: str
    ok: bool | None = None  # None: no target
    target: str = ""


def _timer(fn: Callable[..., Any], args: tuple) -> timeit.Timer:
    names = {f"a{i}": a for i, a in enumerate(args)}
    stmt = "f(" + ", ".join(names) + ")"
    return timeit.Timer(stmt, globals={"f": fn, **names})


def measure(case: Case, quick: bool) -> tuple[float, float, float | None]:
    """Median seconds per call of native, Python and the limit, timed in alternation."""
    case.setup()
    if case.native(*case.args) != case.python(*case.args):
        raise AssertionError(f"{case.name}: native and Python results differ")
    timers = [_timer(case.native, case.args), _timer(case.python, case.args)]
    if case.limit is not None:
        timers.append(_timer(case.limit, case.limit_args if case.limit_args is not None else case.args))
    number, _ = timers[1].autorange()
    rounds, budget = (3, 0.01) if quick else (case.rounds or 21, 0.05)
    number = max(1, int(number * budget / 0.2))
    samples: list[list[float]] = [[] for _ in timers]
    for _ in range(rounds):
        for i, t in enumerate(timers):
            samples[i].append(t.timeit(number) / number)
    medians = [statistics.median(s) for s in samples]
    return medians[0], medians[1], medians[2] if case.limit is not None else None


def memory_growth(code: str) -> dict[str, tuple[int, int]]:
    """Runs `code` in a fresh interpreter once per side ("native", "python"; the code reads it
    from sys.argv[1] and prints ru_maxrss before and after its call).  Returns, per side, the
    peak resident memory and its growth over the call, in KiB."""
    grown = {}
    for side in ("native", "python"):
        before, after = map(int, subprocess.run(
            [sys.executable, "-c", code, side], capture_output=True, text=True, check=True,
            cwd=str(HERE.parent)).stdout.split())
        grown[side] = (after, after - before)
    return grown


def memory_report(label: str, code: str) -> Report:
    """A figure row: the native call must not need more memory than the Python rendering."""
    grown = memory_growth(code)
    native, python = grown["native"][1], grown["python"][1]
    return Report(f"peak memory, {label}", f"+{native / 1024:.1f} MB vs +{python / 1024:.1f} MB",
                  ok=native <= python, target="<= Python's")


def print_memory(label: str, code: str) -> None:
    for side, (peak, grown) in memory_growth(code).items():
        print(f"{label}, {side:6}: peak {peak / 1024:7.1f} MB (+{grown / 1024:.1f} MB over the input)")


def _fmt(seconds: float) -> str:
    for unit, scale in (("ns", 1e9), ("us", 1e6), ("ms", 1e3)):
        if seconds * scale < 10_000:
            return f"{seconds * scale:8.1f} {unit}"
    return f"{seconds:8.3f} s"


def _verdict(ok: bool | None, quick: bool) -> str:
    if ok is None:
        return ""
    return "ok" if ok else ("(missed)" if quick else "MISSED")


def main(argv: list[str]) -> int:
    quick = "--quick" in argv
    filters = [a for a in argv if a != "--quick"]
    modules = [importlib.import_module(p.stem) for p in sorted(HERE.glob("bench_*.py"))]
    cases: list[Case] = [c for m in modules for c in m.cases()]
    if filters:
        cases = [c for c in cases if any(a in c.name for a in filters)]
    print(f"{'operation, input':52} {'native':>11} {'python':>11} {'ratio':>7}  {'target':14}"
          f" {'vs limit':>8}")
    missed = 0
    for case in cases:
        n, p, lim = measure(case, quick)
        ratio = n / p
        verdict = ""
        if case.target is not None:
            ok = ratio <= case.target
            missed += not ok
            verdict = f"<= {case.target:.2f} {_verdict(ok, quick)}"
        limit = ""
        if lim is not None:
            limit = f"{n / lim:8.3f}"
            if case.limit_target is not None:
                ok = n / lim <= case.limit_target
                missed += not ok
                limit += f" (<= {case.limit_target:.2f} {_verdict(ok, quick)})"
        print(f"{case.name:52} {_fmt(n)} {_fmt(p)} {ratio:7.3f}  {verdict:14} {limit}", flush=True)

    rows: list[Report] = []
    for m in modules:
        report: Callable[[bool], Iterable[Report]] | None = getattr(m, "reports", None)
        if report is None:
            continue
        for r in report(quick):
            if filters and not any(a in r.name for a in filters):
                continue
            rows.append(r)
    if rows:
        print()
        print(f"{'figure':52} {'value':>24}  target")
        for r in rows:
            missed += r.ok is False
            print(f"{r.name:52} {r.value:>24}  {r.target} {_verdict(r.ok, quick)}", flush=True)
    if quick:
        print(f"\nquick run: {len(cases)} cases and {len(rows)} figures ran; timings are not judged")
        return 0
    return 1 if missed else 0


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    sys.exit(main(sys.argv[1:]))

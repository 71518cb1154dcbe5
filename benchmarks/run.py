"""Times each hot operation against a plain-Python rendering of it, in the same process.

Each benchmarks/bench_<module>.py defines ``cases()`` returning ``Case`` objects.  The native
call and the Python rendering are timed in alternation (several rounds, best round kept) and the
ratio native / Python is printed: below 1.0 means the extension module is faster.  Absolute
times are shown for orientation only; machines are shared and noisy, so quote ratios.

Usage: python benchmarks/run.py [substring ...]   (only cases whose name contains a substring)
"""

from __future__ import annotations

import importlib
import pathlib
import sys
import timeit
from dataclasses import dataclass, field
from typing import Any, Callable

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))  # the plain-Python renderings live in tests/reference


@dataclass
class Case:
    name: str
    native: Callable[..., Any]
    python: Callable[..., Any]
    args: tuple = ()
    target: float | None = None  # the ratio the case must stay at or below
    setup: Callable[[], None] = field(default=lambda: None)


def _timer(fn: Callable[..., Any], args: tuple) -> timeit.Timer:
    names = {f"a{i}": a for i, a in enumerate(args)}
    stmt = "f(" + ", ".join(names) + ")"
    return timeit.Timer(stmt, globals={"f": fn, **names})


def _per_call(timer: timeit.Timer, number: int) -> float:
    return timer.timeit(number) / number


def measure(case: Case, rounds: int = 7, budget: float = 0.05) -> tuple[float, float]:
    case.setup()
    if case.native(*case.args) != case.python(*case.args):
        raise AssertionError(f"{case.name}: native and Python results differ")
    native, python = _timer(case.native, case.args), _timer(case.python, case.args)
    number, _ = python.autorange()
    number = max(1, int(number * budget / 0.2))
    best_n = best_p = float("inf")
    for _ in range(rounds):
        best_n = min(best_n, _per_call(native, number))
        best_p = min(best_p, _per_call(python, number))
    return best_n, best_p


def _fmt(seconds: float) -> str:
    for unit, scale in (("ns", 1e9), ("us", 1e6), ("ms", 1e3)):
        if seconds * scale < 10_000:
            return f"{seconds * scale:8.1f} {unit}"
    return f"{seconds:8.3f} s"


def main(argv: list[str]) -> int:
    cases: list[Case] = []
    for path in sorted(HERE.glob("bench_*.py")):
        module = importlib.import_module(path.stem)
        cases.extend(module.cases())
    if argv:
        cases = [c for c in cases if any(a in c.name for a in argv)]
    print(f"{'case':48} {'native':>11} {'python':>11} {'ratio':>7}  target")
    missed = 0
    for case in cases:
        n, p = measure(case)
        ratio = n / p
        verdict = ""
        if case.target is not None:
            ok = ratio <= case.target
            missed += not ok
            verdict = f"<= {case.target:.2f} {'ok' if ok else 'MISSED'}"
        print(f"{case.name:48} {_fmt(n)} {_fmt(p)} {ratio:7.3f}  {verdict}", flush=True)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.path.insert(0, str(HERE))
    sys.exit(main(sys.argv[1:]))

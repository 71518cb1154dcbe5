"""The complete information hash of one realistic record against the plain-Python rendering.

Run directly, it also prints the peak memory (ru_maxrss of a fresh process per case) of
generate_memo_scramble with a 10 MB diff_1, native against Python.
"""
import hashlib
import pathlib
import subprocess
import sys

if __name__ == "__main__":  # run directly: find the renderings and the harness as run.py does
    HERE = pathlib.Path(__file__).resolve().parent
    sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

from reference import memo_scramble as ref
from run import Case, Report

from qen.domain.crypto_layer import memo_scramble as native
from qen.domain.crypto_layer import rolling_pepper

WEIGHT = 1703123456789456
SALTS = rolling_pepper.extract_rolling_peppers("Qk7vR2mX9pLs4TnW", WEIGHT)
SEAL = hashlib.sha256(b"disk-id|cpu-serial").hexdigest()
EXT = {"region": "华东", "carrier": "mobile", "label": "work", "verified": "yes", "since": "2021-04"}
RECORD = ("phone_number", "agent_alpha", "13800138000", "primary", None, EXT, SEAL, WEIGHT, SALTS)


def cases():
    digest = native.generate_memo_scramble(*RECORD)
    return [
        Case("generate_memo_scramble, five extension fields", native.generate_memo_scramble,
             ref.generate_memo_scramble, RECORD, target=0.25),
        Case("extract_account_password", native.extract_account_password,
             ref.extract_account_password, (digest, SALTS)),
    ]


MEMORY_CASE = """
import resource, sys
sys.path.insert(0, "tests")
from reference import memo_scramble as ref
from qen.domain.crypto_layer import memo_scramble as native
big = "x" * (10 * 2**20)
salts = {f"salt{i}": 9 for i in range(1, 11)}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fn = native if sys.argv[1] == "native" else ref
fn.generate_memo_scramble("t", "o", big, None, None, None, "s" * 64, 9999999999999999, salts)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, after)
"""


def memory_figures():
    """Peak memory growth (KiB) over the 10 MB input of a fresh process per side."""
    grown = {}
    for side in ("native", "python"):
        before, after = map(int, subprocess.run(
            [sys.executable, "-c", MEMORY_CASE, side], capture_output=True, text=True, check=True,
            cwd=pathlib.Path(__file__).resolve().parent.parent,
        ).stdout.split())
        grown[side] = (after, after - before)
    return grown


def memory_report():
    for side, (peak, grown) in memory_figures().items():
        print(f"generate_memo_scramble, 10 MB diff_1, {side:6}: peak {peak / 1024:7.1f} MB "
              f"(+{grown / 1024:.1f} MB over the 10 MB input)")


def reports(quick):
    grown = memory_figures()
    native, python = grown["native"][1], grown["python"][1]
    yield Report("peak memory, generate_memo_scramble, 10 MB diff_1",
                 f"+{native / 1024:.1f} MB vs +{python / 1024:.1f} MB", ok=native <= python,
                 target="<= Python's")


if __name__ == "__main__":  # run directly: find the renderings and the harness as run.py does
    HERE = pathlib.Path(__file__).resolve().parent
    sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

from reference import memo_scramble as ref
from run import Case, Report

from qen.domain.crypto_layer import memo_scramble as native
from qen.domain.crypto_layer import rolling_pepper

WEIGHT = 1703123456789456
SALTS = rolling_pepper.extract_rolling_peppers("Qk7vR2mX9pLs4TnW", WEIGHT)
SEAL = hashlib.sha256(b"disk-id|cpu-serial").hexdigest()
EXT = {"region": "华东", "carrier": "mobile", "label": "work", "verified": "yes", "since": "2021-04"}
RECORD = ("phone_number", "agent_alpha", "13800138000", "primary", None, EXT, SEAL, WEIGHT, SALTS)


def cases():
    digest = native.generate_memo_scramble(*RECORD)
    return [
        Case("generate_memo_scramble, five extension fields", native.generate_memo_scramble,
             ref.generate_memo_scramble, RECORD, target=0.25),
        Case("extract_account_password", native.extract_account_password,
             ref.extract_account_password, (digest, SALTS)),
    ]


MEMORY_CASE = """
import resource, sys
sys.path.insert(0, "tests")
from reference import memo_scramble as ref
from qen.domain.crypto_layer import memo_scramble as native
big = "x" * (10 * 2**20)
salts = {f"salt{i}": 9 for i in range(1, 11)}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fn = native if sys.argv[1] == "native" else ref
fn.generate_memo_scramble("t", "o", big, None, None, None, "s" * 64, 9999999999999999, salts)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, after)
"""


def memory_report():
    for side in ("native", "python"):
        before, after = map(int, subprocess.run(
            [sys.executable, "-c", MEMORY_CASE, side], capture_output=True, text=True, check=True,
            cwd=pathlib.Path(__file__).resolve().parent.parent,
        ).stdout.split())
        print(f"generate_memo_scramble, 10 MB diff_1, {side:6}: peak {after / 1024:7.1f} MB "
              f"(+{(after - before) / 1024:.1f} MB over the 10 MB input)")


if __name__ == "__main__":
    memory_report()

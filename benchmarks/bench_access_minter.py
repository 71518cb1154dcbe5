"""Credentials of one realistic record against the plain-Python rendering.

Run directly, it also prints the peak memory (ru_maxrss of a fresh process per case) of
generate_derived_credentials with a 10 MB info_type, native against Python.
"""
import hashlib
import pathlib
import subprocess
import sys

if __name__ == "__main__":  # run directly: find the renderings and the harness as run.py does
    HERE = pathlib.Path(__file__).resolve().parent
    sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

from run import Case, Report, plain

from qen.domain.crypto_layer import access_minter as native

ref = plain("access_minter")  # the Python rendering, hashlib included
from qen.domain.crypto_layer import rolling_pepper

WEIGHT = 1703123456789456  # a 16-digit weight parameter, ninth digit 5
SALTS = rolling_pepper.extract_rolling_peppers("Qk7vR2mX9pLs4TnW", WEIGHT)
SEAL = hashlib.sha256(b"disk-id|cpu-serial").hexdigest()
RECORD = ("phone_number", "agent_alpha", SEAL, WEIGHT, SALTS)
QUERY = ("phone_number", "agent_alpha", "WD-WCC6Y7LRZ0A1", WEIGHT, SALTS)


def cases():
    pair = native.generate_derived_credentials(*RECORD)
    return [
        Case("generate_derived_credentials", native.generate_derived_credentials,
             ref.generate_derived_credentials, RECORD, target=0.25),
        Case("generate_query_credentials", native.generate_query_credentials,
             ref.generate_query_credentials, QUERY, target=0.25),
        Case("verify_derived_credentials", native.verify_derived_credentials,
             ref.verify_derived_credentials, (*pair, *RECORD)),
        Case("generate_migration_credentials", native.generate_migration_credentials,
             ref.generate_migration_credentials, ("migration-key-2024", SALTS)),
    ]


MEMORY_CASE = """
import resource, sys
sys.path.insert(0, "tests")
from reference import access_minter as ref
from qen.domain.crypto_layer import access_minter as native
big = "x" * (10 * 2**20)
salts = {"salt1": 9, "salt2": 9, "salt4": 9, "salt5": 9}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fn = native if sys.argv[1] == "native" else ref
fn.generate_derived_credentials(big, "agent", "s" * 64, 9999999999999999, salts)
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
        print(f"generate_derived_credentials, 10 MB info_type, {side:6}: peak {peak / 1024:7.1f} MB "
              f"(+{grown / 1024:.1f} MB over the 10 MB input)")


def reports(quick):
    grown = memory_figures()
    native, python = grown["native"][1], grown["python"][1]
    yield Report("peak memory, generate_derived_credentials, 10 MB info_type",
                 f"+{native / 1024:.1f} MB vs +{python / 1024:.1f} MB", ok=native <= python,
                 target="<= Python's")


if __name__ == "__main__":  # run directly: find the renderings and the harness as run.py does
    HERE = pathlib.Path(__file__).resolve().parent
    sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

from run import Case, Report, plain

from qen.domain.crypto_layer import access_minter as native

ref = plain("access_minter")  # the Python rendering, hashlib included
from qen.domain.crypto_layer import rolling_pepper

WEIGHT = 1703123456789456  # a 16-digit weight parameter, ninth digit 5
SALTS = rolling_pepper.extract_rolling_peppers("Qk7vR2mX9pLs4TnW", WEIGHT)
SEAL = hashlib.sha256(b"disk-id|cpu-serial").hexdigest()
RECORD = ("phone_number", "agent_alpha", SEAL, WEIGHT, SALTS)
QUERY = ("phone_number", "agent_alpha", "WD-WCC6Y7LRZ0A1", WEIGHT, SALTS)


def cases():
    pair = native.generate_derived_credentials(*RECORD)
    return [
        Case("generate_derived_credentials", native.generate_derived_credentials,
             ref.generate_derived_credentials, RECORD, target=0.25),
        Case("generate_query_credentials", native.generate_query_credentials,
             ref.generate_query_credentials, QUERY, target=0.25),
        Case("verify_derived_credentials", native.verify_derived_credentials,
             ref.verify_derived_credentials, (*pair, *RECORD)),
        Case("generate_migration_credentials", native.generate_migration_credentials,
             ref.generate_migration_credentials, ("migration-key-2024", SALTS)),
    ]


MEMORY_CASE = """
import resource, sys
sys.path.insert(0, "tests")
from reference import access_minter as ref
from qen.domain.crypto_layer import access_minter as native
big = "x" * (10 * 2**20)
salts = {"salt1": 9, "salt2": 9, "salt4": 9, "salt5": 9}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
fn = native if sys.argv[1] == "native" else ref
fn.generate_derived_credentials(big, "agent", "s" * 64, 9999999999999999, salts)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(before, after)
"""


def memory_report():
    for side in ("native", "python"):
        before, after = map(int, subprocess.run(
            [sys.executable, "-c", MEMORY_CASE, side], capture_output=True, text=True, check=True,
            cwd=pathlib.Path(__file__).resolve().parent.parent,
        ).stdout.split())
        print(f"generate_derived_credentials, 10 MB info_type, {side:6}: peak {after / 1024:7.1f} MB "
              f"(+{(after - before) / 1024:.1f} MB over the 10 MB input)")


if __name__ == "__main__":
    memory_report()

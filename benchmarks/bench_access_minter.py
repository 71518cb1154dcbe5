"""Credentials of one realistic record against the plain-Python rendering.

Run directly, it also prints the peak memory (ru_maxrss of a fresh process per case) of
generate_derived_credentials with a 10 MB info_type, native against Python.
"""
import hashlib
import pathlib
import sys

if __name__ == "__main__":  # run directly: find the renderings and the harness as run.py does
    HERE = pathlib.Path(__file__).resolve().parent
    sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

from run import Case, memory_report, plain, print_memory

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


LABEL = "generate_derived_credentials, 10 MB info_type"


def reports(quick):
    yield memory_report(LABEL, MEMORY_CASE)


if __name__ == "__main__":
    print_memory(LABEL, MEMORY_CASE)

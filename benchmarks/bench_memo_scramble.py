"""The complete information hash of one realistic record against the plain-Python rendering.

Run directly, it also prints the peak memory (ru_maxrss of a fresh process per case) of
generate_memo_scramble with a 10 MB diff_1, native against Python.
"""
import hashlib
import pathlib
import sys

if __name__ == "__main__":  # run directly: find the renderings and the harness as run.py does
    HERE = pathlib.Path(__file__).resolve().parent
    sys.path[:0] = [str(HERE), str(HERE.parent / "tests")]

from reference import memo_scramble as ref
from run import Case, memory_report, print_memory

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


LABEL = "generate_memo_scramble, 10 MB diff_1"


def reports(quick):
    yield memory_report(LABEL, MEMORY_CASE)


if __name__ == "__main__":
    print_memory(LABEL, MEMORY_CASE)

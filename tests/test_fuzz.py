"""Seeded random differential runs: every module function against its plain-Python rendering on
inputs drawn from a wide mix (digits, separators, signs, blanks, non-ASCII, lone surrogates,
astral characters; ints from negative to far beyond 64 bits).  Results must be equal, and
failures must have the same exception type and message."""

import random

import pytest
from outcomes import outcome
from reference import anchor_reader as ref_anchor
from reference import digest_kernel as ref_digest
from reference import rolling_pepper as ref_pepper
from reference import tally_maker as ref_tally

from qen.domain.crypto_layer import anchor_reader, digest_kernel, rolling_pepper, tally_maker

PIECES = ["0", "1", "7", "9", "123", "_", "__", "-", "+", " ", "a", "Z", "é", "认知", "\ud800", "\U0001f600", "٣", "\x00"]


def random_text(rng):
    return "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 14)))


def random_int(rng):
    kind = rng.randrange(6)
    if kind == 0:
        return rng.randrange(-20, 20)
    if kind == 1:
        return rng.randrange(10**15, 10**20)
    if kind == 2:
        return rng.randrange(2**63 - 5, 2**64 + 5)
    if kind == 3:
        return -rng.randrange(1, 10**25)
    return rng.randrange(1, 10 ** rng.randrange(1, 45))


def random_salts(rng):
    values = [0, 1, 5, 9, 10, -1, True, 5.0, "5", None, 2**70]
    return {f"salt{i}": rng.choice(values) for i in range(1, 11) if rng.random() > 0.05}


CASES = [
    ("parse_root_key", lambda r: (random_root_key(r),), anchor_reader.parse_root_key, ref_anchor.parse_root_key),
    ("get_weight_param", lambda r: (random_text(r),), anchor_reader.get_weight_param, ref_anchor.get_weight_param),
    ("parse_weight_parameter", lambda r: (random_int(r),), tally_maker.parse_weight_parameter, ref_tally.parse_weight_parameter),
    ("get_weight_digit", lambda r: (random_int(r), r.randrange(-2, 24)), tally_maker.get_weight_digit, ref_tally.get_weight_digit),
    ("get_weight_digit_from_end", lambda r: (random_int(r), r.randrange(-2, 24)), tally_maker.get_weight_digit_from_end, ref_tally.get_weight_digit_from_end),
    ("validate_weight_parameter", lambda r: (random_int(r),), tally_maker.validate_weight_parameter, ref_tally.validate_weight_parameter),
    ("extract_rolling_peppers", lambda r: (random_text(r) * r.randrange(1, 3), random_int(r)), rolling_pepper.extract_rolling_peppers, ref_pepper.extract_rolling_peppers),
    ("extract_single_salt", lambda r: (random_text(r) * 2, random_int(r), r.randrange(-1, 8)), rolling_pepper.extract_single_salt, ref_pepper.extract_single_salt),
    ("validate_salts", lambda r: (random_salts(r),), rolling_pepper.validate_salts, ref_pepper.validate_salts),
    ("sha256_hash", lambda r: (random_text(r) * r.randrange(1, 400),), digest_kernel.sha256_hash, ref_digest.sha256_hash),
]


def rng_digits(r):
    return "".join(r.choice("0123456789") for _ in range(r.randrange(0, 22)))


def random_root_key(r):
    """Mostly well-formed root keys, some with one stray piece in the weight part."""
    key = random_text(r).replace("_", "")
    weight = rng_digits(r)
    if r.random() < 0.3:
        at = r.randrange(len(weight) + 1)
        weight = weight[:at] + r.choice(PIECES) + weight[at:]
    return r.choice([key + "_" + weight, key, random_text(r), "_" + weight])


@pytest.mark.parametrize("name, make_args, native, python", CASES, ids=[c[0] for c in CASES])
def test_native_matches_python_on_random_inputs(name, make_args, native, python):
    rng = random.Random(name)
    for _ in range(3000):
        args = make_args(rng)
        assert outcome(native, *args) == outcome(python, *args), (name, args)


def test_fuzz_harness_on_seeded_inputs():
    """The atheris harness of tests/fuzz on seeded random bytes: every decoded call ends as the
    frame, the Python rendering or the documented errors say (it raises a Finding otherwise)."""
    import os
    import sys

    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "fuzz"))
    try:
        import harness
    finally:
        sys.path.pop(0)
    run = harness.Harness()
    try:
        rng = random.Random(12)
        for _ in range(5000):
            run(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 160))))
    finally:
        run.close()
    assert run.calls == 5000

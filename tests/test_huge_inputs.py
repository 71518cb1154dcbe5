"""100 MB texts through the hash and the derivations built on it: the results are those of
hashlib and of the plain-Python renderings."""

import base64
import gc
import hashlib

import pytest

import surface
from reference import access_minter as ref_access_minter
from reference import lane_cipher as ref_lane_cipher
from reference import login_mint as ref_login_mint
from reference import memo_scramble as ref_memo_scramble
from reference import site_seal as ref_site_seal

MB = 1 << 20
# Small repeat counts keep the renderings' concatenations (and the test's memory) near 2-3 copies.
SALTS = {f"salt{i}": v for i, v in enumerate((2, 1, 1, 2, 1, 1, 1, 1, 1, 1), start=1)}
WEIGHT = 1234567813456789  # ninth digit 1


def module(name):
    mod = surface.load(name)
    if mod is None:
        pytest.skip(f"{name} is not built")
    return mod


@pytest.fixture(autouse=True)
def _release():
    yield
    gc.collect()


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(lambda: "q" * (100 * MB), id="ascii"),
        pytest.param(lambda: "认知信息" * (9 * MB), id="cjk-108MB-utf8"),
        pytest.param(lambda: ("x" * (25 * MB)) + "\ud800" + ("é" * (37 * MB)), id="surrogate"),
    ],
)
def test_sha256_hash_of_100mb(text):
    dk = module("digest_kernel")
    data = text()
    digest = dk.sha256_hash(data)
    assert digest == hashlib.sha256(data.encode("utf-8", "surrogatepass")).hexdigest()
    assert dk.verify_sha256_hash(data, digest) is True


def _derived(mod):
    big = "t" * (100 * MB)
    return (big, "agent", "ab" * 32, WEIGHT, dict(SALTS)), {}


def _scramble(mod):
    big = "d" * (100 * MB)
    return ("phone", "alice"), dict(diff_1=big, diff_2="m", diff_3=None, ext_fields={"f": "v"},
                                    site_seal="ab" * 32, weight_param=WEIGHT, salts=dict(SALTS))


def _seal(mod):
    return ("c" * (100 * MB), "disk", dict(SALTS)), {}


@pytest.mark.parametrize(
    "name, function, reference, arguments",
    [
        ("access_minter", "generate_derived_credentials", ref_access_minter, _derived),
        ("memo_scramble", "generate_memo_scramble", ref_memo_scramble, _scramble),
        ("site_seal", "generate_site_seal", ref_site_seal, _seal),
        ("login_mint", "generate_qen_user1_password", ref_login_mint, _seal),
    ],
)
def test_derivations_of_100mb_texts(name, function, reference, arguments):
    mod = module(name)
    args, kwargs = arguments(mod)
    got = getattr(mod, function)(*args, **kwargs)
    assert got == getattr(reference, function)(*args, **kwargs)


def test_lane_cipher_round_trip_of_100mb():
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

    lc = module("lane_cipher")
    key = hashlib.sha256(b"huge").hexdigest()
    plaintext = "认知" * (50 * MB // 3) + "tail"  # 100 MB of UTF-8
    ciphertext = lc.encrypt_with_lane_cipher(plaintext, key)
    data = plaintext.encode()
    pad = 16 - len(data) % 16
    encryptor = Cipher(algorithms.AES(bytes.fromhex(key)), modes.CBC(ref_lane_cipher._IV)).encryptor()
    expected = hashlib.sha256(encryptor.update(data + bytes([pad]) * pad) + encryptor.finalize()).digest()
    del data
    assert hashlib.sha256(base64.b64decode(ciphertext)).digest() == expected
    assert lc.decrypt_with_lane_cipher(ciphertext, key) == plaintext

"""A short tour of the crypto layer: digests and their verification, then the root key material."""

import hashlib
import logging
import sys

from qen.domain.crypto_layer import sha256_hash
from qen.domain.crypto_layer.anchor_reader import get_personal_key, get_weight_param, parse_root_key
from qen.domain.crypto_layer.digest_kernel import HashingError, sha256_hash_bytes, verify_sha256_hash
from qen.domain.crypto_layer.rolling_pepper import (
    RollingPepperError,
    extract_rolling_peppers,
    extract_single_salt,
    validate_salts,
)
from qen.domain.crypto_layer.tally_maker import (
    generate_weight_parameter,
    get_weight_digit,
    get_weight_digit_from_end,
    parse_weight_parameter,
    validate_weight_parameter,
)


def show_digests() -> None:
    print("SHA-256 digests (sha256_hash)")
    for text in ["abc", "hello world", "认知信息加密模块", "电话号码: 13800138000", "lone surrogate \ud800", ""]:
        digest = sha256_hash(text)
        check = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest() if text else ""
        print(f"  {digest or '(empty text gives the empty text)':64}  {'ok' if digest == check else 'MISMATCH'}  {text!r}")
    print(f"  {sha256_hash_bytes(b'abc'):64}  ok  b'abc' (sha256_hash_bytes)")

    print("\nVerification (verify_sha256_hash)")
    digest = sha256_hash("认知信息加密模块")
    for label, expected in [
        ("the right digest", digest),
        ("the digest in upper case", digest.upper()),
        ("the digest with a blank", digest + " "),
        ("an empty expected digest", ""),
    ]:
        print(f"  {label:28} -> {verify_sha256_hash('认知信息加密模块', expected)}")

    print("\nErrors")
    try:
        sha256_hash(None)
    except TypeError as e:
        print(f"  sha256_hash(None) -> TypeError: {e}")
    print(f"  HashingError is an Exception: {issubclass(HashingError, Exception)} ({HashingError.__doc__})")


def show_root_key_material() -> None:
    print("\nWeight parameter (tally_maker)")
    weight = generate_weight_parameter()
    print(f"  generated now: {weight} ({len(str(weight))} digits, valid: {validate_weight_parameter(weight)})")
    sample = 1700000000000123
    print(f"  parse_weight_parameter({sample}) -> {parse_weight_parameter(sample)}")
    print(f"  digit 1 from the left: {get_weight_digit(sample, 1)}, digit 1 from the right: {get_weight_digit_from_end(sample, 1)}")

    print("\nRoot key (anchor_reader); DEBUG records are shown as they are logged")
    for root_key in [f"认知密钥abcd_{sample}", "abc123", "abc123_12x45", ""]:
        print(f"  parse_root_key({root_key!r}) -> {parse_root_key(root_key)}")
    print(f"  get_personal_key('abc123_12345') -> {get_personal_key('abc123_12345')!r}, get_weight_param('abc123') -> {get_weight_param('abc123')}")

    print("\nSalts (rolling_pepper)")
    personal_key, weight = parse_root_key(f"认知密钥abcd_{sample}")
    salts = extract_rolling_peppers(personal_key, weight)
    print(f"  {salts}")
    print(f"  valid: {validate_salts(salts)}; salt3 alone: {extract_single_salt(personal_key, weight, 3)}")
    try:
        extract_rolling_peppers("short", weight)
    except RollingPepperError as e:
        print(f"  a 5-character personal key -> RollingPepperError: {e}")


if __name__ == "__main__":
    logging.basicConfig(stream=sys.stdout, level=logging.DEBUG, format="    [%(levelname)s %(name)s] %(message)s")
    show_digests()
    show_root_key_material()

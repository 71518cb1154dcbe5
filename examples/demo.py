"""A short tour of the crypto layer: digests and their verification, then the root key material."""

import hashlib

from qen.domain.crypto_layer import sha256_hash
from qen.domain.crypto_layer.digest_kernel import HashingError, sha256_hash_bytes, verify_sha256_hash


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


if __name__ == "__main__":
    show_digests()

import hashlib

from reference.binding import check_result


class HashingError(Exception):
    """哈希计算异常"""


def sha256_hash(data: str) -> str:
    if not data:
        return ""
    try:
        digest = hashlib.sha256(data.encode("utf-8", errors="surrogatepass")).hexdigest()
        return check_result(digest, str)  # the result test of the `return`, inside the guard
    except Exception as e:
        raise HashingError(f"SHA-256哈希计算失败: {e}") from e


def sha256_hash_bytes(data: bytes) -> str:
    if not data:
        return ""
    try:
        return check_result(hashlib.sha256(data).hexdigest(), str)
    except Exception as e:
        raise HashingError(f"SHA-256哈希计算失败: {e}") from e


def verify_sha256_hash(data: str, expected_hash: str) -> bool:
    if not data or not expected_hash:
        return False
    try:
        return sha256_hash(data) == expected_hash
    except HashingError:
        return False

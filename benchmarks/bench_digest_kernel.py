import hashlib

from reference import digest_kernel as ref
from run import Case

from qen.domain.crypto_layer import digest_kernel as native


def plain(s):
    return hashlib.sha256(s.encode("utf-8", "surrogatepass")).hexdigest() if s else ""

SHORT = "hello world"  # 11 characters
MEGABYTE = "a" * (1 << 20)
CHINESE = "认知信息加密" * 4
CHINESE_MB = "认知信息加密" * (1 << 16)


def cases():
    digest = native.sha256_hash(SHORT)
    return [
        Case("sha256_hash, 11 chars", native.sha256_hash, plain, (SHORT,), target=0.5),
        Case("sha256_hash, 1 MB", native.sha256_hash, plain, (MEGABYTE,), target=1.0),
        Case("sha256_hash, 24 Chinese chars", native.sha256_hash, plain, (CHINESE,)),
        Case("sha256_hash, 393K Chinese chars (1.2 MB UTF-8)", native.sha256_hash, plain,
             (CHINESE_MB,)),
        Case("sha256_hash_bytes, 11 bytes", native.sha256_hash_bytes, ref.sha256_hash_bytes,
             (SHORT.encode(),)),
        Case("verify_sha256_hash, match", native.verify_sha256_hash, ref.verify_sha256_hash,
             (SHORT, digest)),
    ]

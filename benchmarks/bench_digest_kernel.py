import hashlib
import threading
import time

from reference import digest_kernel as ref
from run import Case, Report

from qen.domain.crypto_layer import digest_kernel as native


def plain(s):
    return hashlib.sha256(s.encode("utf-8", "surrogatepass")).hexdigest() if s else ""


def limit(b):
    return hashlib.sha256(b).hexdigest()


SHORT = "hello world"  # 11 characters
MEGABYTE = "a" * (1 << 20)
CHINESE = "认知信息加密" * 4
CHINESE_MB = "认知信息加密" * (1 << 16)
TEN_MB = "x" * (10 << 20)


def cases():
    digest = native.sha256_hash(SHORT)
    return [
        Case("sha256_hash, 11 chars", native.sha256_hash, plain, (SHORT,), target=0.45,
             limit=limit, limit_args=(SHORT.encode(),)),
        Case("sha256_hash, 1 MB", native.sha256_hash, plain, (MEGABYTE,), target=1.0,
             limit=limit, limit_args=(MEGABYTE.encode(),), limit_target=1.10),
        Case("sha256_hash, 24 Chinese chars", native.sha256_hash, plain, (CHINESE,)),
        Case("sha256_hash, 393K Chinese chars (1.2 MB UTF-8)", native.sha256_hash, plain,
             (CHINESE_MB,), limit=limit, limit_args=(CHINESE_MB.encode(),)),
        Case("sha256_hash_bytes, 11 bytes", native.sha256_hash_bytes, ref.sha256_hash_bytes,
             (SHORT.encode(),)),
        Case("verify_sha256_hash, match", native.verify_sha256_hash, ref.verify_sha256_hash,
             (SHORT, digest)),
    ]


def _throughput(threads: int, calls: int) -> float:
    """Digests of 10 MB texts per second with `threads` threads making `calls` calls each."""
    def work():
        for _ in range(calls):
            native.sha256_hash(TEN_MB)

    pool = [threading.Thread(target=work) for _ in range(threads)]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return threads * calls / (time.perf_counter() - start)


def reports(quick):
    calls = 1 if quick else 8
    best = max(_throughput(2, calls) / _throughput(1, calls) for _ in range(1 if quick else 3))
    yield Report("sha256_hash, 10 MB texts, two threads vs one", f"{best:.2f}x throughput",
                 ok=best >= 1.8, target=">= 1.80")

"""All modules called from several threads at once, with very frequent GIL switches: the
results must be those of a single-threaded run."""

import sys
import threading

from qen.domain.crypto_layer import anchor_reader, digest_kernel, rolling_pepper, tally_maker

CALLS = [
    (digest_kernel.sha256_hash, ("认知信息" * 2000,)),
    (digest_kernel.sha256_hash, ("abc",)),
    (digest_kernel.verify_sha256_hash, ("abc", digest_kernel.sha256_hash("abc"))),
    (anchor_reader.parse_root_key, ("密钥abcdefgh_17000000000001234",)),
    (anchor_reader.get_weight_param, ("abc_x1",)),
    (tally_maker.parse_weight_parameter, (1700000000000123,)),
    (tally_maker.get_weight_digit_from_end, (10**30 + 7, 1)),
    (rolling_pepper.extract_rolling_peppers, ("personal-key-é", 1700000000000123)),
    (rolling_pepper.extract_single_salt, ("personal-key", 10**40 + 123, 5)),
]


def test_concurrent_calls_give_single_threaded_results():
    expected = [fn(*args) for fn, args in CALLS]
    failures = []

    def work(offset):
        for round_ in range(300):
            i = (offset + round_) % len(CALLS)
            fn, args = CALLS[i]
            if fn(*args) != expected[i]:
                failures.append((fn.__name__, args))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []

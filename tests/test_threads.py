"""All modules called from several threads at once, with very frequent GIL switches: the
results must be those of a single-threaded run, and every thread must finish."""

import random
import sys
import threading

import pytest

import surface
from outcomes import outcome
from qen.domain.crypto_layer import anchor_reader, digest_kernel, rolling_pepper, tally_maker

THREADS = 8
ROUNDS = 3
JOIN_SECONDS = 120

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

ALPHABET = "abcxyz019_-|é认知信息密钥🔑 "


def _text(rng, low=1, high=40):
    return "".join(rng.choice(ALPHABET) for _ in range(rng.randint(low, high)))


def _hex(rng):
    return "%064x" % rng.getrandbits(256)


def _weight(rng):
    return rng.randint(10**15, 10**16 - 1)


def _salts(rng):
    return {f"salt{i}": rng.randint(1, 9) for i in range(1, 11)}


def _generators():
    """name -> function of a Random giving a call without arguments, for every built module."""
    m = {name: surface.load(name) for name in surface.MODULE_NAMES}
    g = {}

    def add(module, name, make):
        if m[module] is not None:
            g[f"{module}.{name}"] = make

    dk, ar, tm, rp = m["digest_kernel"], m["anchor_reader"], m["tally_maker"], m["rolling_pepper"]
    add("digest_kernel", "sha256_hash", lambda r: (lambda t=_text(r, 0, 3000): dk.sha256_hash(t)))
    add("digest_kernel", "verify_sha256_hash",
        lambda r: (lambda t=_text(r), h=_hex(r), same=r.random() < 0.5:
                   dk.verify_sha256_hash(t, dk.sha256_hash(t) if same else h)))
    add("anchor_reader", "parse_root_key",
        lambda r: (lambda k=f"{_text(r)}_{_weight(r)}": (ar.parse_root_key(k), ar.get_personal_key(k),
                                                         ar.get_weight_param(k))))
    add("tally_maker", "parse_weight_parameter", lambda r: (lambda w=_weight(r): tm.parse_weight_parameter(w)))
    add("tally_maker", "get_weight_digit",
        lambda r: (lambda w=r.getrandbits(r.randint(1, 200)), p=r.randint(0, 20):
                   (tm.get_weight_digit(w, p), tm.get_weight_digit_from_end(w, p))))
    add("tally_maker", "validate_weight_parameter",
        lambda r: (lambda w=r.choice([_weight(r), r.getrandbits(70)]): tm.validate_weight_parameter(w)))
    add("rolling_pepper", "extract_rolling_peppers",
        lambda r: (lambda k=_text(r, 8), w=_weight(r): rp.extract_rolling_peppers(k, w)))
    add("rolling_pepper", "extract_single_salt",
        lambda r: (lambda k=_text(r, 8), w=_weight(r), n=r.randint(1, 10): rp.extract_single_salt(k, w, n)))
    ss = m["site_seal"]
    add("site_seal", "generate_site_seal",
        lambda r: (lambda c=_text(r), d=_text(r), s=_salts(r), h=_hex(r):
                   (ss.generate_site_seal(c, d, s), ss.verify_site_seal(h, c, d, s))))
    am = m["access_minter"]
    add("access_minter", "generate_derived_credentials",
        lambda r: (lambda a=(_text(r), _text(r), _hex(r), _weight(r), _salts(r)):
                   (am.generate_derived_credentials(*a), am.generate_query_credentials(*a))))
    add("access_minter", "generate_migration_credentials",
        lambda r: (lambda k=_text(r), s=_salts(r): am.generate_migration_credentials(k, s)))
    add("access_minter", "aes_encrypt",
        lambda r: (lambda t=_text(r, 1, 300), k=_text(r):
                   (lambda c: (c, am.aes_decrypt(c, k)))(am.aes_encrypt(t, k))))
    lm = m["login_mint"]
    add("login_mint", "generate_qen_user1_password",
        lambda r: (lambda c=_text(r), d=_text(r), s=_salts(r):
                   (lambda p: (p, lm.verify_qen_user1_password(p, c, d, s)))(lm.generate_qen_user1_password(c, d, s))))
    ms = m["memo_scramble"]
    add("memo_scramble", "generate_memo_scramble",
        lambda r: (lambda a=(_text(r), _text(r), _text(r), _text(r, 0, 5), _text(r, 0, 5),
                             {f"f{i}": _text(r, 0, 8) for i in range(r.randint(0, 12))}, _hex(r), _weight(r), _salts(r)):
                   (lambda h: (h, ms.extract_account_password(h, a[-1])))(ms.generate_memo_scramble(*a))))
    lc = m["lane_cipher"]
    add("lane_cipher", "encrypt_with_lane_cipher",
        lambda r: (lambda t=_text(r, 0, 500), k=_hex(r):
                   (lambda c: (c, lc.decrypt_with_lane_cipher(c, k), lc.generate_info_hash_cipher(t)))(
                       lc.encrypt_with_lane_cipher(t, k))))
    lb = m["anchor_lockbox"]
    add("anchor_lockbox", "encrypt_weight_param",
        lambda r: (lambda p=_text(r), w=str(_weight(r)):
                   (lambda k2: (k2, lb._get_aes_key_3(k2), lb.expand_weight_param(w), lb.hash_migrate_key(p),
                                lb.decrypt_weight_param(lb.encrypt_weight_param(w, k2), k2)))(lb.get_aes_key_2(p, w))))
    mv = m["memo_vault"]
    if mv is not None:
        add("memo_vault", "to_json",
            lambda r: (lambda f=dict(info_type=_text(r), info_owner=_text(r), info_plaintext=_text(r),
                                     extract_account=_hex(r), extract_password=_hex(r).upper(),
                                     hardware_hash=_hex(r), key_version=r.randint(1, 9)):
                       (lambda j: (j, mv.MemoVault.from_json(j).to_dict()))(mv.MemoVault(**f).to_json())))
    hi = m["host_identity"]
    add("host_identity", "get_host_identity",
        lambda r: (lambda h=_hex(r): (hi.get_hardware_info(), hi.get_host_identity(), hi.check_hardware_change(h))))
    return g


def _run_threads(work):
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,), daemon=True) for k in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(JOIN_SECONDS)
    finally:
        sys.setswitchinterval(interval)
    assert not [t for t in threads if t.is_alive()], "a thread did not finish"


def test_concurrent_calls_give_single_threaded_results():
    expected = [fn(*args) for fn, args in CALLS]
    failures = []

    def work(offset):
        for round_ in range(300):
            i = (offset + round_) % len(CALLS)
            fn, args = CALLS[i]
            if fn(*args) != expected[i]:
                failures.append((fn.__name__, args))

    _run_threads(work)
    assert failures == []


def test_random_inputs_of_every_module_from_eight_threads():
    rng = random.Random(20240612)
    generators = _generators()
    names = sorted(generators)
    calls = [(name, generators[name](rng)) for name in names for _ in range(32)]
    with surface.patched({"host_identity": surface.FAKES["host_identity"]}, references=False):
        expected = [outcome(call) for _, call in calls]
        assert sum(e[0] == "returned" for e in expected) > len(calls) * 0.9
        failures, done = [], [0] * THREADS

        def work(k):
            order = list(range(len(calls))) * ROUNDS
            random.Random(k).shuffle(order)
            for i in order:
                got = outcome(calls[i][1])
                if got != expected[i]:
                    failures.append((calls[i][0], got, expected[i]))
                done[k] += 1

        _run_threads(work)
    assert failures == []
    assert done == [len(calls) * ROUNDS] * THREADS
    print(f"{THREADS} threads x {len(calls) * ROUNDS} calls over {len(names)} call groups")

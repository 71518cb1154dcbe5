import builtins
import fractions
import hashlib
import sys
import tracemalloc
import types

import pytest
from outcomes import outcome
from reference import access_minter as ref

from qen.domain.crypto_layer import access_minter as am
from qen.domain.crypto_layer import digest_kernel as dk
from qen.domain.crypto_layer import utils

W = 1234567890123456  # digit at 1-based position p is p % 10
SALTS = {f"salt{i}": v for i, v in enumerate([3, 5, 2, 4, 7, 6, 8, 9, 1, 2], start=1)}
SEAL = hashlib.sha256(b"seal").hexdigest()
LANE = "qen.domain.crypto_layer.lane_cipher"


def sha(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def digit(weight, position):
    s = str(weight)
    return int(s[position - 1]) if len(s) >= position else 1


def ids(value):
    if isinstance(value, int) and value.bit_length() > 10000:
        return f"int_of_{value.bit_length()}_bits"
    return None


# ----- worked examples ----------------------------------------------------------------------------


@pytest.mark.parametrize("info, agent, third", [("phone", "agent-7", SEAL), ("手机号", "代理😀", "\ud800盘")])
def test_stored_credentials_follow_the_recipe(info, agent, third):
    s1, s2, s4, s5 = (SALTS[k] for k in ("salt1", "salt2", "salt4", "salt5"))
    combined = info * 9 + third * digit(W, s2) + agent * digit(W, s1) + info
    h = sha(combined)
    d4, d5 = digit(W, s4), digit(W, s5)
    expected = (h[d4 - 1:d4 + 4] + h[-s1:], h[d5 - 1:d5 + 6] + h[-s2:])
    assert am.generate_derived_credentials(info, agent, third, W, SALTS) == expected
    assert am.generate_derived_credentials(
        salts=SALTS, weight_param=W, site_seal=third, agent_name=agent, info_type=info) == expected


def test_query_credentials_follow_the_recipe():
    combined = "email" * 9 + "DISK-1" * 7 + "agent" * 7 + "email"
    h = sha(combined)
    assert am.generate_query_credentials("email", "agent", "DISK-1", W, SALTS) == (
        h[3:8] + h[-3:], h[6:13] + h[-5:])


def test_zero_digits_drop_texts_and_start_cuts_at_the_first_character():
    w = 1700000000000123  # ninth, seventh and salt-position digits are 0
    h = sha("phone")
    assert am.generate_derived_credentials("phone", "agent", SEAL, w, SALTS) == (h[:5] + h[-3:], h[:7] + h[-5:])
    assert am.generate_query_credentials("phone", "agent", "D", w, SALTS) == (h[:5] + h[-3:], h[:7] + h[-5:])


def test_short_weights_repeat_once():
    # "42": the ninth and seventh digits are missing, so the counts are 1; salts beyond the text
    # give 1 as well.
    salts = {"salt1": 2, "salt2": 9, "salt4": 1, "salt5": 9}
    h = sha("t" + "s" + "a" * 2 + "t")
    assert am.generate_derived_credentials("t", "a", "s", 42, salts) == (h[3:8] + h[-2:], h[0:7] + h[-9:])
    h = sha("t" + "d" + "a" + "t")
    assert am.generate_query_credentials("t", "a", "d", 42, salts) == (h[3:8] + h[-2:], h[0:7] + h[-9:])


@pytest.mark.parametrize("salt, sizes", [(9, (14, 16)), (1, (6, 8))])
def test_credential_lengths(salt, sizes):
    salts = dict(SALTS, salt1=salt, salt2=salt)
    account, password = am.generate_derived_credentials("i", "a", SEAL, W, salts)
    assert (len(account), len(password)) == sizes


def test_query_accepts_salts_outside_the_range():
    salts = dict(SALTS, salt2=0)
    with pytest.raises(am.CredentialGenerationError, match="^动态盐值必须在1-9之间$"):
        am.generate_derived_credentials("i", "a", "d", W, salts)
    h = sha("i" * 9 + "d" * 7 + "a" * 7 + "i")
    account, password = am.generate_query_credentials("i", "a", "d", W, salts)
    assert password == h[6:13] + h  # a suffix of length 0 counted from the end is the whole digest
    # position 0 reads the last weight digit, a negative one counts from the end
    salts = dict(SALTS, salt4=0, salt5=-2)
    account, password = am.generate_query_credentials("i", "a", "d", W, salts)
    assert account == h[5:10] + h[-3:] and password == h[3:10] + h[-5:]


def test_true_weight_reads_every_digit_as_1():
    salts = {"salt1": 1, "salt2": 1, "salt4": 1, "salt5": 1}
    h = sha("i" + "s" + "a" + "i")
    assert am.generate_derived_credentials("i", "a", "s", True, salts) == (h[:5] + h[-1:], h[:7] + h[-1:])
    assert am.generate_derived_credentials("i", "a", "s", 1.9, salts) == (h[:5] + h[-1:], h[:7] + h[-1:])


# ----- checks and their order -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, message",
    [
        (("", "a", "s", W, SALTS), "信息类型、Agent名称和初始环境密文不能为空"),
        (("i", "", "s", 0, {}), "信息类型、Agent名称和初始环境密文不能为空"),
        (("i", "a", "", W, SALTS), "信息类型、Agent名称和初始环境密文不能为空"),
        (("i", "a", "s", 0, {}), "权重参数必须是正整数"),
        (("i", "a", "s", 0.5, SALTS), "权重参数必须是正整数"),
        (("i", "a", "s", -(10**30), SALTS), "权重参数必须是正整数"),
        (("i", "a", "s", W, {}), "动态盐不完整，缺少salt1"),
        (("i", "a", "s", W, {"salt1": 1, "salt2": 1, "salt5": 1}), "动态盐不完整，缺少salt4"),
        (("i", "a", "s", W, {"salt1": 0, "salt2": 1, "salt4": 1}), "动态盐不完整，缺少salt5"),
        (("i", "a", "s", W, dict(SALTS, salt5=10)), "动态盐值必须在1-9之间"),
        (("i", "a", "s", W, dict(SALTS, salt1=0, salt2="x")), "动态盐值必须在1-9之间"),
        (("i", "a", "s", W, dict(SALTS, salt4=9.5)), "动态盐值必须在1-9之间"),
    ],
)
def test_unguarded_checks_raise_unwrapped(args, message):
    with pytest.raises(am.CredentialGenerationError) as info:
        am.generate_derived_credentials(*args)
    assert info.value.args == (message,) and info.value.__context__ is None
    query = message.replace("初始环境密文", "硬盘ID")
    if "1-9" in message:
        return  # the query operation has no range test
    with pytest.raises(am.CredentialGenerationError) as info:
        am.generate_query_credentials(*args)
    assert info.value.args == (query,) and info.value.__context__ is None


def test_salt_that_cannot_be_compared_fails_unwrapped_in_the_range_test():
    with pytest.raises(TypeError, match="^'<=' not supported between instances of 'int' and 'str'$"):
        am.generate_derived_credentials("i", "a", "s", W, dict(SALTS, salt2="3"))
    # The query operation fails inside its guard instead.
    with pytest.raises(am.CredentialGenerationError) as info:
        am.generate_query_credentials("i", "a", "s", W, dict(SALTS, salt4="3"))
    assert str(info.value) == "查询凭证生成失败: '>=' not supported between instances of 'int' and 'str'"
    assert type(info.value.__context__) is TypeError and info.value.__cause__ is None


@pytest.mark.parametrize(
    "fn, args, expected",
    [
        (am.generate_derived_credentials, ("i", "a", None, W, SALTS), "Argument 'site_seal' has incorrect type (expected str, got NoneType)"),
        (am.generate_query_credentials, ("i", "a", "d", "123", SALTS), "Argument 'weight_param' has incorrect type (expected int, got str)"),
        (am.verify_derived_credentials, ("a", "p", "i", "a", "d", W, None), "Argument 'salts' has incorrect type (expected dict, got NoneType)"),
        (am.generate_migration_credentials, (b"k", SALTS), "Argument 'migrate_key' has incorrect type (expected str, got bytes)"),
        (am.aes_decrypt, ("c", 5), "Argument 'key' has incorrect type (expected str, got int)"),
    ],
)
def test_argument_types_are_checked_before_anything_else(fn, args, expected):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == expected


# ----- replaced callees -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "hash_result, message",
    [
        (None, "派生凭证生成失败: 哈希计算失败"),
        ("", "派生凭证生成失败: 哈希计算失败"),
        ("a" * 63, "派生凭证生成失败: 哈希计算失败"),
        (5, "派生凭证生成失败: object of type 'int' has no len()"),
        (ValueError("坏"), "派生凭证生成失败: 坏"),
    ],
)
def test_digest_failures_are_wrapped_with_context(monkeypatch, hash_result, message):
    def fake(text):
        if isinstance(hash_result, Exception):
            raise hash_result
        return hash_result

    for module in (am, ref):
        monkeypatch.setattr(module, "sha256_hash", fake)
    with pytest.raises(am.CredentialGenerationError) as info:
        am.generate_derived_credentials("i", "a", "s", W, SALTS)
    assert str(info.value) == message and info.value.__cause__ is None
    assert info.value.__context__ is not None
    if message.endswith("哈希计算失败"):
        inner = info.value.__context__
        assert type(inner) is am.CredentialGenerationError and str(inner) == "哈希计算失败"
    assert outcome(am.generate_derived_credentials, "i", "a", "s", W, SALTS)[2:5] == \
        outcome(ref.generate_derived_credentials, "i", "a", "s", W, SALTS)[2:5]


def test_replaced_digest_receives_the_built_text(monkeypatch):
    seen = []
    monkeypatch.setattr(am, "sha256_hash", lambda t: seen.append(t) or "x" * 64)
    assert am.generate_query_credentials("i", "a", "d", W, SALTS) == ("x" * 8, "x" * 12)
    assert seen == ["i" * 9 + "d" * 7 + "a" * 7 + "i"]
    # The query operation makes no length test: a short digest is cut as it is.
    monkeypatch.setattr(am, "sha256_hash", lambda t: "abc")
    assert am.generate_query_credentials("i", "a", "d", W, SALTS) == ("abc", "abc")


def test_result_test_runs_inside_the_guard(monkeypatch):
    # A digest of another sequence type cuts into that type; the tuple still passes the result
    # test, while a replaced generator's wrong result is refused by verification's unpacking.
    monkeypatch.setattr(am, "sha256_hash", lambda t: b"0123456789" * 7)
    assert am.generate_derived_credentials("i", "a", "s", W, SALTS) == (b"34567" + b"789", b"6789012" + b"56789")


# ----- differential checks against the Python rendering ----------------------------------------------------

SAFE_INTS = {
    "float": float,
    "text": lambda t: t,
    "huge": lambda t: int(t) + 10**30,
    "negative": lambda t: -int(t),
    "bool": lambda t: int(t) % 2 == 1,
    "fraction": lambda t: fractions.Fraction(int(t), 1),
    "raises": lambda t: int("x" + t),
}

ODD_SALTS = [
    SALTS,
    {"salt1": True, "salt2": True, "salt4": True, "salt5": True},
    dict(SALTS, salt1=1.0, salt2=2.5),
    dict(SALTS, salt4=fractions.Fraction(3, 1), salt5=fractions.Fraction(5, 2)),
    dict(SALTS, salt1=0),
    dict(SALTS, salt2=-1, salt4=-3),
    dict(SALTS, salt4=-100, salt5=100),
    dict(SALTS, salt5=10**30),
    dict(SALTS, salt1=-(2**63), salt2=2**63 - 1, salt4=-(2**63) + 1),  # machine-integer edges
    dict(SALTS, salt1=None),
    dict(SALTS, salt2="3"),
    dict(SALTS, salt4=[1]),
    {"salt1": 9, "salt2": 9, "salt4": 9, "salt5": 9},
    {"salt1": 1, "salt2": 1, "salt4": 1, "salt5": 1},
    {"salt1": 1, "salt2": 1, "salt4": 1},
]

DIGITS = "1023456789" * 3
WEIGHTS = ([int(DIGITS[:n]) for n in range(1, 26)] + [int("9" * n) for n in (8, 9, 20)]
           + [True, 12.9, 0.5, -7, 10**5000])


def both(monkeypatch, name, value):
    for module in (am, ref):
        monkeypatch.setattr(module, name, value)


@pytest.mark.parametrize("fn", ["generate_derived_credentials", "generate_query_credentials"])
@pytest.mark.parametrize("safe_int", [None, *SAFE_INTS])
def test_credentials_match_python(monkeypatch, fn, safe_int):
    if safe_int:
        both(monkeypatch, "safe_int", SAFE_INTS[safe_int])
    for salts in ODD_SALTS:
        for weight in WEIGHTS:
            for texts in [("i", "a", SEAL), ("信息", "😀", "\ud800")]:
                got = outcome(getattr(am, fn), *texts, weight, salts)
                # The frame converts other numbers with int() before the body runs.
                want = outcome(getattr(ref, fn), *texts, int(weight), salts)
                assert got == want, (salts, ids(weight) or weight, texts)


def test_migration_matches_python(monkeypatch):
    salt_values = [None, 0, 1, 5, 9, 10, 64, 70, -1, -9, -70, True, False, "", "3", 2.0, 10**30,
                   fractions.Fraction(4, 1)]
    for key in ["salt4", "salt1", "salt5", "salt2"]:
        for v in salt_values:
            salts = dict(SALTS, **{key: v})
            for migrate_key in ("k", "迁移\ud800"):
                got = outcome(am.generate_migration_credentials, migrate_key, salts)
                assert got == outcome(ref.generate_migration_credentials, migrate_key, salts), (key, v)
    both(monkeypatch, "sha256_hash", lambda t: "short")
    assert outcome(am.generate_migration_credentials, "k", SALTS) == \
        outcome(ref.generate_migration_credentials, "k", SALTS)
    both(monkeypatch, "sha256_hash", lambda t: 64)
    got = outcome(am.generate_migration_credentials, "k", SALTS)
    assert got == outcome(ref.generate_migration_credentials, "k", SALTS)
    assert got[2] == "迁移凭证生成失败: 'int' object is not subscriptable"


# ----- verification --------------------------------------------------------------------------------------


def test_verification_accepts_only_the_pair_just_made():
    account, password = am.generate_derived_credentials("i", "a", "DISK", W, SALTS)
    assert am.verify_derived_credentials(account, password, "i", "a", "DISK", W, SALTS) is True
    changed = password[:-1] + ("0" if password[-1] != "0" else "1")
    for acc, pw in [(account, changed), (account[1:], password), (account + "x", password),
                    (account, password + "é"), ("é" * len(account), password), ("", ""),
                    (account.upper() if account != account.upper() else account + "A", password)]:
        assert am.verify_derived_credentials(acc, pw, "i", "a", "DISK", W, SALTS) is False
    query = am.generate_query_credentials("i", "a", "DISK", W, SALTS)
    assert query != (account, password)
    assert am.verify_derived_credentials(*query, "i", "a", "DISK", W, SALTS) is False


@pytest.mark.parametrize(
    "args",
    [("", "a", "d", W, SALTS), ("i", "a", "d", 0, SALTS), ("i", "a", "d", W, {}),
     ("i", "a", "d", W, dict(SALTS, salt2="3")), ("i", "a", "d", 10**5000, SALTS)],
    ids=["empty", "weight", "salts", "incomparable", "digit-limit"],
)
def test_verification_answers_false_for_failures(args):
    assert am.verify_derived_credentials("x", "y", *args) is False


def test_verification_uses_the_current_generator_and_pythons_equality(monkeypatch):
    class Eq:
        def __init__(self, answer):
            self.answer = answer

        def __eq__(self, other):
            return self.answer

    cases = [((Eq("yes"), Eq(0)), 0), ((Eq(""), Eq(1)), ""), (("a", "p"), True), (("a", "q"), False),
             ((1, 2, 3), False), (None, False), (("é", "p"), False)]
    for produced, expected in cases:
        both(monkeypatch, "generate_derived_credentials", lambda *a, produced=produced: produced)
        got = am.verify_derived_credentials("a", "p", "i", "a", "d", W, SALTS)
        assert got == expected and type(got) is type(expected)
        assert got == ref.verify_derived_credentials("a", "p", "i", "a", "d", W, SALTS)

    def raising(exc):
        def generator(*args):
            raise exc
        return generator

    both(monkeypatch, "generate_derived_credentials", raising(am.CredentialGenerationError("x")))
    assert am.verify_derived_credentials("a", "p", "i", "a", "d", W, SALTS) is False


@pytest.mark.parametrize("exc", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_verification_lets_interrupts_and_exits_through(monkeypatch, exc):
    def generator(*args):
        raise exc("stop")

    monkeypatch.setattr(am, "generate_derived_credentials", generator)
    with pytest.raises(exc, match="^stop$"):
        am.verify_derived_credentials("a", "p", "i", "a", "d", W, SALTS)

    class Loud(str):
        pass

    def comparing(*args):
        class Bad:
            def __eq__(self, other):
                raise exc("eq")
        return Bad(), "p"

    monkeypatch.setattr(am, "generate_derived_credentials", comparing)
    with pytest.raises(exc, match="^eq$"):
        am.verify_derived_credentials("a", "p", "i", "a", "d", W, SALTS)


# ----- migration credentials ---------------------------------------------------------------------------------


def test_migration_examples():
    h = sha("迁移密钥")
    assert am.generate_migration_credentials("迁移密钥", {"salt1": 3}) == (h[:5] + h[-3:], h[:7] + h[-1:])
    assert am.generate_migration_credentials("迁移密钥", {"salt1": 3, "salt4": 0, "salt2": None}) == \
        (h[:5] + h[-3:], h[:7] + h[-1:])
    salts = {"salt1": 2, "salt2": 4, "salt4": 9, "salt5": 9}
    assert am.generate_migration_credentials(salts=salts, migrate_key="k") == (
        sha("k")[8:13] + sha("k")[-2:], sha("k")[8:15] + sha("k")[-4:])


@pytest.mark.parametrize(
    "args, message, wrapped",
    [
        (("", SALTS), "迁移密钥不能为空", False),
        (("", {}), "迁移密钥不能为空", False),
        (("k", {}), "动态盐不能为空", False),
        (("k", {"salt1": "3"}), "迁移凭证生成失败: bad operand type for unary -: 'str'", True),
        (("k", {"salt4": [2]}), "迁移凭证生成失败: unsupported operand type(s) for -: 'list' and 'int'", True),
        (("k", {"salt5": 2.5}), "迁移凭证生成失败: slice indices must be integers or None or have an __index__ method", True),
    ],
)
def test_migration_errors(args, message, wrapped):
    with pytest.raises(am.CredentialGenerationError) as info:
        am.generate_migration_credentials(*args)
    assert str(info.value) == message
    assert (info.value.__context__ is not None) is wrapped and info.value.__cause__ is None


# ----- AES wrappers --------------------------------------------------------------------------------------


@pytest.fixture
def lane(monkeypatch):
    """A stand-in lane_cipher module placed where the call-time import finds it."""
    calls = []
    module = types.ModuleType(LANE)

    def encrypt_with_lane_cipher(plaintext, key_n):
        calls.append(("encrypt", plaintext, key_n))
        return f"E[{plaintext}|{key_n[:8]}]"

    def decrypt_with_lane_cipher(ciphertext, key_n):
        calls.append(("decrypt", ciphertext, key_n))
        return f"D[{ciphertext}|{key_n[:8]}]"

    module.encrypt_with_lane_cipher = encrypt_with_lane_cipher
    module.decrypt_with_lane_cipher = decrypt_with_lane_cipher
    module.calls = calls
    monkeypatch.setitem(sys.modules, LANE, module)
    return module


def test_wrappers_hand_the_key_digest_to_lane_cipher(lane):
    assert am.aes_encrypt("明文", "密钥") == f"E[明文|{sha('密钥')[:8]}]"
    assert am.aes_decrypt(key="密钥", ciphertext="c") == f"D[c|{sha('密钥')[:8]}]"
    assert lane.calls == [("encrypt", "明文", sha("密钥")), ("decrypt", "c", sha("密钥"))]
    assert am.aes_encrypt("明文", "密钥") == ref.aes_encrypt("明文", "密钥")


def test_wrappers_import_at_each_call(lane, monkeypatch):
    # digest_kernel's sha256_hash is imported at the call, not the module's own name.
    monkeypatch.setattr(am, "sha256_hash", lambda t: "module-level")
    monkeypatch.setattr(dk, "sha256_hash", lambda t: "K" * 64)
    assert am.aes_encrypt("p", "k") == "E[p|KKKKKKKK]"
    monkeypatch.setattr(lane, "encrypt_with_lane_cipher", lambda p, k: "replaced")
    assert am.aes_encrypt("p", "k") == "replaced"
    seen = []
    real_import = builtins.__import__

    def spying_import(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, tuple(fromlist or ()), level, globals is not None and globals.get("__name__"), locals))
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", spying_import)
    assert am.aes_decrypt("c", "k") == "D[c|KKKKKKKK]"
    assert seen == [("digest_kernel", ("sha256_hash",), 1, am.__name__, None),
                    ("lane_cipher", ("decrypt_with_lane_cipher",), 1, am.__name__, None)]


@pytest.mark.parametrize("plaintext, key", [("迁移\ud800密钥", "k"), ("\udfff", "密钥\ud800"), ("a\ud83d\ude00b", "k")])
def test_wrappers_round_trip_lone_surrogates(plaintext, key):
    ciphertext = am.aes_encrypt(plaintext, key)
    assert ciphertext == ref.aes_encrypt(plaintext, key)
    assert am.aes_decrypt(ciphertext, key) == plaintext == ref.aes_decrypt(ciphertext, key)


@pytest.mark.parametrize("fn, prefix", [(am.aes_encrypt, "AES加密失败: "), (am.aes_decrypt, "AES decrypt failed: ")])
def test_wrapper_failures_are_wrapped(lane, monkeypatch, fn, prefix):
    name = "encrypt_with_lane_cipher" if fn is am.aes_encrypt else "decrypt_with_lane_cipher"

    def check(message, context_type):
        with pytest.raises(am.CredentialGenerationError) as info:
            fn("text", "key")
        assert str(info.value) == prefix + message
        assert type(info.value.__context__) is context_type and info.value.__cause__ is None

    class LaneCipherError(Exception):
        pass

    def failing(text, key_n):
        raise LaneCipherError("AES_KYE_N decrypt failed: bad padding")

    monkeypatch.setattr(lane, name, failing)
    check("AES_KYE_N decrypt failed: bad padding", LaneCipherError)
    monkeypatch.setattr(lane, name, lambda t, k: b"bytes")
    check("Expected str, got bytes", TypeError)
    monkeypatch.setattr(lane, name, lambda t, k: None)
    assert fn("text", "key") is None
    monkeypatch.setattr(dk, "sha256_hash", lambda key: (_ for _ in ()).throw(ValueError("digest")))
    check("digest", ValueError)
    # Both imports come before the digest.
    monkeypatch.delattr(lane, name)
    check(f"cannot import name {name}", ImportError)
    monkeypatch.setitem(sys.modules, LANE, None)  # the module cannot be imported
    check(f"import of {LANE} halted; None in sys.modules", ModuleNotFoundError)


def test_wrapper_empty_arguments_fail_before_any_import(monkeypatch):
    monkeypatch.setattr(builtins, "__import__", None)  # any import would fail
    for fn, message in [(am.aes_encrypt, "明文和密钥不能为空"), (am.aes_decrypt, "密文和密钥不能为空")]:
        for args in [("", "k"), ("t", ""), ("", "")]:
            with pytest.raises(am.CredentialGenerationError) as info:
                fn(*args)
            assert info.value.args == (message,) and info.value.__context__ is None


def test_wrappers_let_interrupts_through(lane, monkeypatch):
    def interrupted(text, key_n):
        raise KeyboardInterrupt

    monkeypatch.setattr(lane, "encrypt_with_lane_cipher", interrupted)
    with pytest.raises(KeyboardInterrupt):
        am.aes_encrypt("p", "k")


# ----- memory, module, leaks ---------------------------------------------------------------------------


def test_large_texts_are_never_built():
    big = "认" * (10 * 2**20 // 3)  # about 10 MB of UTF-8
    weight = 9999999999999999
    tracemalloc.start()
    try:
        result = am.generate_derived_credentials(big, "agent", SEAL, weight, {"salt1": 9, "salt2": 9, "salt4": 9, "salt5": 9})
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 2**20
    assert result == ref.generate_derived_credentials(big, "agent", SEAL, weight, {"salt1": 9, "salt2": 9, "salt4": 9, "salt5": 9})


def test_module_surface():
    assert am.__doc__.splitlines()[0] == "派生凭证生成与加密模块"
    assert am.CredentialGenerationError.__bases__ == (Exception,)
    assert am.CredentialGenerationError.__doc__ == "派生凭证生成异常"
    assert am.sha256_hash is dk.sha256_hash and am.safe_int is utils.safe_int
    import typing
    assert am.Dict is typing.Dict and am.Tuple is typing.Tuple
    firsts = {
        "generate_derived_credentials": "生成派生凭证（extract_account和extract_password）",
        "generate_query_credentials": "生成查询用派生凭证",
        "verify_derived_credentials": "验证派生凭证",
        "generate_migration_credentials": "生成迁移凭证（迁移虚拟账户和迁移虚拟密码）",
        "aes_encrypt": "AES-256-CBC 加密",
        "aes_decrypt": "AES-256-CBC 解密",
    }
    for name, first in firsts.items():
        assert getattr(am, name).__doc__.splitlines()[0] == first
    assert am.generate_derived_credentials.__annotations__ == {
        "info_type": "str", "agent_name": "str", "site_seal": "str", "weight_param": "int",
        "salts": "Dict[str, int]", "return": "Tuple[str, str]"}
    assert list(am.generate_query_credentials.__annotations__) == [
        "info_type", "agent_name", "disk_id", "weight_param", "salts", "return"]
    assert am.verify_derived_credentials.__annotations__["return"] == "bool"
    assert am.generate_migration_credentials.__annotations__ == {
        "migrate_key": "str", "salts": "Dict[str, int]", "return": "Tuple[str, str]"}
    assert am.aes_decrypt.__annotations__ == {"ciphertext": "str", "key": "str", "return": "str"}


def test_no_leaks(no_leak, monkeypatch, lane):
    monkeypatch.setattr(lane, "encrypt_with_lane_cipher", lambda p, k: p + k)
    for fn, args in [
        (am.generate_derived_credentials, ("i", "a", SEAL, W, SALTS)),
        (am.generate_derived_credentials, ("i", "a", SEAL, W, dict(SALTS, salt2=2.0))),
        (am.generate_derived_credentials, ("i", "a", SEAL, W, dict(SALTS, salt2="x"))),
        (am.generate_derived_credentials, ("i", "a", SEAL, W, {"salt1": 1})),
        (am.generate_derived_credentials, ("i", "a", SEAL, 10**5000, SALTS)),
        (am.generate_query_credentials, ("i", "a", "d", W, dict(SALTS, salt4=-100))),
        (am.generate_query_credentials, ("i", "a", "d", W, dict(SALTS, salt1=0, salt4=None))),
        (am.verify_derived_credentials, ("x", "y", "i", "a", "d", W, SALTS)),
        (am.verify_derived_credentials, ("x", "y", "", "a", "d", W, SALTS)),
        (am.generate_migration_credentials, ("k", {"salt1": 3})),
        (am.generate_migration_credentials, ("k", {"salt1": "3"})),
        (am.aes_encrypt, ("p", "k")),
        (am.aes_decrypt, ("", "k")),
    ]:
        no_leak(fn, *args)
    monkeypatch.delattr(lane, "encrypt_with_lane_cipher")
    no_leak(am.aes_encrypt, "p", "k", times=5000)
    monkeypatch.setattr(am, "safe_int", float)
    no_leak(am.generate_derived_credentials, "i", "a", SEAL, W, SALTS)
    monkeypatch.setattr(am, "sha256_hash", lambda t: None)
    no_leak(am.generate_query_credentials, "i", "a", "d", W, SALTS)

import subprocess
import sys
import typing
from decimal import Decimal
from fractions import Fraction

import pytest
from outcomes import Eq, Unordered, outcome
from reference import login_mint as ref

from qen.domain.crypto_layer import digest_kernel
from qen.domain.crypto_layer import login_mint as lm

SALTS = {f"salt{i}": v for i, v in enumerate([2, 1, 1, 3, 3, 5, 7, 8, 9, 1], start=1)}
CPU, DISK = "BFEBFBFF000906EA", "S4EWNX0R123456"


def with_salt(key, value, base=SALTS):
    salts = dict(base)
    salts[key] = value
    return salts


def same_outcome(name, *args):
    got = outcome(getattr(lm, name), *args)
    assert got == outcome(getattr(ref, name), *args), (name, args)
    return got


# ----- worked examples ---------------------------------------------------------------------------


@pytest.mark.parametrize("salt3, length", [(1, 30), (4, 27), (9, 22)])
def test_password_is_cut_from_the_digest_of_the_repeated_identifiers(salt3, length):
    digest = digest_kernel.sha256_hash(DISK * 2 + CPU)  # salt1 = 2, salt2 = 1
    password = lm.generate_qen_user1_password(CPU, DISK, with_salt("salt3", salt3))
    assert password == digest[salt3 - 1:25] + digest[-5:] and len(password) == length
    assert lm.generate_qen_user1_password(salts=with_salt("salt3", salt3), disk_id=DISK,
                                          cpu_serial=CPU) == password


# ----- input checks ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cpu, disk, salts, message",
    [
        ("", DISK, SALTS, "CPU序列号和硬盘ID不能为空"),
        (CPU, "", {}, "CPU序列号和硬盘ID不能为空"),
        (CPU, DISK, {}, "动态盐不完整，需要salt1、salt2、salt3"),
        (CPU, DISK, {"salt1": 1, "salt2": 1}, "动态盐不完整，需要salt1、salt2、salt3"),
        (CPU, DISK, {"salt2": 1, "salt3": 1}, "动态盐不完整，需要salt1、salt2、salt3"),
        (CPU, DISK, with_salt("salt3", 0), "动态盐值必须在1-9之间"),
        (CPU, DISK, with_salt("salt1", 10), "动态盐值必须在1-9之间"),
        (CPU, DISK, {**SALTS, "salt1": 0, "salt2": "x"}, "动态盐值必须在1-9之间"),
    ],
)
def test_generation_checks(cpu, disk, salts, message):
    for fn in (lm.generate_qen_user1_password, lm.generate_qen_user1_password_with_fallback):
        with pytest.raises(lm.PasswordGenerationError) as info:
            fn(cpu, disk, salts)
        assert str(info.value) == message and info.value.__context__ is None


def test_an_uncomparable_salt_raises_the_comparison_error_unwrapped():
    with pytest.raises(TypeError, match="^'<=' not supported between instances of 'int' and 'NoneType'$"):
        lm.generate_qen_user1_password(CPU, DISK, with_salt("salt2", None))


def test_a_salt_that_cannot_repeat_fails_inside_the_guard():
    with pytest.raises(lm.PasswordGenerationError) as info:
        lm.generate_qen_user1_password(CPU, DISK, with_salt("salt1", 2.0))
    assert str(info.value) == "密码生成失败: can't multiply sequence by non-int of type 'float'"
    assert type(info.value.__context__) is TypeError and info.value.__cause__ is None


# ----- the degraded path ------------------------------------------------------------------------------


def test_fallback_accepts_salt3_of_0_and_keeps_only_the_tail():
    salts = with_salt("salt3", 0)
    digest = digest_kernel.sha256_hash(DISK * 2 + "CPU_FAIL")
    assert lm.generate_qen_user1_password_with_fallback("CPU_FAIL", DISK, salts) == digest[-5:]


def test_fallback_hashes_the_fallback_disk_and_defaults_missing_salts_to_1():
    digest = digest_kernel.sha256_hash("DISK_FALLBACK" * 3 + "CPU_FAILED")
    assert lm.generate_qen_user1_password_with_fallback("CPU_FAILED", "", {"salt1": 3}) == (
        digest[:25] + digest[-5:])
    digest = digest_kernel.sha256_hash("DISK_FAIL" + "CPU_FALLBACK")
    assert lm.generate_qen_user1_password_with_fallback("", "DISK_FAIL", {}) == digest[:25] + digest[-5:]


def test_fallback_with_plain_identifiers_is_the_checked_generation():
    assert lm.generate_qen_user1_password_with_fallback(CPU, DISK, SALTS) == lm.generate_qen_user1_password(
        CPU, DISK, SALTS)


def test_digest_errors_are_wrapped_by_generation_and_raw_on_the_fallback(monkeypatch):
    cause = digest_kernel.HashingError("SHA-256哈希计算失败: boom")

    def failing(text):
        raise cause

    monkeypatch.setattr(lm, "sha256_hash", failing)
    with pytest.raises(lm.PasswordGenerationError) as info:
        lm.generate_qen_user1_password(CPU, DISK, SALTS)
    assert str(info.value) == "密码生成失败: SHA-256哈希计算失败: boom"
    assert info.value.__context__ is cause and info.value.__cause__ is None
    with pytest.raises(digest_kernel.HashingError) as info:
        lm.generate_qen_user1_password_with_fallback("_FAIL", DISK, SALTS)
    assert info.value is cause


def test_short_digest_and_non_text_result_are_refused_inside_the_guard(monkeypatch):
    monkeypatch.setattr(lm, "sha256_hash", lambda text: "a" * 63)
    with pytest.raises(lm.PasswordGenerationError) as info:
        lm.generate_qen_user1_password(CPU, DISK, SALTS)
    assert str(info.value) == "密码生成失败: 哈希计算失败"
    assert type(info.value.__context__) is lm.PasswordGenerationError
    monkeypatch.setattr(lm, "sha256_hash", lambda text: list("f" * 64))
    with pytest.raises(lm.PasswordGenerationError) as info:
        lm.generate_qen_user1_password(CPU, DISK, SALTS)
    assert str(info.value) == "密码生成失败: Expected str, got list"
    assert type(info.value.__context__) is TypeError
    with pytest.raises(TypeError, match="^Expected str, got list$"):  # no guard on this path
        lm.generate_qen_user1_password_with_fallback("_FAIL", DISK, SALTS)


# ----- verification ------------------------------------------------------------------------------------


def test_verify():
    password = lm.generate_qen_user1_password(CPU, DISK, SALTS)
    assert lm.verify_qen_user1_password(password, CPU, DISK, SALTS) is True
    assert lm.verify_qen_user1_password(salts=SALTS, disk_id=DISK, cpu_serial=CPU, password=password) is True
    for wrong in (password.upper(), password[:-1], password + "0", "", "é" * 30, "\U0001f600" * 30,
                  password[:-1] + "\u0101"):
        assert lm.verify_qen_user1_password(wrong, CPU, DISK, SALTS) is False
    assert lm.verify_qen_user1_password(password, CPU, DISK, {"salt1": 2, "salt2": 1}) is False
    assert lm.verify_qen_user1_password(password, CPU, DISK, with_salt("salt3", "1")) is False
    assert lm.verify_qen_user1_password(password, CPU, "", SALTS) is False


@pytest.mark.parametrize(
    "returned",
    ["é" * 30, "ab\u0101", "\U0001f600", "x" * 30, "", None, 5, b"x" * 30, ["x" * 30],
     Eq("maybe"), Eq(ValueError("cannot compare"))],
)
def test_verify_compares_as_python_does(monkeypatch, returned):
    for module in (lm, ref):
        monkeypatch.setattr(module, "generate_qen_user1_password", lambda *args: returned)
    for password in ("é" * 30, "ab\u0101", "ab\u0100", "\U0001f600", "x" * 30, "x" * 29 + "y", ""):
        assert outcome(lm.verify_qen_user1_password, password, CPU, DISK, SALTS) == outcome(
            ref.verify_qen_user1_password, password, CPU, DISK, SALTS)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(2), GeneratorExit()])
def test_verify_lets_interrupts_and_exits_through(monkeypatch, interrupt):
    def interrupted(*args):
        raise interrupt

    monkeypatch.setattr(lm, "sha256_hash", interrupted)  # through the native generation
    with pytest.raises(type(interrupt)) as info:
        lm.verify_qen_user1_password("x", CPU, DISK, SALTS)
    assert info.value is interrupt
    monkeypatch.setattr(lm, "generate_qen_user1_password", lambda *a: Eq(interrupt))
    with pytest.raises(type(interrupt)):
        lm.verify_qen_user1_password("x", CPU, DISK, SALTS)


def test_verify_uses_the_current_generation(monkeypatch):
    seen = []
    monkeypatch.setattr(lm, "generate_qen_user1_password", lambda *args: seen.append(args) or "pw")
    assert lm.verify_qen_user1_password("pw", CPU, DISK, SALTS) is True
    assert seen == [(CPU, DISK, SALTS)]
    monkeypatch.delattr(lm, "generate_qen_user1_password")
    assert lm.verify_qen_user1_password("pw", CPU, DISK, SALTS) is False


# ----- Python semantics for odd salts and odd digests ---------------------------------------------------


class Always:
    """Passes the range test, repeats and indexes as 3."""

    def __le__(self, other):
        return True

    __ge__ = __le__

    def __index__(self):
        return 3

    def __sub__(self, other):
        return 2


class Far(int):
    """An int whose start lands past the end of the digest."""

    def __sub__(self, other):
        return 70


class Multiplier:
    def __le__(self, other):
        return True

    __ge__ = __le__

    def __rmul__(self, other):
        return [other]


ODD = [True, False, 0, -1, -30, 10, 1, 9, 5.0, 2.5, float("nan"), "3", None, 2**70, -(2**70), 2**62,
       10**6, Fraction(3), Fraction(5, 2), Decimal(3), Always(), Unordered(), Far(3), Multiplier()]


@pytest.mark.parametrize("value", ODD, ids=repr)
@pytest.mark.parametrize("key", ["salt1", "salt2", "salt3"])
def test_odd_salts_match_python(key, value):
    salts = with_salt(key, value)
    password = lm.generate_qen_user1_password(CPU, DISK, SALTS)
    same_outcome("generate_qen_user1_password", CPU, DISK, salts)
    same_outcome("generate_qen_user1_password_with_fallback", CPU, DISK, salts)
    same_outcome("generate_qen_user1_password_with_fallback", "CPU_FAIL", "", salts)
    same_outcome("verify_qen_user1_password", password, CPU, DISK, salts)


def fake_digests():
    def raising(error):
        def fake(text):
            raise error
        return fake

    return [
        lambda text: "a" * 63,
        lambda text: "",
        lambda text: "é" * 64,
        lambda text: "0123456789" * 8,
        lambda text: list("0123456789abcdef" * 4),
        lambda text: None,
        lambda text: 12345,
        lambda text: text,
        raising(ValueError("digest failed")),
    ]


@pytest.mark.parametrize("fake", fake_digests())
def test_odd_digests_match_python(monkeypatch, fake):
    for module in (lm, ref):
        monkeypatch.setattr(module, "sha256_hash", fake)
    for salts in (SALTS, {"salt1": 9, "salt2": 9, "salt3": 9}, with_salt("salt3", True)):
        same_outcome("generate_qen_user1_password", CPU, DISK, salts)
        same_outcome("generate_qen_user1_password_with_fallback", "_FAIL", DISK, salts)
        same_outcome("verify_qen_user1_password", "a" * 30, CPU, DISK, salts)


@pytest.mark.parametrize(
    "cpu, disk, salts",
    [
        (CPU, DISK, SALTS),
        ("认证", "\ud800磁盘", SALTS),
        (CPU, DISK, with_salt("salt1", True)),
        (CPU, DISK, with_salt("salt2", Always())),
        ("_FAIL", DISK, {"salt1": -2, "salt2": 10**5}),
    ],
)
def test_the_combined_text_reaches_a_replaced_sha256_hash(monkeypatch, cpu, disk, salts):
    texts = []
    results = []

    def recording(text):
        texts.append(text)
        return digest_kernel.sha256_hash(text)

    for module in (lm, ref):
        monkeypatch.setattr(module, "sha256_hash", recording)
        results.append([outcome(module.generate_qen_user1_password, cpu, disk, salts),
                        outcome(module.generate_qen_user1_password_with_fallback, cpu, disk, salts)])
    assert results[0] == results[1]
    assert texts[: len(texts) // 2] == texts[len(texts) // 2:] and all(type(t) is str for t in texts)
    monkeypatch.undo()
    assert outcome(lm.generate_qen_user1_password_with_fallback, cpu, disk, salts) == results[1][1]


# ----- the module as published -------------------------------------------------------------------------


class Str(str):
    pass


@pytest.mark.parametrize(
    "fn, args, message",
    [
        (lm.generate_qen_user1_password, (None, DISK, SALTS),
         "Argument 'cpu_serial' has incorrect type (expected str, got NoneType)"),
        (lm.generate_qen_user1_password_with_fallback, (CPU, Str(DISK), SALTS),
         "Argument 'disk_id' has incorrect type (expected str, got Str)"),
        (lm.verify_qen_user1_password, (b"pw", CPU, DISK, SALTS),
         "Argument 'password' has incorrect type (expected str, got bytes)"),
        (lm.verify_qen_user1_password, ("pw", CPU, DISK, None),
         "Argument 'salts' has incorrect type (expected dict, got NoneType)"),
    ],
)
def test_argument_type_errors(fn, args, message):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == message


def test_module_attributes_and_docstrings():
    lines = lm.__doc__.splitlines()
    assert lines[0] == "qen_user_1密码生成模块"
    assert {"用途：", "参考文档：", "限制条件："} <= set(lines)
    assert lm.sha256_hash is digest_kernel.sha256_hash and lm.Dict is typing.Dict
    assert lm.PasswordGenerationError.__bases__ == (Exception,)
    assert lm.PasswordGenerationError.__doc__ == "密码生成异常"
    names = subprocess.run(
        [sys.executable, "-c", f"import {lm.__name__} as m; print(*[n for n in vars(m) if not n.startswith('__')])"],
        capture_output=True, text=True, check=True,
    ).stdout.split()
    assert names == ["Dict", "sha256_hash", "PasswordGenerationError", "generate_qen_user1_password",
                     "generate_qen_user1_password_with_fallback", "verify_qen_user1_password"]
    docs = {
        lm.generate_qen_user1_password: "生成qen_user_1的密码",
        lm.generate_qen_user1_password_with_fallback: "生成qen_user_1的密码（带降级处理）",
        lm.verify_qen_user1_password: "验证qen_user_1密码",
    }
    for fn, first in docs.items():
        assert fn.__doc__.splitlines()[0] == first
    ids = {"cpu_serial": "str", "disk_id": "str", "salts": "Dict[str, int]"}
    assert lm.generate_qen_user1_password.__annotations__ == {**ids, "return": "str"}
    assert lm.generate_qen_user1_password_with_fallback.__annotations__ == {**ids, "return": "str"}
    assert lm.verify_qen_user1_password.__annotations__ == {"password": "str", **ids, "return": "bool"}


def test_no_leaks(no_leak, monkeypatch):
    password = lm.generate_qen_user1_password(CPU, DISK, SALTS)
    for fn, args in [
        (lm.generate_qen_user1_password, (CPU, DISK, SALTS)),
        (lm.generate_qen_user1_password, (CPU, DISK, with_salt("salt2", True))),
        (lm.generate_qen_user1_password, (CPU, DISK, with_salt("salt1", 5.0))),
        (lm.generate_qen_user1_password, (CPU, DISK, with_salt("salt3", "3"))),
        (lm.generate_qen_user1_password, (CPU, DISK, {})),
        (lm.generate_qen_user1_password_with_fallback, ("_FAIL", "", {"salt3": Far(3)})),
        (lm.generate_qen_user1_password_with_fallback, ("_FAIL", "", {"salt3": None})),
        (lm.verify_qen_user1_password, (password, CPU, DISK, SALTS)),
        (lm.verify_qen_user1_password, (password, CPU, DISK, with_salt("salt1", 0))),
    ]:
        no_leak(fn, *args)
    monkeypatch.setattr(lm, "sha256_hash", lambda text: [0] * 64)
    no_leak(lm.generate_qen_user1_password, CPU, DISK, SALTS)
    monkeypatch.setattr(lm, "generate_qen_user1_password", lambda *args: Eq(ValueError("x")))
    no_leak(lm.verify_qen_user1_password, password, CPU, DISK, SALTS)

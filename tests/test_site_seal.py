import subprocess
import sys
import typing
from decimal import Decimal
from fractions import Fraction

import pytest
from outcomes import Eq, Unordered, outcome
from reference import site_seal as ref

from qen.domain.crypto_layer import digest_kernel
from qen.domain.crypto_layer import site_seal as ss

SALTS = {f"salt{i}": v for i, v in enumerate([4, 2, 6, 3, 3, 5, 7, 8, 9, 1], start=1)}
CPU, DISK = "BFEBFBFF000906EA", "S4EWNX0R123456"


def with_salt(key, value, base=SALTS):
    salts = dict(base)
    salts[key] = value
    return salts


def same_outcome(name, *args):
    got = outcome(getattr(ss, name), *args)
    assert got == outcome(getattr(ref, name), *args), (name, args)
    return got


# ----- worked examples ---------------------------------------------------------------------------


def test_seal_is_the_digest_of_the_repeated_identifiers():
    seal, account, password = ss.generate_site_seal("C1", "D9", SALTS)
    assert seal == digest_kernel.sha256_hash("D9D9D9C1C1")
    # salt2 = 2, salt5 = 3: indexes 1..4, then 61..63; salt1 = 4: indexes 3..19, then 60..63.
    assert account == seal[1:5] + seal[61:64] and len(account) == 7
    assert password == seal[3:20] + seal[60:64] and len(password) == 21
    assert ss.generate_site_seal(salts=SALTS, disk_id="D9", cpu_serial="C1") == (seal, account, password)


@pytest.mark.parametrize("salt2", [6, 7, 9])
def test_account_is_only_the_tail_when_salt2_is_past_position_5(salt2):
    seal, account, _ = ss.generate_site_seal(CPU, DISK, with_salt("salt2", salt2))
    assert account == seal[-3:]


@pytest.mark.parametrize("salt1, salt2, salt5", [(1, 1, 1), (9, 5, 9), (5, 3, 7)])
def test_cut_lengths(salt1, salt2, salt5):
    salts = {**SALTS, "salt1": salt1, "salt2": salt2, "salt5": salt5}
    seal, account, password = ss.generate_site_seal(CPU, DISK, salts)
    assert len(seal) == 64 and len(password) == 21 and len(account) == 6 - salt2 + salt5
    assert ss.extract_credentials_from_cipher(seal, salts) == (account, password)


# ----- input checks ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cpu, disk, salts, message",
    [
        ("", DISK, SALTS, "CPU序列号和硬盘ID不能为空"),
        (CPU, "", {}, "CPU序列号和硬盘ID不能为空"),
        (CPU, DISK, {k: v for k, v in SALTS.items() if k != "salt4"}, "动态盐不完整，缺少salt4"),
        (CPU, DISK, {"salt4": 1, "salt5": 1}, "动态盐不完整，缺少salt1"),
        (CPU, DISK, {"salt1": 1, "salt2": 1, "salt4": 1}, "动态盐不完整，缺少salt5"),
        (CPU, DISK, with_salt("salt5", 0), "动态盐值必须在1-9之间"),
        (CPU, DISK, with_salt("salt5", 10), "动态盐值必须在1-9之间"),
        # A value that cannot be compared is not reached once an earlier one fails.
        (CPU, DISK, {**SALTS, "salt1": 0, "salt2": "x"}, "动态盐值必须在1-9之间"),
    ],
)
def test_generation_checks(cpu, disk, salts, message):
    with pytest.raises(ss.SiteSealError) as info:
        ss.generate_site_seal(cpu, disk, salts)
    assert str(info.value) == message and info.value.__context__ is None


@pytest.mark.parametrize(
    "seal, salts, message",
    [
        ("", SALTS, "环境密文格式无效"),
        ("a" * 63, SALTS, "环境密文格式无效"),
        ("a" * 64, {"salt1": 1, "salt5": 1}, "动态盐不完整，缺少salt2"),
        ("a" * 64, with_salt("salt2", -1), "动态盐值必须在1-9之间"),
    ],
)
def test_extraction_checks(seal, salts, message):
    with pytest.raises(ss.SiteSealError) as info:
        ss.extract_credentials_from_cipher(seal, salts)
    assert str(info.value) == message and info.value.__context__ is None


def test_extraction_accepts_longer_and_non_hex_text():
    text = "密" * 30 + "z" * 40
    assert ss.extract_credentials_from_cipher(text, SALTS) == (text[1:5] + text[-3:], text[3:20] + text[-4:])


def test_an_uncomparable_salt_raises_the_comparison_error_unwrapped():
    for call in (lambda s: ss.generate_site_seal(CPU, DISK, s),
                 lambda s: ss.extract_credentials_from_cipher("a" * 64, s)):
        with pytest.raises(TypeError, match="^'<=' not supported between instances of 'int' and 'str'$"):
            call(with_salt("salt2", "3"))


def test_a_salt_that_cannot_repeat_or_index_fails_inside_the_guard():
    with pytest.raises(ss.SiteSealError) as info:
        ss.generate_site_seal(CPU, DISK, with_salt("salt4", 5.0))
    assert str(info.value) == "环境密文生成失败: can't multiply sequence by non-int of type 'float'"
    assert type(info.value.__context__) is TypeError and info.value.__cause__ is None
    with pytest.raises(ss.SiteSealError) as info:
        ss.extract_credentials_from_cipher("a" * 64, with_salt("salt1", 2.0))
    assert str(info.value) == ("提取凭证失败: slice indices must be integers or None or have an "
                               "__index__ method")


# ----- the degraded path ------------------------------------------------------------------------------


def test_fallback_hashes_the_fallback_texts_with_salts_of_1():
    seal, account, password = ss.generate_site_seal_with_fallback("CPU_FAILED", "", {})
    assert seal == digest_kernel.sha256_hash("DISK_FALLBACKCPU_FAILED")
    assert (account, password) == (seal[0:5] + seal[-1:], seal[0:20] + seal[-1:])
    assert ss.generate_site_seal_with_fallback("", "DISK_FAIL", {})[0] == digest_kernel.sha256_hash(
        "DISK_FAILCPU_FALLBACK")


def test_fallback_with_plain_identifiers_is_the_checked_generation():
    assert ss.generate_site_seal_with_fallback(CPU, DISK, SALTS) == ss.generate_site_seal(CPU, DISK, SALTS)
    with pytest.raises(ss.SiteSealError, match="^CPU序列号和硬盘ID不能为空$"):
        ss.generate_site_seal_with_fallback(CPU, "", SALTS)


def test_fallback_slices_unchecked_salts_as_python_does():
    seal, account, password = ss.generate_site_seal_with_fallback(
        "X_FAIL", DISK, {"salt1": 0, "salt2": -3, "salt4": 2, "salt5": 70})
    assert seal == digest_kernel.sha256_hash(DISK * 2)  # the CPU text repeated -3 times is empty
    assert account == seal[-4:5] + seal  # an empty head, then the whole seal
    assert password == seal[-1:20] + seal  # -0 selects everything


def test_hashing_error_is_wrapped_by_generation_and_not_by_the_fallback(monkeypatch):
    cause = digest_kernel.HashingError("SHA-256哈希计算失败: boom")

    def failing(text):
        raise cause

    monkeypatch.setattr(ss, "sha256_hash", failing)
    with pytest.raises(ss.SiteSealError) as info:
        ss.generate_site_seal(CPU, DISK, SALTS)
    assert str(info.value) == "环境密文生成失败: SHA-256哈希计算失败: boom"
    assert info.value.__context__ is cause and info.value.__cause__ is None
    with pytest.raises(digest_kernel.HashingError) as info:
        ss.generate_site_seal_with_fallback("CPU_FAIL", DISK, SALTS)
    assert info.value is cause


def test_a_short_digest_is_refused_inside_the_guard(monkeypatch):
    monkeypatch.setattr(ss, "sha256_hash", lambda text: "a" * 63)
    with pytest.raises(ss.SiteSealError) as info:
        ss.generate_site_seal(CPU, DISK, SALTS)
    assert str(info.value) == "环境密文生成失败: 哈希计算失败"
    assert type(info.value.__context__) is ss.SiteSealError and str(info.value.__context__) == "哈希计算失败"
    # The degraded path has no length test.
    assert ss.generate_site_seal_with_fallback("_FAIL", DISK, SALTS) == ("a" * 63, "a" * 7, "a" * 21)


# ----- verification ------------------------------------------------------------------------------------


def test_verify():
    seal = ss.generate_site_seal(CPU, DISK, SALTS)[0]
    assert ss.verify_site_seal(seal, CPU, DISK, SALTS) is True
    assert ss.verify_site_seal(salts=SALTS, disk_id=DISK, cpu_serial=CPU, site_seal=seal) is True
    first_letter = next(i for i, c in enumerate(seal) if c.isalpha())
    changed = seal[:first_letter] + seal[first_letter].upper() + seal[first_letter + 1:]
    for wrong in (changed, seal[:-1], seal + "0", "", "é" * 64, "\U0001f600" * 64):
        assert ss.verify_site_seal(wrong, CPU, DISK, SALTS) is False
    assert ss.verify_site_seal(seal, CPU, DISK, {"salt1": 1}) is False
    assert ss.verify_site_seal(seal, "", DISK, SALTS) is False
    assert ss.verify_site_seal(seal, CPU, DISK, with_salt("salt2", "3")) is False
    # The degraded path is never taken: marked identifiers go through the checks.
    assert ss.verify_site_seal(ss.generate_site_seal_with_fallback("_FAIL", "", {})[0], "_FAIL", "", {}) is False


@pytest.mark.parametrize(
    "returned",
    [("x" * 64, "a", "b"), ["x" * 64], ("x" * 64,), (), 5, None, ("é" * 64,), ("x" * 63 + "é",),
     (Eq("maybe"),), (Eq(ValueError("cannot compare")),), ("x" * 64).encode()],
)
def test_verify_takes_the_first_element_and_compares_as_python_does(monkeypatch, returned):
    for module in (ss, ref):
        monkeypatch.setattr(module, "generate_site_seal", lambda *args: returned)
    for seal in ("x" * 64, "é" * 64, "x"):
        assert outcome(ss.verify_site_seal, seal, CPU, DISK, SALTS) == outcome(
            ref.verify_site_seal, seal, CPU, DISK, SALTS)


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(2), GeneratorExit()])
def test_verify_lets_interrupts_and_exits_through(monkeypatch, interrupt):
    def interrupted(*args):
        raise interrupt

    monkeypatch.setattr(ss, "sha256_hash", interrupted)  # through the native generation
    with pytest.raises(type(interrupt)) as info:
        ss.verify_site_seal("x" * 64, CPU, DISK, SALTS)
    assert info.value is interrupt
    monkeypatch.setattr(ss, "generate_site_seal", interrupted)
    with pytest.raises(type(interrupt)):
        ss.verify_site_seal("x" * 64, CPU, DISK, SALTS)
    monkeypatch.setattr(ss, "generate_site_seal", lambda *a: (Eq(interrupt),))
    with pytest.raises(type(interrupt)):
        ss.verify_site_seal("x" * 64, CPU, DISK, SALTS)


def test_verify_uses_the_current_generation(monkeypatch):
    seen = []
    monkeypatch.setattr(ss, "generate_site_seal", lambda *args: seen.append(args) or ("s",))
    assert ss.verify_site_seal("s", CPU, DISK, SALTS) is True
    assert seen == [(CPU, DISK, SALTS)]
    monkeypatch.delattr(ss, "generate_site_seal")
    assert ss.verify_site_seal("s", CPU, DISK, SALTS) is False  # NameError is an ordinary failure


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

    def __neg__(self):
        return -3


class BadTruth:
    def __bool__(self):
        raise RuntimeError("no truth")


class Vague:
    """Its comparisons answer an object without a truth value."""

    def __ge__(self, other):
        return BadTruth()

    __le__ = __ge__


class Far(int):
    """An int whose start lands past the end of the seal and whose tail is everything."""

    def __sub__(self, other):
        return 70

    def __neg__(self):
        return 0


class Multiplier:
    """Passes the range test; a text times it is not a text."""

    def __le__(self, other):
        return True

    __ge__ = __le__

    def __rmul__(self, other):
        return 42


ODD = [True, False, 0, -1, -5, 10, 1, 9, 5.0, 2.5, float("nan"), "3", None, 2**70, -(2**70), 2**62,
       10**6, Fraction(3), Fraction(5, 2), Decimal(3), Always(), Unordered(), Vague(), Far(3),
       Multiplier()]


@pytest.mark.parametrize("value", ODD, ids=repr)
@pytest.mark.parametrize("key", ["salt1", "salt2", "salt4", "salt5"])
def test_odd_salts_match_python(key, value):
    salts = with_salt(key, value)
    seal = ss.generate_site_seal(CPU, DISK, SALTS)[0]
    same_outcome("generate_site_seal", CPU, DISK, salts)
    same_outcome("generate_site_seal_with_fallback", CPU, DISK, salts)
    same_outcome("generate_site_seal_with_fallback", "CPU_FAIL", "", salts)
    same_outcome("verify_site_seal", seal, CPU, DISK, salts)
    same_outcome("extract_credentials_from_cipher", seal, salts)
    same_outcome("extract_credentials_from_cipher", seal + "é" * 3, salts)


@pytest.mark.parametrize("key", ["salt1", "salt2", "salt4", "salt5"])
def test_missing_salts_default_to_1_on_the_degraded_path_only(key):
    salts = {k: v for k, v in SALTS.items() if k != key}
    same_outcome("generate_site_seal", CPU, DISK, salts)
    same_outcome("generate_site_seal_with_fallback", "CPU_FAIL", DISK, salts)
    same_outcome("extract_credentials_from_cipher", "f" * 64, salts)


class Logged:
    """Records every operation Python performs on it."""

    def __init__(self, log, value):
        self.log, self.value = log, value

    def __ge__(self, other):
        self.log.append((self.value, ">=", other))
        return True

    def __le__(self, other):
        self.log.append((self.value, "<=", other))
        return True

    def __index__(self):
        self.log.append((self.value, "index"))
        return self.value

    def __sub__(self, other):
        self.log.append((self.value, "-", other))
        return self.value - other

    def __neg__(self):
        self.log.append((self.value, "neg"))
        return -self.value


def test_operations_on_salts_run_in_pythons_order():
    logs = []
    for module in (ss, ref):
        log = []
        salts = {k: Logged(log, v) for k, v in SALTS.items()}
        seal = module.generate_site_seal(CPU, DISK, salts)[0]
        module.extract_credentials_from_cipher(seal, salts)
        module.generate_site_seal_with_fallback("_FAIL", DISK, salts)
        logs.append(log)
    assert logs[0] == logs[1] and len(logs[0]) == 14 + 10 + 6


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
        lambda text: tuple("x" * 70),
        lambda text: None,
        lambda text: 12345,
        lambda text: b"b" * 64,
        lambda text: text,  # the combined text itself
        raising(ValueError("digest failed")),
        raising(digest_kernel.HashingError("SHA-256哈希计算失败: x")),
    ]


@pytest.mark.parametrize("fake", fake_digests())
def test_odd_digests_match_python(monkeypatch, fake):
    for module in (ss, ref):
        monkeypatch.setattr(module, "sha256_hash", fake)
    for salts in (SALTS, {"salt1": 9, "salt2": 9, "salt4": 20, "salt5": 9}, with_salt("salt2", True)):
        same_outcome("generate_site_seal", CPU, DISK, salts)
        same_outcome("generate_site_seal_with_fallback", "_FAIL", DISK, salts)
        same_outcome("verify_site_seal", "a" * 64, CPU, DISK, salts)


@pytest.mark.parametrize(
    "cpu, disk, salts",
    [
        (CPU, DISK, SALTS),
        ("认证", "\ud800磁盘", SALTS),
        (CPU, DISK, with_salt("salt4", True)),
        (CPU, DISK, with_salt("salt2", Always())),
        ("_FAIL", DISK, {"salt2": -2, "salt4": 10**5}),
        ("_FAIL", "", {"salt4": 0, "salt2": 0}),  # the empty text is hashed as itself
    ],
)
def test_the_combined_text_reaches_a_replaced_sha256_hash(monkeypatch, cpu, disk, salts):
    seen = []

    def recording(text):
        seen.append(text)
        return digest_kernel.sha256_hash(text)

    for module in (ss, ref):
        monkeypatch.setattr(module, "sha256_hash", recording)
        got = [outcome(module.generate_site_seal, cpu, disk, salts),
               outcome(module.generate_site_seal_with_fallback, cpu, disk, salts)]
        seen.append(got)
    half = len(seen) // 2
    assert seen[:half] == seen[half:] and all(type(t) is str for t in seen[:half - 1])
    monkeypatch.undo()
    assert outcome(ss.generate_site_seal_with_fallback, cpu, disk, salts) == seen[-1][1]


def test_huge_repeat_counts_fail_as_python_does():
    for count, error in [(2**62, "repeated string is too long"),
                         (2**70, "cannot fit 'int' into an index-sized integer")]:
        with pytest.raises(OverflowError, match=f"^{error}$"):
            ss.generate_site_seal_with_fallback("_FAIL", DISK, {"salt4": count})


# ----- the module as published -------------------------------------------------------------------------


class Str(str):
    pass


@pytest.mark.parametrize(
    "fn, args, message",
    [
        (ss.generate_site_seal, (None, DISK, SALTS),
         "Argument 'cpu_serial' has incorrect type (expected str, got NoneType)"),
        (ss.generate_site_seal_with_fallback, (CPU, Str(DISK), SALTS),
         "Argument 'disk_id' has incorrect type (expected str, got Str)"),
        (ss.verify_site_seal, ("s", CPU, DISK, list(SALTS.items())),
         "Argument 'salts' has incorrect type (expected dict, got list)"),
        (ss.extract_credentials_from_cipher, (b"a" * 64, SALTS),
         "Argument 'site_seal' has incorrect type (expected str, got bytes)"),
    ],
)
def test_argument_type_errors(fn, args, message):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == message


def test_module_attributes_and_docstrings():
    lines = ss.__doc__.splitlines()
    assert lines[0] == "初始环境密文生成模块"
    assert {"用途：", "参考文档：", "限制条件："} <= set(lines)
    assert ss.sha256_hash is digest_kernel.sha256_hash and ss.Tuple is typing.Tuple
    assert ss.SiteSealError.__bases__ == (Exception,) and ss.SiteSealError.__doc__ == "环境密文生成异常"
    names = subprocess.run(
        [sys.executable, "-c", f"import {ss.__name__} as m; print(*[n for n in vars(m) if not n.startswith('__')])"],
        capture_output=True, text=True, check=True,
    ).stdout.split()
    assert names == ["Tuple", "sha256_hash", "SiteSealError", "generate_site_seal",
                     "generate_site_seal_with_fallback", "verify_site_seal", "extract_credentials_from_cipher"]
    docs = {
        ss.generate_site_seal: "生成初始环境密文及提取账户密码",
        ss.generate_site_seal_with_fallback: "生成初始环境密文（带降级处理）",
        ss.verify_site_seal: "验证初始环境密文",
        ss.extract_credentials_from_cipher: "从环境密文中提取账户和密码",
    }
    for fn, first in docs.items():
        assert fn.__doc__.splitlines()[0] == first
    ids = {"cpu_serial": "str", "disk_id": "str", "salts": "dict"}
    assert ss.generate_site_seal.__annotations__ == {**ids, "return": "Tuple[str, str, str]"}
    assert ss.generate_site_seal_with_fallback.__annotations__ == {**ids, "return": "tuple"}
    assert ss.verify_site_seal.__annotations__ == {"site_seal": "str", **ids, "return": "bool"}
    assert ss.extract_credentials_from_cipher.__annotations__ == {
        "site_seal": "str", "salts": "dict", "return": "Tuple[str, str]"}


def test_no_leaks(no_leak, monkeypatch):
    seal = ss.generate_site_seal(CPU, DISK, SALTS)[0]
    for fn, args in [
        (ss.generate_site_seal, (CPU, DISK, SALTS)),
        (ss.generate_site_seal, (CPU, DISK, with_salt("salt2", True))),
        (ss.generate_site_seal, (CPU, DISK, with_salt("salt4", 5.0))),
        (ss.generate_site_seal, (CPU, DISK, with_salt("salt5", "3"))),
        (ss.generate_site_seal, (CPU, DISK, {"salt1": 1})),
        (ss.generate_site_seal_with_fallback, ("_FAIL", "", {"salt2": Far(3), "salt5": -2})),
        (ss.verify_site_seal, (seal, CPU, DISK, SALTS)),
        (ss.verify_site_seal, (seal, CPU, DISK, with_salt("salt1", 0))),
        (ss.extract_credentials_from_cipher, (seal, SALTS)),
        (ss.extract_credentials_from_cipher, (seal, with_salt("salt1", 2.0))),
    ]:
        no_leak(fn, *args)
    monkeypatch.setattr(ss, "sha256_hash", lambda text: "a" * 10)
    no_leak(ss.generate_site_seal, CPU, DISK, SALTS)
    monkeypatch.setattr(ss, "generate_site_seal", lambda *args: (Eq(ValueError("x")),))
    no_leak(ss.verify_site_seal, seal, CPU, DISK, SALTS)

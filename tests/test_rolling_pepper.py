import fractions
import subprocess
import sys
import typing

import pytest
from outcomes import outcome, raised, returned
from reference import rolling_pepper as ref

from qen.domain.crypto_layer import rolling_pepper as rp
from qen.domain.crypto_layer import utils

KEYS = [f"salt{i}" for i in range(1, 11)]
KEY_800 = "d" * 8  # 8 characters, code points summing to 800
KEY_1234 = "e" * 11 + "{"  # 12 characters, code points summing to 1234


class Str(str):
    pass


class Dict(dict):
    pass


def same_outcome(native_fn, ref_fn, *args):
    got = outcome(native_fn, *args)
    assert got == outcome(ref_fn, *args)  # error classes compare by name: each rendering has its own
    return got


# ----- extract_rolling_peppers ---------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, weight, expected",
    [
        (KEY_800, 1700000000000123, [8, 3, 1, 1, 2, 3, 4, 4, 8, 3]),
        (KEY_1234, 7, [2, 7, 4, 9, 1, 1, 2, 4, 6, 8]),
    ],
)
def test_worked_examples(key, weight, expected):
    salts = rp.extract_rolling_peppers(key, weight)
    assert list(salts) == KEYS
    assert list(salts.values()) == expected
    assert all(type(v) is int for v in salts.values())
    assert rp.extract_rolling_peppers(weight_param=weight, personal_key=key) == salts


@pytest.mark.parametrize("length", [10, 20, 30, 100])
def test_salt7_is_4_when_the_key_length_ends_in_0(length):
    assert rp.extract_rolling_peppers("k" * length, 1700000000000123)["salt7"] == 4


PERSONAL_KEYS = [
    KEY_800,
    KEY_1234,
    "Qk7vR2mX9pLs4TnW",
    "认知信息加密个人密钥",  # 2-byte storage
    "\U0001f511\U0001f510key-密钥🗝",  # 4-byte storage
    "\ud800\udfff" * 4,  # lone surrogates count by their code points
    "\x00" * 8,  # A = 0
    "\xff" * 9,
    "k" * 11,
    "x" * 123457,
    "中" * 99999 + "\U0010ffff",
]
WEIGHTS = [
    1, 7, 9, 10, 11, 20, 99, 100, 105, 1000, 1700000000000123, 17000000000001234567,
    2**63 - 1, 2**63, 2**64 + 5, 10**39 + 123, 10**40, 123456789 * 10**60 + 98,
]


@pytest.mark.parametrize("key", PERSONAL_KEYS)
def test_matches_the_reference_and_always_validates(key):
    for weight in WEIGHTS:
        kind, _, salts = same_outcome(rp.extract_rolling_peppers, ref.extract_rolling_peppers, key, weight)
        assert kind == "returned" and list(salts) == KEYS
        assert rp.validate_salts(salts) is True
        assert set(salts.values()) <= set(range(1, 10))


@pytest.mark.parametrize(
    "key, weight, message",
    [
        ("", 1700000000000123, "个人密钥必须至少8位字符"),
        ("abcdefg", 1700000000000123, "个人密钥必须至少8位字符"),
        ("密钥" * 3 + "\U0001f511", 1700000000000123, "个人密钥必须至少8位字符"),
        ("abcdefg", 0, "个人密钥必须至少8位字符"),  # the key is checked first
        ("abcdefgh", 0, "权重参数必须是正整数"),
        ("abcdefgh", -5, "权重参数必须是正整数"),
        ("abcdefgh", -(10**40), "权重参数必须是正整数"),
        ("abcdefgh", -(2**63), "权重参数必须是正整数"),
    ],
)
def test_input_errors(key, weight, message):
    with pytest.raises(rp.RollingPepperError) as info:
        rp.extract_rolling_peppers(key, weight)
    assert str(info.value) == message and info.value.args == (message,)
    assert info.value.__context__ is None and info.value.__cause__ is None
    same_outcome(rp.extract_rolling_peppers, ref.extract_rolling_peppers, key, weight)


def test_weight_beyond_the_str_digit_limit_fails_as_str_does():
    huge = 10**5000 + 42
    _, kind, message, *_ = same_outcome(rp.extract_rolling_peppers, ref.extract_rolling_peppers, "abcdefgh", huge)
    assert kind == "ValueError" and "4300" in message

    old = sys.get_int_max_str_digits()
    sys.set_int_max_str_digits(0)
    try:
        salts = rp.extract_rolling_peppers("abcdefgh", huge)
        assert salts == ref.extract_rolling_peppers("abcdefgh", huge)
        assert salts["salt5"] == 4 and salts["salt2"] == 2
    finally:
        sys.set_int_max_str_digits(old)


@pytest.mark.parametrize(
    "args, expected",
    [
        (("abcdefgh", 17.9), rp.extract_rolling_peppers("abcdefgh", 17)),  # int() truncates
        (("abcdefgh", True), rp.extract_rolling_peppers("abcdefgh", 1)),
        (("abcdefgh", fractions.Fraction(23, 2)), rp.extract_rolling_peppers("abcdefgh", 11)),
    ],
)
def test_numbers_are_converted_with_int(args, expected):
    assert rp.extract_rolling_peppers(*args) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        ((None, 10), "Argument 'personal_key' has incorrect type (expected str, got NoneType)"),
        ((Str("abcdefgh"), 10), "Argument 'personal_key' has incorrect type (expected str, got Str)"),
        ((b"abcdefgh", 10), "Argument 'personal_key' has incorrect type (expected str, got bytes)"),
        (("abcdefgh", "10"), "Argument 'weight_param' has incorrect type (expected int, got str)"),
        (("abcdefgh", None), "Argument 'weight_param' has incorrect type (expected int, got NoneType)"),
    ],
)
def test_argument_type_errors(args, message):
    with pytest.raises(TypeError) as info:
        rp.extract_rolling_peppers(*args)
    assert str(info.value) == message


def test_a_fraction_of_one_is_refused_as_zero():
    with pytest.raises(rp.RollingPepperError, match="^权重参数必须是正整数$"):
        rp.extract_rolling_peppers("abcdefgh", 0.9)


# ----- salt5 goes through the module's safe_int -------------------------------------------------


@pytest.fixture
def fake_safe_int(monkeypatch):
    """Installs fn as safe_int in both renderings; returns the list of texts it was given."""
    seen = []

    def install(fn):
        def recording(text):
            seen.append(text)
            return fn(text)

        monkeypatch.setattr(rp, "safe_int", recording)
        monkeypatch.setattr(ref, "safe_int", recording)
        return seen

    return install


@pytest.mark.parametrize(
    "fn, weight, salt5",
    [
        (lambda t: 7, 1700000000000123, 7),
        (lambda t: 0, 1700000000000123, 1),  # 0 is replaced
        (lambda t: 0.0, 1700000000000123, 1),  # equal to 0
        (lambda t: "0", 1700000000000123, "0"),  # not equal to 0: kept as it is
        (lambda t: 42, 10**40 + 90, 42),
        (lambda t: None, 55, None),
    ],
)
def test_replaced_safe_int_is_used_and_its_result_kept(fake_safe_int, fn, weight, salt5):
    seen = fake_safe_int(fn)
    salts = rp.extract_rolling_peppers("abcdefgh", weight)
    assert salts["salt5"] == salt5 and type(salts["salt5"]) is type(salt5)
    assert seen == [str(weight)[-2]]
    assert salts == ref.extract_rolling_peppers("abcdefgh", weight)


def test_safe_int_is_not_called_for_a_one_digit_weight(fake_safe_int):
    seen = fake_safe_int(lambda t: 0 / 0)
    assert rp.extract_rolling_peppers("abcdefgh", 7)["salt5"] == 1
    assert seen == []


def test_safe_int_errors_pass_through_unchanged(fake_safe_int):
    error = LookupError("bad digit")

    def failing(text):
        raise error

    fake_safe_int(failing)
    with pytest.raises(LookupError) as info:
        rp.extract_rolling_peppers("abcdefgh", 1700000000000123)
    assert info.value is error
    with pytest.raises(LookupError):
        rp.extract_single_salt("abcdefgh", 1700000000000123, 1)


def test_missing_safe_int_is_a_name_error(monkeypatch):
    monkeypatch.delattr(rp, "safe_int")
    with pytest.raises(NameError, match="^name 'safe_int' is not defined$"):
        rp.extract_rolling_peppers("abcdefgh", 1700000000000123)
    assert rp.extract_rolling_peppers("abcdefgh", 7)["salt5"] == 1


def test_restoring_safe_int_brings_the_native_path_back(monkeypatch):
    expected = rp.extract_rolling_peppers("abcdefgh", 1700000000000123)
    monkeypatch.setattr(rp, "safe_int", lambda t: 9)
    assert rp.extract_rolling_peppers("abcdefgh", 1700000000000123)["salt5"] == 9
    monkeypatch.undo()
    assert rp.safe_int is utils.safe_int
    assert rp.extract_rolling_peppers("abcdefgh", 1700000000000123) == expected


# ----- get_salt ------------------------------------------------------------------------------------

SALTS = rp.extract_rolling_peppers(KEY_800, 1700000000000123)


@pytest.mark.parametrize(
    "salts, number, expected",
    [
        (SALTS, 1, returned(8)),
        (SALTS, 5, returned(2)),
        (SALTS, 0, raised("RollingPepperError", "动态盐编号必须在1-5之间")),
        (SALTS, 6, raised("RollingPepperError", "动态盐编号必须在1-5之间")),
        (SALTS, 10, raised("RollingPepperError", "动态盐编号必须在1-5之间")),
        (SALTS, -(10**40), raised("RollingPepperError", "动态盐编号必须在1-5之间")),
        (SALTS, 10**40, raised("RollingPepperError", "动态盐编号必须在1-5之间")),
        ({}, 3, raised("RollingPepperError", "动态盐3不存在")),
        ({}, 6, raised("RollingPepperError", "动态盐编号必须在1-5之间")),  # the range comes first
        ({"salt10": 1, "salt01": 1}, 1, raised("RollingPepperError", "动态盐1不存在")),
        ({"salt2": None}, 2, raised("TypeError", "Expected int, got NoneType")),
    ],
)
def test_get_salt(salts, number, expected):
    assert outcome(rp.get_salt, salts, number) == expected
    assert outcome(rp.get_salt, salt_number=number, salts=salts) == expected
    if expected[1] != "TypeError":  # the result check belongs to the native boundary
        same_outcome(rp.get_salt, ref.get_salt, salts, number)


@pytest.mark.parametrize(
    "value, expected",
    [(7, 7), (2.9, 2), (True, 1), (fractions.Fraction(9, 2), 4), (10**40, 10**40), (-3, -3)],
)
def test_get_salt_returns_the_stored_value_as_int(value, expected):
    result = rp.get_salt({"salt4": value}, 4)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("number, key", [(3.99, "salt3"), (True, "salt1"), (fractions.Fraction(5, 1), "salt5")])
def test_get_salt_number_goes_through_int(number, key):
    assert rp.get_salt({key: 6}, number) == 6


@pytest.mark.parametrize(
    "args, message",
    [
        ((Dict(SALTS), 1), "Argument 'salts' has incorrect type (expected dict, got Dict)"),
        ((None, 1), "Argument 'salts' has incorrect type (expected dict, got NoneType)"),
        ((list(SALTS.items()), 1), "Argument 'salts' has incorrect type (expected dict, got list)"),
        ((SALTS, "1"), "Argument 'salt_number' has incorrect type (expected int, got str)"),
    ],
)
def test_get_salt_argument_type_errors(args, message):
    with pytest.raises(TypeError) as info:
        rp.get_salt(*args)
    assert str(info.value) == message


def test_get_salt_key_removed_during_the_lookup_raises_key_error():
    class Sneaky(str):
        """Compares equal to 'salt2' once and removes itself from the dict while doing so."""

        def __hash__(self):
            return hash("salt2")

        def __eq__(self, other):
            salts.pop(self, None)
            return False

    salts = {}
    salts[Sneaky("x")] = 1
    salts["salt2"] = 5
    assert outcome(rp.get_salt, salts, 2) == outcome(ref.get_salt, dict(salts), 2) == returned(5)


# ----- validate_salts ------------------------------------------------------------------------------


class Picky(int):
    """An int whose comparisons say it is out of range."""

    def __lt__(self, other):
        return True


class Loud(int):
    def __lt__(self, other):
        raise ArithmeticError("no comparisons")


class LooksLikeInt:
    """Not an int, but claims to be one through __class__ (isinstance honours that)."""

    __class__ = int

    def __init__(self, v):
        self.v = v

    def __lt__(self, other):
        return self.v < other

    def __gt__(self, other):
        return self.v > other


def with_salt(i, value):
    salts = dict(SALTS)
    salts[f"salt{i}"] = value
    return salts


def without(i):
    salts = dict(SALTS)
    del salts[f"salt{i}"]
    return salts


@pytest.mark.parametrize(
    "salts, expected",
    [
        (SALTS, returned(True)),
        ({**SALTS, "salt11": 0, 3: "x"}, returned(True)),  # other keys are ignored
        (dict(reversed(list(SALTS.items()))), returned(True)),
        ({}, returned(False)),
        (without(10), returned(False)),
        (without(1), returned(False)),
        *[(with_salt(i, v), returned(False)) for i in (1, 6, 10) for v in (0, 10, 5.0, -1, 10**40, "5", None)],
        (with_salt(3, True), returned(True)),  # True counts as 1
        (with_salt(3, False), returned(False)),
        (with_salt(3, 9), returned(True)),
        (with_salt(3, Picky(5)), returned(False)),
        (with_salt(3, LooksLikeInt(5)), returned(True)),
        (with_salt(3, LooksLikeInt(12)), returned(False)),
        (with_salt(3, Loud(5)), raised("ArithmeticError", "no comparisons")),
        ({**with_salt(1, 0), "salt2": Loud(5)}, returned(False)),  # the first bad value decides
        ({**with_salt(3, Loud(5)), "salt10": None}, raised("ArithmeticError", "no comparisons")),
        ({**without(10), "salt3": Loud(5)}, returned(False)),  # every key is checked before any value
    ],
)
def test_validate_salts(salts, expected):
    assert outcome(rp.validate_salts, salts) == expected
    assert outcome(rp.validate_salts, dict(salts)) == outcome(ref.validate_salts, dict(salts))
    if expected[0] == "returned":
        assert rp.validate_salts(salts=salts) is expected[2]


def test_validate_salts_refuses_non_dicts():
    with pytest.raises(TypeError) as info:
        rp.validate_salts(Dict(SALTS))
    assert info.value.args == ("Argument 'salts' has incorrect type (expected dict, got Dict)",)


# ----- extract_single_salt -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "key, weight, number",
    [
        (KEY_800, 1700000000000123, n) for n in range(1, 6)
    ]
    + [
        (KEY_1234, 7, 5),
        ("认知信息加密个人密钥", 10**40, 2),
        (KEY_800, 1700000000000123, 6),
        (KEY_800, 1700000000000123, 0),
        ("short", 1700000000000123, 6),  # the key is checked before the number
        (KEY_800, 0, 3),
    ],
)
def test_extract_single_salt_matches_the_reference(key, weight, number):
    got = same_outcome(rp.extract_single_salt, ref.extract_single_salt, key, weight, number)
    assert outcome(rp.extract_single_salt, salt_number=number, weight_param=weight, personal_key=key) == got


def test_extract_single_salt_worked_example():
    assert [rp.extract_single_salt(KEY_800, 1700000000000123, n) for n in range(1, 6)] == [8, 3, 1, 1, 2]


def test_extract_single_salt_uses_the_current_functions(monkeypatch):
    calls = []

    def fake_extract(personal_key, weight_param):
        calls.append(("extract", personal_key, weight_param))
        return {"salt1": 4.5}

    monkeypatch.setattr(rp, "extract_rolling_peppers", fake_extract)
    assert rp.extract_single_salt("ab", 17.5, 1) == 4  # the original get_salt reads the fake map
    assert calls == [("extract", "ab", 17)]

    monkeypatch.setattr(rp, "get_salt", lambda salts, n: ("get", salts, n))
    with pytest.raises(TypeError, match="^Expected int, got tuple$"):
        rp.extract_single_salt("ab", 17, 1)

    monkeypatch.setattr(rp, "get_salt", lambda salts, n: 2.5)
    assert rp.extract_single_salt("ab", 17, True) == 2


def test_extract_single_salt_hands_a_non_dict_to_get_salt(monkeypatch):
    monkeypatch.setattr(rp, "extract_rolling_peppers", lambda k, w: [("salt1", 3)])
    with pytest.raises(TypeError, match=r"^Argument 'salts' has incorrect type \(expected dict, got list\)$"):
        rp.extract_single_salt("abcdefgh", 17, 1)


def test_extract_single_salt_with_only_get_salt_replaced(monkeypatch):
    seen = []
    monkeypatch.setattr(rp, "get_salt", lambda salts, n: seen.append((salts, n)) or 9)
    assert rp.extract_single_salt(KEY_800, 1700000000000123, 8) == 9
    assert seen == [(SALTS, 8)]


@pytest.mark.parametrize("name", ["extract_rolling_peppers", "get_salt"])
def test_extract_single_salt_without_a_function_is_a_name_error(monkeypatch, name):
    monkeypatch.delattr(rp, name)
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        rp.extract_single_salt(KEY_800, 1700000000000123, 1)


def test_errors_are_looked_up_at_call_time(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(rp, "RollingPepperError", Replacement)
    with pytest.raises(Replacement, match="^动态盐编号必须在1-5之间$"):
        rp.extract_single_salt(KEY_800, 1700000000000123, 7)


# ----- the module as published ---------------------------------------------------------------------


def test_module_attributes_and_docstrings():
    lines = rp.__doc__.splitlines()
    assert lines[0] == "动态盐提取模块"
    for line in ("用途：", "参考文档：", "限制条件：", "- 动态盐1-10均为个位数字（1-9）", "- 计算结果为0时取特定值（各盐不同）"):
        assert line in lines
    assert rp.Dict is typing.Dict and rp.safe_int is utils.safe_int
    assert not hasattr(rp, "logger")
    assert rp.RollingPepperError.__bases__ == (Exception,)
    assert rp.RollingPepperError.__doc__ == "动态盐提取异常"
    assert rp.RollingPepperError.__module__ == "qen.domain.crypto_layer.rolling_pepper"
    names = subprocess.run(
        [sys.executable, "-c", f"import {rp.__name__} as m; print(*[n for n in vars(m) if not n.startswith('__')])"],
        capture_output=True, text=True, check=True,
    ).stdout.split()
    assert names == ["Dict", "safe_int", "RollingPepperError", "extract_rolling_peppers", "get_salt",
                     "validate_salts", "extract_single_salt"]
    docs = {
        rp.extract_rolling_peppers: "提取动态盐1-10",
        rp.get_salt: "获取指定编号的动态盐",
        rp.validate_salts: "验证动态盐字典的有效性",
        rp.extract_single_salt: "提取单个动态盐",
    }
    for fn, first in docs.items():
        assert fn.__doc__.splitlines()[0] == first
    assert rp.extract_rolling_peppers.__annotations__ == {
        "personal_key": "str", "weight_param": "int", "return": "Dict[str, int]"}
    assert rp.get_salt.__annotations__ == {"salts": "Dict[str, int]", "salt_number": "int", "return": "int"}
    assert rp.validate_salts.__annotations__ == {"salts": "Dict[str, int]", "return": "bool"}
    assert rp.extract_single_salt.__annotations__ == {
        "personal_key": "str", "weight_param": "int", "salt_number": "int", "return": "int"}


def test_the_maps_handed_out_are_independent():
    first = rp.extract_rolling_peppers(KEY_800, 1700000000000123)
    first["salt1"] = 99
    first.clear()
    assert rp.extract_rolling_peppers(KEY_800, 1700000000000123) == SALTS


def test_no_leaks(no_leak, monkeypatch):
    for fn, args in [
        (rp.extract_rolling_peppers, ("认知信息加密个人密钥", 1700000000000123)),
        (rp.extract_rolling_peppers, (KEY_800, 10**40)),
        (rp.extract_rolling_peppers, ("short", 10)),
        (rp.extract_rolling_peppers, (KEY_800, 0)),
        (rp.get_salt, (SALTS, 3)),
        (rp.get_salt, ({}, 3)),
        (rp.validate_salts, (SALTS,)),
        (rp.validate_salts, (with_salt(3, Picky(5)),)),
        (rp.extract_single_salt, (KEY_800, 1700000000000123, 2)),
        (rp.extract_single_salt, (KEY_800, 1700000000000123, 7)),
    ]:
        no_leak(fn, *args)
    monkeypatch.setattr(rp, "safe_int", lambda t: 0)
    no_leak(rp.extract_rolling_peppers, KEY_800, 1700000000000123)
    monkeypatch.setattr(rp, "get_salt", lambda s, n: 2.5)
    no_leak(rp.extract_single_salt, KEY_800, 1700000000000123, 2)

import logging
import random
import sys
import typing

import pytest
from outcomes import outcome
from reference import anchor_reader as ref

from qen.domain.crypto_layer import anchor_reader as ar
from qen.domain.crypto_layer import utils

LOGGER = "qen.domain.crypto_layer.anchor_reader"
MISSING = "root_key format missing weight parameter, using default value 1000"
NON_NUMERIC = "root_key format contains non-numeric weight parameter, using default value 1000"
DELETED = object()


class Str(str):
    pass


class WeightError(ValueError):
    pass


@pytest.fixture
def records(caplog):
    """Returns take(name): the (level, message) of the records that logger `name` logged since the
    last take(name)."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    caplog.set_level(logging.DEBUG, logger=ref.__name__)

    def take(name=LOGGER):
        taken = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == name]
        caplog.records[:] = [r for r in caplog.records if r.name != name]
        return taken

    return take


@pytest.fixture
def patch_both(monkeypatch):
    """Replaces (or deletes) a module attribute in the module and in the reference rendering."""

    def patch(name, value):
        for module in (ar, ref):
            if value is DELETED:
                monkeypatch.delattr(module, name)
            else:
                monkeypatch.setattr(module, name, value, raising=False)

    return patch


# ----- splitting ----------------------------------------------------------------------------------

ROOT_KEYS = [
    # root key, personal key, weight parameter, the DEBUG message logged (if any)
    ("abc123_12345", "abc123", 12345, None),
    ("abc123", "abc123", 1000, MISSING),
    ("", "", 1000, None),
    ("_12345", "", 12345, None),
    ("abc123_1700000000000123", "abc123", 1700000000000123, None),
    ("abc123_12a45", "abc123", 1000, NON_NUMERIC),
    ("abc123_", "abc123", 1000, NON_NUMERIC),
    ("_", "", 1000, NON_NUMERIC),
    ("a_b_1", "a", 1000, NON_NUMERIC),  # cut at the first "_" only
    # whatever safe_int accepts passes through, digit-group underscores and signs included
    ("a_1_000", "a", 1000, None),
    ("a_1_2", "a", 12, None),
    ("k_ 42 ", "k", 42, None),
    ("k_-5", "k", -5, None),
    ("k_0", "k", 0, None),
    ("k_007", "k", 7, None),
    ("k_999999999999999999", "k", 999999999999999999, None),
    ("k_9999999999999999999", "k", 9999999999999999999, None),
    ("k_18446744073709551615", "k", 2**64 - 1, None),
    ("k_18446744073709551616", "k", 2**64, None),
    ("k_99999999999999999999", "k", 10**20 - 1, None),
    ("k_" + "9" * 40, "k", 10**40 - 1, None),
    ("k_" + "1" * 5000, "k", 1000, NON_NUMERIC),  # int()'s digit limit is a ValueError too
    # every storage kind of str
    ("密钥_12345", "密钥", 12345, None),
    ("密钥", "密钥", 1000, MISSING),
    ("密_钥", "密", 1000, NON_NUMERIC),
    ("密钥_" + "1" * 25, "密钥", int("1" * 25), None),
    ("é_7", "é", 7, None),
    ("é", "é", 1000, MISSING),
    ("😀key_5", "😀key", 5, None),
    ("k_١٢٣", "k", 123, None),  # Arabic-Indic digits are digits to int()
    ("\x00_1", "\x00", 1, None),
]


@pytest.mark.parametrize("root_key, personal, weight, message", ROOT_KEYS)
def test_root_keys(records, root_key, personal, weight, message):
    logged = [(logging.DEBUG, message)] if message else []
    result = ar.parse_root_key(root_key)
    assert type(result) is tuple and type(result[0]) is str and type(result[1]) is int
    assert result == (personal, weight)
    assert records() == logged
    assert ar.get_personal_key(root_key) == personal
    assert records() == logged
    assert ar.get_weight_param(root_key) == weight
    assert records() == logged
    assert ref.parse_root_key(root_key) == result
    assert records(ref.__name__) == logged


def test_same_results_when_safe_int_is_called_through_python(monkeypatch, records):
    monkeypatch.setattr(ar, "safe_int", lambda text: utils.safe_int(text))
    for root_key, personal, weight, message in ROOT_KEYS:
        assert ar.parse_root_key(root_key) == (personal, weight)
        assert records() == ([(logging.DEBUG, message)] if message else [])


def test_digit_strings_convert_exactly():
    rng = random.Random(2024)
    texts = ["0" * 20, "0" * 19 + "1", "1" + "0" * 19, "12345678", "123456789", "1234567890123456"]
    texts += ["".join(rng.choice("0123456789") for _ in range(rng.randint(1, 24))) for _ in range(3000)]
    for text in texts:
        assert ar.parse_root_key("key_" + text) == ("key", int(text)), text


@pytest.mark.parametrize("odd", ["/", ":", " ", "a", "\x00", "\x7f", "_", "é", "٣", "０", "\U0001d7ce"])
def test_one_odd_character_anywhere_in_the_weight(odd):
    digits = "17000000000001234567"
    for i in range(len(digits)):
        root_key = "key_" + digits[:i] + odd + digits[i + 1 :]
        assert outcome(ar.parse_root_key, root_key) == outcome(ref.parse_root_key, root_key), root_key


def test_keyword_calls():
    assert ar.parse_root_key(root_key="abc123_12345") == ar.parse_root_key("abc123_12345") == ("abc123", 12345)
    assert ar.get_personal_key(root_key="abc123_12345") == "abc123"
    assert ar.get_weight_param(root_key="abc123") == 1000


# ----- argument errors ----------------------------------------------------------------------------


@pytest.mark.parametrize("fn", [ar.parse_root_key, ar.get_personal_key, ar.get_weight_param])
@pytest.mark.parametrize("value", [None, b"abc_1", 5, True, 3.9, 10**40, ["abc_1"], Str("abc_1")])
def test_root_key_must_be_exactly_str(records, fn, value):
    with pytest.raises(TypeError) as info:
        fn(value)
    assert str(info.value) == f"Argument 'root_key' has incorrect type (expected str, got {type(value).__name__})"
    assert bool(getattr(info.value, "__notes__", None)) == isinstance(value, str)
    assert records() == []


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ar.parse_root_key(), "parse_root_key() takes exactly 1 positional argument (0 given)"),
        (lambda: ar.get_weight_param("a", "b"), "get_weight_param() takes exactly 1 positional argument (2 given)"),
        (lambda: ar.get_personal_key(key="a"), "get_personal_key() got an unexpected keyword argument 'key'"),
    ],
)
def test_argument_count_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# ----- module-level names replaced at run time ----------------------------------------------------


def test_replaced_safe_int_receives_the_text_after_the_first_separator(monkeypatch, records):
    seen = []
    monkeypatch.setattr(ar, "safe_int", lambda text: seen.append(text) or 7)
    assert [ar.parse_root_key(k) for k in ["k_1_2", "密钥_123", "k_", "k", ""]] == [
        ("k", 7), ("密钥", 7), ("k", 7), ("k", 1000), ("", 1000),
    ]
    assert seen == ["1_2", "123", ""] and all(type(t) is str for t in seen)
    assert records() == [(logging.DEBUG, MISSING)]


def raises(error):
    def fn(*args):
        raise error

    return fn


@pytest.mark.parametrize(
    "replacement",
    [
        raises(WeightError("subclass")),  # except ValueError catches subclasses
        raises(UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad")),
        raises(TypeError("not a weight")),
        raises(KeyError("k")),
        lambda text: "not an int",
        lambda text: 2.5,
        lambda text: None,
    ],
)
def test_replaced_safe_int_against_reference(patch_both, records, replacement):
    patch_both("safe_int", replacement)
    for root_key in ["abc_123", "abc", ""]:
        assert outcome(ar.parse_root_key, root_key) == outcome(ref.parse_root_key, root_key)
        assert records() == records(ref.__name__)


def test_errors_other_than_value_error_propagate_unchanged(monkeypatch, records):
    error = TypeError("boom")
    monkeypatch.setattr(ar, "safe_int", raises(error))
    for fn in (ar.parse_root_key, ar.get_personal_key, ar.get_weight_param):
        with pytest.raises(TypeError) as info:
            fn("abc_123")
        assert info.value is error
    monkeypatch.setattr(ar, "safe_int", raises(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        ar.parse_root_key("abc_123")
    assert records() == []


def test_missing_safe_int_is_a_name_error(monkeypatch):
    monkeypatch.delattr(ar, "safe_int")
    assert ar.parse_root_key("abc") == ("abc", 1000)
    with pytest.raises(NameError, match="^name 'safe_int' is not defined$"):
        ar.parse_root_key("abc_1")


@pytest.mark.parametrize(
    "caught, replacement",
    [
        (KeyError, raises(KeyError("k"))),  # now caught
        (KeyError, utils.safe_int),  # a real ValueError is no longer caught
        ((KeyError, ValueError), raises(KeyError("k"))),
        ((KeyError, ValueError), utils.safe_int),
        (42, utils.safe_int),  # not an exception class: TypeError
        ((ValueError, 42), utils.safe_int),
    ],
)
def test_except_clause_uses_the_current_value_error_name(patch_both, records, caught, replacement):
    patch_both("ValueError", caught)
    patch_both("safe_int", replacement)
    for root_key in ["abc_x", "abc_1"]:
        got = outcome(ar.parse_root_key, root_key)
        assert got == outcome(ref.parse_root_key, root_key)
        assert records() == records(ref.__name__)
    if caught == 42:
        assert got == ("returned", tuple, ("abc", 1))  # the clause is only evaluated on a failure
        with pytest.raises(TypeError, match="^catching classes that do not inherit from BaseException is not allowed$") as info:
            ar.parse_root_key("abc_x")
        assert type(info.value.__context__) is ValueError


def test_replaced_default_weight_param(patch_both, records):
    patch_both("DEFAULT_WEIGHT_PARAM", 7)
    for root_key in ["", "abc", "abc_x", "abc_5"]:
        assert outcome(ar.parse_root_key, root_key) == outcome(ref.parse_root_key, root_key)
    assert [ar.parse_root_key(k) for k in ["", "abc", "abc_x"]] == [("", 7), ("abc", 7), ("abc", 7)]
    assert [m for _, m in records()] == [MISSING, NON_NUMERIC, MISSING, NON_NUMERIC]  # still name 1000
    patch_both("DEFAULT_WEIGHT_PARAM", 2.9)
    assert ar.parse_root_key("abc") == ("abc", 2.9)
    assert ar.get_weight_param("abc") == 2 and type(ar.get_weight_param("abc")) is int
    patch_both("DEFAULT_WEIGHT_PARAM", "x")
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        ar.get_weight_param("abc")


def test_missing_default_weight_param(patch_both, records):
    patch_both("DEFAULT_WEIGHT_PARAM", DELETED)
    assert ar.parse_root_key("abc_5") == ("abc", 5)
    for root_key, context in [("", type(None)), ("abc", type(None)), ("abc_x", ValueError)]:
        for fn in (ar.parse_root_key, ref.parse_root_key):
            with pytest.raises(NameError, match="^name 'DEFAULT_WEIGHT_PARAM' is not defined$") as info:
                fn(root_key)
            assert type(info.value.__context__) is context
    # logged before the default is looked up
    assert [m for _, m in records()] == [MISSING, NON_NUMERIC]


class RecordingLogger:
    def __init__(self, error=None):
        self.calls, self.error = [], error

    def debug(self, message):
        self.calls.append((message, type(sys.exception())))
        if self.error is not None:
            raise self.error


def test_replaced_logger_sees_the_value_error_being_handled(monkeypatch):
    native, python = RecordingLogger(), RecordingLogger()
    monkeypatch.setattr(ar, "logger", native)
    monkeypatch.setattr(ref, "logger", python)
    for root_key in ["abc", "abc_x", "abc_1", ""]:
        ar.parse_root_key(root_key)
        ref.parse_root_key(root_key)
    assert native.calls == python.calls == [(MISSING, type(None)), (NON_NUMERIC, ValueError)]


@pytest.mark.parametrize("root_key, context", [("abc", type(None)), ("abc_x", ValueError)])
def test_logger_errors_propagate_with_python_context(patch_both, root_key, context):
    patch_both("logger", RecordingLogger(error=RuntimeError("log failed")))
    for fn in (ar.parse_root_key, ref.parse_root_key):
        with pytest.raises(RuntimeError, match="^log failed$") as info:
            fn(root_key)
        assert type(info.value.__context__) is context
    patch_both("logger", DELETED)
    with pytest.raises(NameError, match="^name 'logger' is not defined$"):
        ar.parse_root_key(root_key)


def test_the_callers_handled_exception_is_kept(monkeypatch):
    logger = RecordingLogger()
    monkeypatch.setattr(ar, "logger", logger)
    try:
        raise KeyError("outer")
    except KeyError as outer:
        assert ar.parse_root_key("abc_x") == ("abc", 1000)
        assert sys.exception() is outer
        assert ar.get_weight_param("abc") == 1000
        assert sys.exception() is outer
    assert sys.exception() is None
    assert logger.calls == [(NON_NUMERIC, ValueError), (MISSING, KeyError)]


@pytest.mark.parametrize(
    "make",
    [
        lambda: ["p", 5],
        lambda: ("p",),
        lambda: ("p", 5, 6),
        lambda: 5,
        lambda: iter(["p", 5]),
        lambda: {"p": 1, 2: 3},
        raises(LookupError("gone")),
    ],
    ids=["list", "short", "long", "int", "iterator", "dict", "raises"],
)
def test_getters_unpack_a_replaced_parse_root_key(patch_both, make):
    seen = []

    def fake(*args, **kwargs):
        seen.append((args, kwargs))
        return make()

    patch_both("parse_root_key", fake)
    for getter in ("get_personal_key", "get_weight_param"):
        assert outcome(getattr(ar, getter), "abc_1") == outcome(getattr(ref, getter), "abc_1")
    assert seen == [(("abc_1",), {})] * 4


def test_getter_results_are_checked(monkeypatch):
    monkeypatch.setattr(ar, "parse_root_key", lambda key: ("p", 2.9))
    assert ar.get_weight_param("k") == 2
    monkeypatch.setattr(ar, "parse_root_key", lambda key: (5, "x"))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        ar.get_personal_key("k")
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        ar.get_weight_param("k")
    monkeypatch.delattr(ar, "parse_root_key")
    with pytest.raises(NameError, match="^name 'parse_root_key' is not defined$"):
        ar.get_personal_key("k")


# ----- module -------------------------------------------------------------------------------------


def test_module_attributes():
    assert ar.__doc__ is None
    assert ar.safe_int is utils.safe_int
    assert ar.Tuple is typing.Tuple
    assert ar.logging is logging
    assert ar.logger is logging.getLogger(LOGGER)
    assert ar.DEFAULT_WEIGHT_PARAM == 1000 and type(ar.DEFAULT_WEIGHT_PARAM) is int
    assert ar.parse_root_key.__annotations__ == {"root_key": "str", "return": "Tuple[str, int]"}
    assert ar.get_personal_key.__annotations__ == {"root_key": "str", "return": "str"}
    assert ar.get_weight_param.__annotations__ == {"root_key": "str", "return": "int"}
    doc = ar.parse_root_key.__doc__
    assert doc.startswith("统一的根密钥解析接口\n")
    assert '"abc123_12345" -> ("abc123", 12345)' in doc and '"abc123" -> ("abc123", 1000)' in doc
    assert ar.get_personal_key.__doc__.startswith("获取个人密钥部分\n")
    assert ar.get_weight_param.__doc__.startswith("获取权重参数部分\n")


def in_except_block(fn, arg):
    try:
        raise KeyError("outer")
    except KeyError:
        fn(arg)


def test_no_leaks(no_leak, monkeypatch):
    for fn, arg in [
        (ar.parse_root_key, "abc123_1700000000000123"),
        (ar.parse_root_key, "abc123"),
        (ar.parse_root_key, ""),
        (ar.parse_root_key, "abc_x"),
        (ar.parse_root_key, "密钥_12345"),
        (ar.parse_root_key, "k_" + "9" * 30),
        (ar.parse_root_key, None),
        (ar.get_personal_key, "abc_1"),
        (ar.get_weight_param, "abc"),
    ]:
        no_leak(fn, arg)
    no_leak(in_except_block, ar.parse_root_key, "abc_x")
    monkeypatch.setattr(ar, "safe_int", lambda text: int(text))
    no_leak(ar.parse_root_key, "abc_12")
    no_leak(ar.parse_root_key, "密钥_x")
    monkeypatch.setattr(ar, "ValueError", 42, raising=False)
    no_leak(ar.parse_root_key, "abc_x")
    monkeypatch.setattr(ar, "parse_root_key", lambda key: ("p",))
    no_leak(ar.get_personal_key, "abc")

import random
import re
import time
import typing
from decimal import Decimal
from fractions import Fraction

import pytest
from outcomes import outcome
from reference import tally_maker as ref

from qen.domain.crypto_layer import tally_maker as tm
from qen.domain.crypto_layer import utils

W = 1700000000000123
TOO_LONG = 10**5000  # str() refuses it: over 4300 digits
LIMIT_MESSAGE = re.escape("Exceeds the limit (4300 digits) for integer string conversion")


def ids(value):
    """Test ids that str() can write (pytest would fail on ints over 4300 digits)."""
    if isinstance(value, int) and value.bit_length() > 10000:
        return f"int_of_{value.bit_length()}_bits"
    return None


# ----- worked examples ------------------------------------------------------------------------------


def test_generated_now_is_a_valid_16_digit_parameter():
    for make in (tm.generate_weight_parameter, tm.generate_weight_parameter_with_timestamp,
                 lambda: tm.generate_weight_parameter_with_timestamp(timestamp_ms=None)):
        before = int(time.time() * 1000)
        w = make()
        after = int(time.time() * 1000)
        assert type(w) is int and len(str(w)) == 16
        assert before <= w // 1000 <= after
        assert 100 <= w % 1000 <= 999
        assert tm.validate_weight_parameter(w) is True


def test_generation_with_a_timestamp_appends_three_random_digits():
    seen = {tm.generate_weight_parameter_with_timestamp(1700000000000) - 1700000000000 * 1000
            for _ in range(20000)}
    assert seen == set(range(100, 1000))  # every value of randint(100, 999), nothing else


def test_generation_draws_from_the_shared_generator_like_python():
    random.seed(2024)
    native = [tm.generate_weight_parameter_with_timestamp(1700000000000) for _ in range(50)]
    random.seed(2024)
    python = [ref.generate_weight_parameter_with_timestamp(1700000000000) for _ in range(50)]
    assert native == python


def test_parse_examples():
    parsed = tm.parse_weight_parameter(W)
    assert parsed == {"timestamp_ms": 1700000000000, "random_num": 123, "total_length": 16}
    assert list(parsed) == ["timestamp_ms", "random_num", "total_length"]
    assert tm.parse_weight_parameter(weight_param=1000) == {"timestamp_ms": 1, "random_num": 0,
                                                            "total_length": 4}
    with pytest.raises(tm.WeightGenerationError) as info:
        tm.parse_weight_parameter(999)
    assert str(info.value) == "权重参数格式无效" and info.value.__context__ is None


@pytest.mark.parametrize(
    "fn, position, digit",
    [
        (tm.get_weight_digit, 1, 1),
        (tm.get_weight_digit, 2, 7),
        (tm.get_weight_digit, 16, 3),
        (tm.get_weight_digit_from_end, 1, 3),
        (tm.get_weight_digit_from_end, 3, 1),
        (tm.get_weight_digit_from_end, 16, 1),
    ],
)
def test_digit_examples(fn, position, digit):
    assert fn(W, position) == digit
    assert fn(position=position, weight_param=W) == digit


@pytest.mark.parametrize("fn", [tm.get_weight_digit, tm.get_weight_digit_from_end])
@pytest.mark.parametrize(
    "weight, position, text",
    [(W, 0, "0"), (W, 17, "17"), (W, -1, "-1"), (W, 10**40, "1" + "0" * 40), (5, 2, "2"),
     (-(2**70), 2**63, str(2**63)), (10**40, 42, "42")],
)
def test_position_out_of_range(fn, weight, position, text):
    with pytest.raises(tm.WeightGenerationError) as info:
        fn(weight, position)
    assert str(info.value) == "位置" + text + "超出权重参数长度范围"
    assert info.value.args == (str(info.value),) and info.value.__context__ is None


@pytest.mark.parametrize(
    "value, valid",
    [(0, False), (-1, False), (-(10**17), False), (10**15 - 1, False), (10**15, True), (W, True),
     (2**63 - 1, True), (2**63, True), (10**20 - 1, True), (10**20, False), (-(2**64), False),
     (TOO_LONG, False), (-TOO_LONG, False), (True, False), (1e15, True), (9.99e19, True)],
    ids=ids,
)
def test_validate(value, valid):
    assert tm.validate_weight_parameter(value) is valid
    assert tm.validate_weight_parameter(weight_param=value) is valid


# ----- differential checks against the plain-Python rendering -------------------------------------------

INTS = [W, 1000, 999, 0, 7, -1, -123, -1234, -1700000000000123, 10**15, 10**19, 2**63 - 1, 2**63,
        -(2**63), -(2**63) - 1, 10**20 - 1, 10**40, -(10**40), 10**4299, 10**4300, TOO_LONG]
POSITIONS = [-(10**30), -1, 0, 1, 2, 3, 4, 16, 17, 20, 4300, 4301, 2**63, 10**40, TOO_LONG]


@pytest.mark.parametrize("value", INTS, ids=ids)
def test_parse_and_validate_match_python(value):
    assert outcome(tm.parse_weight_parameter, value) == outcome(ref.parse_weight_parameter, value)
    assert outcome(tm.validate_weight_parameter, value) == outcome(ref.validate_weight_parameter, value)


@pytest.mark.parametrize("value", INTS, ids=ids)
def test_digits_match_python(value):
    for position in POSITIONS:
        for name in ("get_weight_digit", "get_weight_digit_from_end"):
            native = outcome(getattr(tm, name), value, position)
            assert native == outcome(getattr(ref, name), value, position), (name, value, position)


class Log(list):
    def clock(self, value):
        return _Source(self, "time", value)

    def rand(self, value):
        return _Source(self, "randint", value)


class _Source:
    """Stands in for the time or random module: one method that records its call and returns
    or raises the given value."""

    def __init__(self, log, method, value):
        self.log, self.method, self.value = log, method, value

    def __getattr__(self, name):
        if name != self.method:
            raise AttributeError(name)

        def call(*args):
            if self.log is not None:
                self.log.append((name, args))
            if isinstance(self.value, BaseException):
                raise self.value
            return self.value

        return call


class Odd(int):
    def __str__(self):
        return "odd"


class Formatted:
    """Placed in the text the way an f-string field places it: through __format__."""

    def __format__(self, spec):
        return "321"

    def __str__(self):
        return "not a number"


NOW = 1700000000.1234

GENERATION_CASES = [
    (NOW, 456),
    (1e-3, 456),
    (-0.5, 456),  # int() truncates toward zero
    (-2.5, 456),
    (9.3e15, 456),  # milliseconds beyond a long long
    (-9.3e15, 456),
    (9223372036854775.0, 456),
    (1e300, 456),
    (float("nan"), 456),
    (float("inf"), 456),
    (float("-inf"), 456),
    (5, 456),
    (True, 456),
    (Decimal("1.5"), 456),
    (Fraction(7, 3), 456),
    ("7", 456),  # str * 1000, then int() of the repeated text
    ("x", 456),
    (None, 456),
    (RuntimeError("时钟故障"), 456),
    (NOW, ValueError("no entropy")),
    (NOW, "abc"),
    (NOW, "９９９"),  # int() reads non-ASCII digits
    (NOW, True),
    (NOW, 12.5),
    (NOW, -7),
    (NOW, 0),
    (NOW, 10**30),
    (NOW, TOO_LONG),
    (NOW, Odd(5)),
    (NOW, Formatted()),
    (NOW, Decimal("123")),
]


@pytest.mark.parametrize("clock, rand", GENERATION_CASES, ids=ids)
def test_generation_matches_python(monkeypatch, clock, rand):
    results = []
    for module in (tm, ref):
        log = Log()
        monkeypatch.setattr(module, "time", log.clock(clock))
        monkeypatch.setattr(module, "random", log.rand(rand))
        got = [outcome(module.generate_weight_parameter),
               outcome(module.generate_weight_parameter_with_timestamp),
               outcome(module.generate_weight_parameter_with_timestamp, None)]
        results.append((got, log))
    assert results[0] == results[1]


@pytest.mark.parametrize("timestamp", [1700000000000, 0, -5, 10**40, -(10**40), 2**63, TOO_LONG], ids=ids)
def test_generation_with_given_timestamp_matches_python(monkeypatch, timestamp):
    results = []
    for module in (tm, ref):
        log = Log()
        monkeypatch.setattr(module, "time", log.clock(RuntimeError("the clock must not be read")))
        monkeypatch.setattr(module, "random", log.rand(777))
        results.append((outcome(module.generate_weight_parameter_with_timestamp, timestamp), log))
    assert results[0] == results[1]
    assert results[0][1] == [("randint", (100, 999))]


def test_fixed_clock_and_random_give_the_expected_value(monkeypatch):
    log = Log()
    monkeypatch.setattr(tm, "time", log.clock(NOW))
    monkeypatch.setattr(tm, "random", log.rand(456))
    assert tm.generate_weight_parameter() == 1700000000123456
    assert log == [("time", ()), ("randint", (100, 999))]


def test_patched_functions_of_the_real_modules_are_used(monkeypatch):
    monkeypatch.setattr(time, "time", lambda: 1.0)
    monkeypatch.setattr(random, "randint", lambda a, b: b)
    assert tm.generate_weight_parameter() == 1000999
    assert tm.generate_weight_parameter_with_timestamp(42) == 42999


@pytest.mark.parametrize("name", ["time", "random"])
def test_missing_module_attribute_is_wrapped(monkeypatch, name):
    monkeypatch.delattr(tm, name)
    with pytest.raises(tm.WeightGenerationError) as info:
        tm.generate_weight_parameter()
    assert str(info.value) == f"权重参数生成失败: name '{name}' is not defined"
    assert isinstance(info.value.__context__, NameError)


def test_generation_failure_keeps_the_cause_as_implicit_context(monkeypatch):
    cause = OSError("clock unavailable")
    monkeypatch.setattr(tm, "time", Log().clock(cause))
    with pytest.raises(tm.WeightGenerationError) as info:
        tm.generate_weight_parameter_with_timestamp(None)
    assert str(info.value) == "权重参数生成失败: clock unavailable"
    assert info.value.__context__ is cause
    assert info.value.__cause__ is None and not info.value.__suppress_context__


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(3)])
def test_interrupts_are_not_wrapped(monkeypatch, interrupt):
    monkeypatch.setattr(tm, "random", Log().rand(interrupt))
    with pytest.raises(type(interrupt)):
        tm.generate_weight_parameter()


# ----- a replaced safe_int --------------------------------------------------------------------------


def recording_safe_int(monkeypatch, result=None):
    calls = []

    def fake(text):
        calls.append(text)
        if isinstance(result, BaseException):
            raise result
        return utils.safe_int(text) if result is None else result

    monkeypatch.setattr(tm, "safe_int", fake)
    monkeypatch.setattr(ref, "safe_int", fake)
    return calls


def test_replaced_safe_int_sees_the_texts_in_order(monkeypatch):
    calls = recording_safe_int(monkeypatch)
    monkeypatch.setattr(tm, "random", Log().rand(456))
    assert tm.parse_weight_parameter(W)["random_num"] == 123
    assert tm.get_weight_digit(W, 2) == 7
    assert tm.get_weight_digit_from_end(W, 2) == 2
    assert tm.generate_weight_parameter_with_timestamp(10**25) == 10**28 + 456
    assert calls == ["123", "1700000000000", "7", "2", "1" + "0" * 25 + "456"]
    assert all(type(c) is str for c in calls)


def test_safe_int_errors_pass_through_reading_and_are_wrapped_in_generation(monkeypatch):
    recording_safe_int(monkeypatch, ValueError("bad digit"))
    for fn, args in [(tm.parse_weight_parameter, (W,)), (tm.get_weight_digit, (W, 1)),
                     (tm.get_weight_digit_from_end, (W, 1))]:
        with pytest.raises(ValueError, match="^bad digit$"):
            fn(*args)
    with pytest.raises(tm.WeightGenerationError, match="^权重参数生成失败: bad digit$"):
        tm.generate_weight_parameter_with_timestamp(1)


def test_non_int_from_safe_int_is_converted_or_refused_on_return(monkeypatch):
    recording_safe_int(monkeypatch, 3.7)
    assert type(tm.get_weight_digit(W, 1)) is int and tm.get_weight_digit(W, 1) == 3
    assert tm.generate_weight_parameter_with_timestamp(1) == 3
    assert tm.parse_weight_parameter(W) == ref.parse_weight_parameter(W) == {
        "timestamp_ms": 3.7, "random_num": 3.7, "total_length": 16}
    recording_safe_int(monkeypatch, "3")
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        tm.get_weight_digit_from_end(W, 1)
    # Generation tests its result at its return, inside its guard.
    for fn, args in [(tm.generate_weight_parameter, ()),
                     (tm.generate_weight_parameter_with_timestamp, (1,))]:
        with pytest.raises(tm.WeightGenerationError,
                           match="^权重参数生成失败: Expected int, got str$") as info:
            fn(*args)
        assert type(info.value.__context__) is TypeError and info.value.__cause__ is None


# ----- arguments ---------------------------------------------------------------------------------------


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "fn, args, name, got",
    [
        (tm.parse_weight_parameter, (None,), "weight_param", "NoneType"),
        (tm.parse_weight_parameter, ("1700000000000123",), "weight_param", "str"),
        (tm.validate_weight_parameter, (MyStr("1"),), "weight_param", "MyStr"),
        (tm.validate_weight_parameter, ([1],), "weight_param", "list"),
        (tm.get_weight_digit, (W, "1"), "position", "str"),
        (tm.get_weight_digit_from_end, (W, None), "position", "NoneType"),
        (tm.generate_weight_parameter_with_timestamp, ("7",), "timestamp_ms", "str"),
        (tm.generate_weight_parameter_with_timestamp, (b"7",), "timestamp_ms", "bytes"),
    ],
)
def test_argument_type_errors(fn, args, name, got):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected int, got {got})"


def test_numbers_are_converted_with_int(monkeypatch):
    monkeypatch.setattr(tm, "random", Log().rand(456))
    assert tm.generate_weight_parameter_with_timestamp(3.9) == 3456
    assert tm.generate_weight_parameter_with_timestamp(True) == 1456
    assert tm.generate_weight_parameter_with_timestamp(Decimal("-2.5")) == -2456
    assert tm.get_weight_digit(1.7e15, 1.9) == 1
    assert tm.get_weight_digit_from_end(W, True) == 3
    assert tm.parse_weight_parameter(1000.99) == {"timestamp_ms": 1, "random_num": 0, "total_length": 4}
    with pytest.raises(tm.WeightGenerationError, match="^权重参数格式无效$"):
        tm.parse_weight_parameter(False)
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        tm.validate_weight_parameter(float("nan"))


def test_call_shapes():
    with pytest.raises(TypeError, match=r"^generate_weight_parameter\(\) takes exactly 0 positional arguments \(1 given\)$"):
        tm.generate_weight_parameter(1)
    with pytest.raises(TypeError, match=r"takes at most 1 positional argument \(2 given\)"):
        tm.generate_weight_parameter_with_timestamp(1, 2)
    with pytest.raises(TypeError, match=r"takes exactly 2 positional arguments \(1 given\)"):
        tm.get_weight_digit(W)
    with pytest.raises(TypeError, match="unexpected keyword argument 'weight'"):
        tm.parse_weight_parameter(weight=W)
    with pytest.raises(TypeError, match="multiple values for argument 'weight_param'"):
        tm.get_weight_digit(W, 1, weight_param=W)


def test_oversized_ints_hit_str_limit_where_python_does():
    for fn, args in [(tm.parse_weight_parameter, (TOO_LONG,)), (tm.get_weight_digit, (TOO_LONG, 1)),
                     (tm.get_weight_digit, (W, TOO_LONG))]:
        with pytest.raises(ValueError, match=LIMIT_MESSAGE):
            fn(*args)
    with pytest.raises(tm.WeightGenerationError, match="^权重参数生成失败: " + LIMIT_MESSAGE):
        tm.generate_weight_parameter_with_timestamp(TOO_LONG)


# ----- module surface --------------------------------------------------------------------------------


def test_module_attributes():
    assert tm.time is time and tm.random is random
    assert tm.safe_int is utils.safe_int
    assert tm.Optional is typing.Optional
    err = tm.WeightGenerationError
    assert err.__bases__ == (Exception,) and err.__doc__ == "权重参数生成异常"
    assert err.__module__ == "qen.domain.crypto_layer.tally_maker"


def test_docstrings_and_annotations():
    lines = tm.__doc__.splitlines()
    assert lines[0] == "个性化权重参数生成模块"
    for line in ("用途：", "参考文档：", "限制条件：", "- 生成规则：到毫秒的安装时间戳数字 + 3位随机数",
                 "- 数据格式：不含小数点的正整数"):
        assert line in lines
    after_format = lines[lines.index("- 数据格式：不含小数点的正整数") + 1]
    assert len([c for c in after_format if c.isdigit()]) == 19
    firsts = {
        "generate_weight_parameter": "生成个性化权重参数",
        "generate_weight_parameter_with_timestamp": "使用指定时间戳生成个性化权重参数",
        "parse_weight_parameter": "解析权重参数",
        "get_weight_digit": "获取权重参数指定位置的数字",
        "get_weight_digit_from_end": "获取权重参数从右边数第position位的数字",
        "validate_weight_parameter": "验证权重参数的有效性",
    }
    for name, first in firsts.items():
        assert getattr(tm, name).__doc__.splitlines()[0] == first
        assert getattr(tm, name).__module__ == tm.__name__
    assert tm.generate_weight_parameter.__annotations__ == {"return": "int"}
    assert tm.generate_weight_parameter_with_timestamp.__annotations__ == {
        "timestamp_ms": "Optional[int]", "return": "int"}
    assert tm.generate_weight_parameter_with_timestamp.__defaults__ == (None,)
    assert tm.parse_weight_parameter.__annotations__ == {"weight_param": "int", "return": "dict"}
    assert tm.get_weight_digit_from_end.__annotations__ == {
        "weight_param": "int", "position": "int", "return": "int"}
    assert tm.validate_weight_parameter.__annotations__ == {"weight_param": "int", "return": "bool"}


def test_no_leaks(no_leak, monkeypatch):
    for fn, args in [
        (tm.generate_weight_parameter, ()),
        (tm.generate_weight_parameter_with_timestamp, (10**30,)),
        (tm.parse_weight_parameter, (W,)),
        (tm.parse_weight_parameter, (10**40,)),
        (tm.parse_weight_parameter, (999,)),
        (tm.get_weight_digit, (W, 3)),
        (tm.get_weight_digit_from_end, (10**40, 17)),
        (tm.get_weight_digit, (W, 10**40)),
        (tm.get_weight_digit, (-123, 1)),
        (tm.validate_weight_parameter, (10**19 + 1,)),
    ]:
        no_leak(fn, *args)
    monkeypatch.setattr(tm, "time", _Source(None, "time", Decimal("1.5")))
    monkeypatch.setattr(tm, "random", _Source(None, "randint", "x"))
    no_leak(tm.generate_weight_parameter, times=5000)


def test_safe_int_replaced_after_native_calls_is_used_at_once(monkeypatch):
    assert tm.get_weight_digit(W, 1) == 1  # native conversions first
    seen = []
    monkeypatch.setattr(tm, "safe_int", lambda text: seen.append(text) or 7)
    assert tm.get_weight_digit(W, 1) == 7 and seen == ["1"]
    monkeypatch.undo()
    assert tm.get_weight_digit(W, 1) == 1 and seen == ["1"]

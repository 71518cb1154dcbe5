"""The module frame as callers see it: function objects, argument binding and checks, result
checks, classes, guarded blocks, call-time lookups and the module life cycle.  Production modules
are used where they reach a behaviour; the test-only module _frame_probe covers the rest."""

import abc
import builtins
import fractions
import gc
import hashlib
import importlib
import importlib.util
import inspect
import json
import logging
import os
import pathlib
import pickle
import re
import shutil
import subprocess
import sys
import textwrap
import types
import typing

import pytest
from outcomes import outcome, raised, returned

import qen.domain.crypto_layer as pkg
from qen.domain.crypto_layer import _frame_probe as probe
from qen.domain.crypto_layer import digest_kernel as dk


class Str(str):
    pass


class Bytes(bytes):
    pass


class Dict(dict):
    pass


# ----- function objects ---------------------------------------------------------------------------


def test_function_metadata_reads_like_a_python_function():
    f = dk.sha256_hash
    assert (f.__name__, f.__qualname__, f.__module__) == (
        "sha256_hash",
        "sha256_hash",
        "qen.domain.crypto_layer.digest_kernel",
    )
    assert f.__doc__.splitlines()[0] == "计算SHA-256哈希值"
    assert f.__annotations__ == {"data": "str", "return": "str"}
    assert str(inspect.signature(f)) == "(data: 'str') -> 'str'"
    assert str(inspect.signature(probe.three)) == "(a: 'str', b: 'str', c: 'str' = 'c') -> 'str'"
    assert probe.three.__defaults__ == ("c",)
    assert repr(f).startswith("<function sha256_hash at 0x")
    assert pickle.loads(pickle.dumps(f)) is f
    assert inspect.isroutine(f) and callable(f)


def test_function_attributes_are_writable_like_python_functions():
    f = probe.echo_dict
    f.extra = 1
    f.__annotations__ = {"d": "dict"}
    assert f.extra == 1 and f.__dict__["extra"] == 1
    assert str(inspect.signature(f)) == "(d: 'dict')"
    with pytest.raises(TypeError, match="__name__ must be set to a string object"):
        f.__name__ = 3


# ----- argument binding ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: dk.sha256_hash(), "sha256_hash() takes exactly 1 positional argument (0 given)"),
        (lambda: dk.sha256_hash("a", "b"), "sha256_hash() takes exactly 1 positional argument (2 given)"),
        (lambda: dk.verify_sha256_hash("a"), "verify_sha256_hash() takes exactly 2 positional arguments (1 given)"),
        # with keywords, the count given is the number of parameters before the first missing one
        (lambda: dk.verify_sha256_hash(expected_hash="x"), "verify_sha256_hash() takes exactly 2 positional arguments (0 given)"),
        (lambda: probe.three("a", c="z"), "three() takes at least 2 positional arguments (1 given)"),
        (lambda: probe.three(), "three() takes at least 2 positional arguments (0 given)"),
        (lambda: probe.three("a", "b", "c", "d"), "three() takes at most 3 positional arguments (4 given)"),
        (lambda: probe.nothing(1), "nothing() takes exactly 0 positional arguments (1 given)"),
        (lambda: dk.sha256_hash("a", data="b"), "sha256_hash() got multiple values for argument 'data'"),
        (lambda: dk.sha256_hash(text="a"), "sha256_hash() got an unexpected keyword argument 'text'"),
        (lambda: probe.nothing(x=1), "nothing() got an unexpected keyword argument 'x'"),
        (lambda: probe.Counter(1).add(2, step=3), "Counter.add() got multiple values for argument 'step'"),
    ],
)
def test_wrong_arguments_raise_cpython_worded_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_defaults_and_positional_calls_agree():
    assert probe.three("a", "b") == "a|b|c"
    assert probe.three(b="b", a="a") == probe.three("a", "b", "c") == "a|b|c"
    assert probe.three("a", c="z", b="b") == "a|b|z"
    assert probe.three(**{Str("a"): "x", "b": "y"}) == "x|y|c"  # str-subclass keyword names match
    assert dk.sha256_hash(data="abc") == dk.sha256_hash("abc")


# ----- argument types ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, value, expected, got",
    [
        (dk.sha256_hash, None, "str", "NoneType"),
        (dk.sha256_hash, b"abc", "str", "bytes"),
        (dk.sha256_hash, 5, "str", "int"),
        (dk.sha256_hash_bytes, "abc", "bytes", "str"),
        (dk.sha256_hash_bytes, bytearray(b"abc"), "bytes", "bytearray"),
        (dk.sha256_hash_bytes, memoryview(b"abc"), "bytes", "memoryview"),
        (probe.echo_dict, None, "dict", "NoneType"),
        (probe.echo_dict, [("a", 1)], "dict", "list"),
        (probe.echo_int, "7", "int", "str"),
        (probe.echo_int, None, "int", "NoneType"),
        (probe.echo_int, [1], "int", "list"),
    ],
)
def test_wrong_argument_type_is_refused_before_the_body(fn, value, expected, got):
    with pytest.raises(TypeError) as info:
        fn(value)
    name = next(iter(inspect.signature(fn).parameters))
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    assert not getattr(info.value, "__notes__", None)


@pytest.mark.parametrize(
    "fn, value, expected, got",
    [
        (dk.sha256_hash, Str("abc"), "str", "Str"),
        (dk.sha256_hash_bytes, Bytes(b"abc"), "bytes", "Bytes"),
        (probe.echo_dict, Dict(a=1), "dict", "Dict"),
    ],
)
def test_subclass_of_the_expected_type_is_refused_with_a_note(fn, value, expected, got):
    with pytest.raises(TypeError) as info:
        fn(value)
    assert "has incorrect type (expected %s, got %s)" % (expected, got) in str(info.value)
    assert len(info.value.__notes__) == 1 and "ubclass" in info.value.__notes__[0]


def test_argument_checks_run_in_parameter_order():
    with pytest.raises(TypeError, match="Argument 'data'"):
        dk.verify_sha256_hash(None, None)
    with pytest.raises(TypeError, match="Argument 'expected_hash'"):
        dk.verify_sha256_hash("x", None)


@pytest.mark.parametrize(
    "value, result",
    [(3, 3), (3.9, 3), (-3.9, -3), (True, 1), (fractions.Fraction(7, 2), 3), (10**40, 10**40)],
)
def test_int_parameters_take_numbers_through_int(value, result):
    out = probe.echo_int(value)
    assert out == result and type(out) is int


def test_int_conversion_errors_are_pythons_own():
    with pytest.raises(TypeError, match=r"int\(\) argument must be .* not 'complex'"):
        probe.echo_int(1j)
    with pytest.raises(ValueError, match="cannot convert float NaN to integer"):
        probe.echo_int(float("nan"))
    with pytest.raises(OverflowError):
        probe.echo_int(float("inf"))


def test_optional_parameters_accept_none():
    assert probe.echo_optional_int() is None
    assert probe.echo_optional_int(None) is None
    assert probe.echo_optional_int(n=2.5) == 2
    assert probe.echo_optional_dict(None) is None
    with pytest.raises(TypeError, match=r"expected int, got str"):
        probe.echo_optional_int("1")


# ----- results -------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, value, message",
    [
        (probe.as_str, 1, "Expected str, got int"),
        (probe.as_str, Str("x"), "Expected str, got Str"),
        (probe.as_tuple, ["a", "b"], "Expected tuple, got list"),
        (probe.as_dict, Dict(), "Expected dict, got Dict"),
        (probe.as_dict, [("a", 1)], "Expected dict, got list"),
        (probe.as_int, "1", "Expected int, got str"),
        (probe.as_int, None, "Expected int, got NoneType"),
    ],
)
def test_result_of_the_wrong_type_is_refused(fn, value, message):
    with pytest.raises(TypeError) as info:
        fn(value)
    assert str(info.value) == message


def test_results_of_the_right_type_pass_and_numbers_become_int():
    assert probe.as_str(None) is None and probe.as_tuple(None) is None
    assert probe.as_tuple(("a",)) == ("a",)
    assert probe.as_dict(None) is None and probe.as_dict({"a": 1}) == {"a": 1}
    assert probe.as_int(2.75) == 2 and type(probe.as_int(True)) is int


# ----- classes -------------------------------------------------------------------------------------


def test_functions_bind_as_methods_and_class_methods():
    c = probe.Counter(5)
    assert c.value == 5 and probe.Counter().value == 0
    assert c.add(2) == 7 and c.add(step=2.5) == 7
    assert str(inspect.signature(c.add)) == "(step: 'int') -> 'int'"
    assert probe.Counter.add(c, 1) == 6  # unbound access gives the function itself
    assert probe.Counter.__dict__["add"].__qualname__ == "Counter.add"

    class Sub(probe.Counter):
        pass

    made = Sub.create(3)
    assert type(made) is Sub and made.value == 3
    assert str(inspect.signature(probe.Counter.create)) == "(start: 'int') -> \"'Counter'\""
    assert probe.Counter.__module__ == probe.__name__ and probe.Counter.__doc__ == "计数器"


def test_method_lookup_follows_python_method_calls():
    class Base:
        def who(self):
            return "base"

    class Sub(Base):
        def who(self):
            return "sub"

    original = Base.__dict__["who"]
    assert probe.call_method0(Base(), "who", original) == (True, "base")
    assert probe.call_method0(Sub(), "who", original) == (False, "sub")
    shadowed = Base()
    shadowed.who = lambda: "own"  # the instance's attribute wins over the type's function
    assert probe.call_method0(shadowed, "who", original) == (False, "own")
    assert probe.call_method0(probe.Counter(4), "__str__", None)[0] is False
    with pytest.raises(AttributeError, match="'Base' object has no attribute 'missing'"):
        probe.call_method0(Base(), "missing", original)


# ----- guarded blocks and errors --------------------------------------------------------------------


def fail_with(exc):
    def fn():
        raise exc

    return fn


def test_guard_raises_from_the_cause():
    cause = ValueError("bad input")
    with pytest.raises(probe.ProbeError) as info:
        probe.guarded(fail_with(cause), True)
    e = info.value
    assert str(e) == "探针失败: bad input" and e.args == ("探针失败: bad input",)
    assert e.__cause__ is cause and e.__context__ is cause and e.__suppress_context__


def test_guard_keeps_the_cause_as_implicit_context():
    cause = KeyError("k")
    with pytest.raises(probe.ProbeError) as info:
        probe.guarded(fail_with(cause), False)
    e = info.value
    assert str(e) == "探针失败: 'k'"
    assert e.__cause__ is None and e.__context__ is cause and not e.__suppress_context__


@pytest.mark.parametrize("exc", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
def test_guard_lets_base_exceptions_through(exc):
    with pytest.raises(type(exc)) as info:
        probe.guarded(fail_with(exc), True)
    assert info.value is exc


def test_guard_failing_to_describe_the_error_raises_that_failure_in_context():
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no text")

    cause = Unprintable()
    with pytest.raises(RuntimeError, match="no text") as info:
        probe.guarded(fail_with(cause), True)
    assert info.value.__context__ is cause


def test_guarded_result_test_runs_inside_the_guard():
    class Text(str):
        pass

    assert probe.guarded_str(lambda: "ok") == "ok"
    assert probe.guarded_str(lambda: None) is None
    for value, found in [(1, "int"), (Text("x"), "Text"), (b"x", "bytes")]:
        with pytest.raises(probe.ProbeError) as info:
            probe.guarded_str(lambda: value)
        e = info.value
        assert str(e) == f"探针失败: Expected str, got {found}"
        assert type(e.__context__) is TypeError and str(e.__context__) == f"Expected str, got {found}"
        assert e.__cause__ is None
    # An unguarded function still tests its result on exit, unwrapped.
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        probe.as_str(1)


# ----- sha256_hash from another module ----------------------------------------------------------


PIECE_CASES = [
    [("abc", 1)],
    [("信息类型", 3), ("D9", 2), ("\ud800x", 1), ("é", 4), ("😀", 2)],
    [("a", 0), ("b", -3), ("c", 2)],
    [("认知" * 1500, 3), ("x" * 5000, 2)],  # long non-ASCII and ASCII texts, GIL released
    [("", 5), ("é" * 2049, 1)],
    [("x" * 5000, 1), ("", 2**40)],  # an empty text costs nothing however often it repeats
]


@pytest.mark.parametrize("pieces", PIECE_CASES)
def test_digest_of_pieces_is_sha256_hash_of_the_joined_text(pieces, monkeypatch):
    text = "".join(t * c for t, c in pieces)
    expected = hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()
    assert probe.digest_pieces(pieces) == expected
    # A replaced sha256_hash receives the built text.
    seen = []
    monkeypatch.setattr(probe, "sha256_hash", lambda t: seen.append(t) or "r")
    assert probe.digest_pieces(pieces) == "r" and seen == [text]


@pytest.mark.parametrize("text, count", [("认", 2**25), ("\U0001f600", 2**24)])
def test_digest_of_a_short_text_repeated_very_often_releases_the_gil(ticks_during, text, count):
    # Short texts of the wider storage kinds, far too many bytes to hash holding the GIL (an
    # ASCII one is a memo_scramble test).
    got, ticks = ticks_during(probe.digest_pieces, [(text, count)])
    data = text.encode() * 2**20
    expected = hashlib.sha256()
    for _ in range(count // 2**20):
        expected.update(data)
    assert got == expected.hexdigest()
    assert ticks >= 5, f"the other thread ran {ticks} times during the digest"


def test_native_digest_notices_each_replacement_after_native_calls(monkeypatch):
    expected = hashlib.sha256(b"abab").hexdigest()
    for target, name, replacement in [
        (probe, "sha256_hash", lambda text: "module"),
        (dk, "hashlib", type("H", (), {"sha256": staticmethod(lambda data: Fake())})),
        (hashlib, "sha256", lambda data: Fake()),
    ]:
        assert probe.digest_pieces([("ab", 2)]) == expected  # taken natively, twice
        assert probe.digest_pieces([("ab", 2)]) == expected
        monkeypatch.setattr(target, name, replacement)
        assert probe.digest_pieces([("ab", 2)]) in ("module", "fake")
        monkeypatch.undo()
        assert probe.digest_pieces([("ab", 2)]) == expected


class Fake:
    def hexdigest(self):
        return "fake"


class CollidingKey:
    """Hashes like "salt1", so a lookup of "salt1" that probes it first compares it."""

    def __init__(self):
        self.compared = 0

    def __hash__(self):
        return hash("salt1")

    def __eq__(self, other):
        self.compared += 1
        return NotImplemented


@pytest.mark.parametrize("module", ["site_seal", "login_mint"])
def test_salt_lookups_compare_odd_keys_as_often_as_python(module):
    native = importlib.import_module(f"qen.domain.crypto_layer.{module}")
    reference = importlib.import_module(f"reference.{module}")
    generate = "generate_site_seal" if module == "site_seal" else "generate_qen_user1_password"
    counts = []
    for fn in (getattr(native, generate), getattr(reference, generate)):
        salts = {f"salt{i}": 3 for i in range(1, 11)}
        fn("CPU", "DISK", salts)  # str keys only: remembered by the native side
        key = CollidingKey()
        del salts["salt1"]
        salts[key] = 0
        salts["salt1"] = 3  # now probed after `key`
        result = fn("CPU", "DISK", salts)
        counts.append((key.compared, result))
    assert counts[0] == counts[1] and counts[0][0] > 0


def test_digest_of_pieces_follows_the_kernels_hashlib(monkeypatch):
    assert probe.digest_pieces([("", 3), ("a", 0)]) == ""  # sha256_hash("") is ""

    class FakeHashlib:
        @staticmethod
        def sha256(data):
            raise ValueError("no digest")

    monkeypatch.setattr(dk, "hashlib", FakeHashlib)
    with pytest.raises(dk.HashingError, match="^SHA-256哈希计算失败: no digest$"):
        probe.digest_pieces([("ab", 2)])
    monkeypatch.undo()
    monkeypatch.setattr(hashlib, "sha256", lambda data: FakeHashlib.sha256(data))
    with pytest.raises(dk.HashingError):
        probe.digest_pieces([("ab", 2)])
    monkeypatch.undo()
    monkeypatch.delattr(probe, "sha256_hash")
    with pytest.raises(NameError, match="sha256_hash"):
        probe.digest_pieces([("ab", 2)])
class Errors:
    Timeout = TimeoutError
    Both = (KeyError, TimeoutError)
    NotAClass = 42


@pytest.mark.parametrize(
    "raised, attr, caught",
    [
        (TimeoutError("t"), "Timeout", True),
        (ConnectionRefusedError("sub"), "Timeout", False),
        (type("SubTimeout", (TimeoutError,), {})("s"), "Timeout", True),
        (KeyError("k"), "Both", True),
        (ValueError("v"), "Both", False),
    ],
)
def test_except_clause_on_an_attribute_of_a_global(monkeypatch, raised, attr, caught):
    monkeypatch.setattr(probe, "errors", Errors, raising=False)
    assert probe.except_attribute(lambda: "ok", "Timeout") == "ok"
    if caught:
        assert probe.except_attribute(fail_with(raised), attr) is raised
    else:
        with pytest.raises(type(raised)) as info:
            probe.except_attribute(fail_with(raised), attr)
        assert info.value is raised


def test_except_clause_whose_target_fails(monkeypatch):
    raised = TimeoutError("t")
    with pytest.raises(NameError, match="^name 'errors' is not defined$") as info:
        probe.except_attribute(fail_with(raised), "Timeout")
    assert info.value.__context__ is raised

    seen = []

    class Watching:
        def __getattr__(self, name):
            seen.append(sys.exception())
            raise AttributeError(name)

    monkeypatch.setattr(probe, "errors", Watching(), raising=False)
    with pytest.raises(AttributeError) as info:
        probe.except_attribute(fail_with(raised), "Timeout")
    assert seen == [raised] and info.value.__context__ is raised  # evaluated while handling
    monkeypatch.setattr(probe, "errors", Errors, raising=False)
    with pytest.raises(TypeError, match="catching classes that do not inherit") as info:
        probe.except_attribute(fail_with(raised), "NotAClass")
    assert info.value.__context__ is raised


def python_with_block(manager, body):
    with manager as target:
        return body(target)
    return "suppressed"


def fail_with_target(exc):
    def fn(target):
        raise exc

    return fn


class Manager:
    def __init__(self, suppress=False, exit_error=None, enter_error=None):
        self.suppress, self.exit_error, self.enter_error = suppress, exit_error, enter_error
        self.log = []

    def __enter__(self):
        self.log.append("enter")
        if self.enter_error:
            raise self.enter_error
        return "target"

    def __exit__(self, *args):
        self.log.append(args if args[0] is None else (args[0], args[1], type(args[2]).__name__))
        if self.exit_error:
            raise self.exit_error
        return self.suppress


class NoExit:
    def __enter__(self):
        return self


class InstanceOnly:
    def __init__(self):
        self.__enter__ = lambda: self
        self.__exit__ = lambda *a: None


WITH_CASES = [
    (dict(), lambda t: t + "!"),
    (dict(), fail_with_target(ValueError("body"))),
    (dict(suppress=True), fail_with_target(ValueError("body"))),
    (dict(suppress=1), fail_with_target(KeyboardInterrupt())),
    (dict(suppress=0), fail_with_target(ValueError("body"))),
    (dict(exit_error=OSError("exit")), lambda t: t),
    (dict(exit_error=OSError("exit")), fail_with_target(ValueError("body"))),
    (dict(enter_error=OSError("enter")), lambda t: t),
]


@pytest.mark.parametrize("kwargs, body", WITH_CASES)
def test_with_block_behaves_like_the_statement(kwargs, body):
    outcomes = []
    for run in (probe.with_block, python_with_block):
        manager = Manager(**kwargs)
        try:
            outcome = ("returned", run(manager, body))
        except BaseException as e:  # noqa: BLE001
            context = e.__context__
            outcome = ("raised", type(e), str(e), type(context), str(context))
        outcomes.append((outcome, manager.log))
    assert outcomes[0] == outcomes[1]


@pytest.mark.parametrize("manager", [object(), NoExit(), InstanceOnly(), [1]])
def test_with_block_refuses_what_the_statement_refuses(manager):
    with pytest.raises(TypeError) as expected:
        python_with_block(manager, lambda t: t)
    with pytest.raises(TypeError) as info:
        probe.with_block(manager, lambda t: t)
    assert str(info.value) == str(expected.value)


def test_digest_through_a_function_found_at_call_time(monkeypatch):
    expected = hashlib.sha256("认知\ud800".encode("utf-8", "surrogatepass")).hexdigest()
    assert probe.digest_with(dk.sha256_hash, "认知\ud800") == expected
    assert probe.digest_with(dk.sha256_hash, "") == ""
    seen = []
    assert probe.digest_with(lambda t: seen.append(t) or "r", "abc") == "r" and seen == ["abc"]

    class Text(str):
        pass

    assert probe.digest_with(lambda t: type(t).__name__, Text("x")) == "Text"
    with pytest.raises(TypeError, match="^Argument 'data' has incorrect type"):
        probe.digest_with(dk.sha256_hash, Text("x"))

    def broken(data):
        raise ValueError("no digest")

    monkeypatch.setattr(dk.hashlib, "sha256", broken)
    with pytest.raises(dk.HashingError, match="^SHA-256哈希计算失败: no digest$"):
        probe.digest_with(dk.sha256_hash, "abc")


def test_a_text_no_memory_could_hold_is_built_like_python_would():
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("an address-space limit does not combine with AddressSanitizer")
    code = (
        "import resource\n"
        "resource.setrlimit(resource.RLIMIT_AS, (2**32, 2**32))\n"
        "from qen.domain.crypto_layer import _frame_probe as probe\n"
        "try:\n"
        "    probe.digest_pieces([('ab', 2**39)])\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "MemoryError", done.stderr


def test_call_time_import_from(monkeypatch):
    import builtins
    import types

    assert probe.import_from("digest_kernel", 1, "sha256_hash") is dk.sha256_hash
    assert probe.import_from("", 1, "sha256_hash") is pkg.sha256_hash  # from . import sha256_hash
    assert probe.import_from("hashlib", 0, "sha256") is hashlib.sha256
    monkeypatch.delattr(pkg, "digest_kernel")  # a submodule is still found in sys.modules
    assert probe.import_from("", 1, "digest_kernel") is dk
    with pytest.raises(ImportError, match="^cannot import name nothing$"):
        probe.import_from("digest_kernel", 1, "nothing")
    with pytest.raises(ModuleNotFoundError, match="^No module named 'qen.domain.crypto_layer.absent'$"):
        probe.import_from("absent", 1, "x")
    seen = []
    monkeypatch.setattr(builtins, "__import__", lambda *args: seen.append(args) or types.SimpleNamespace(x=1))
    assert probe.import_from("m", 2, "x") == 1
    assert seen == [("m", vars(probe), None, ("x",), 2)]
    monkeypatch.undo()
    real = builtins.__import__
    del builtins.__import__
    try:
        with pytest.raises(ImportError, match="^__import__ not found$"):
            probe.import_from("m", 2, "x")
    finally:
        builtins.__import__ = real


def test_module_error_classes():
    assert dk.HashingError.__bases__ == (Exception,)
    assert dk.HashingError.__doc__ == "哈希计算异常"
    assert dk.HashingError.__module__ == "qen.domain.crypto_layer.digest_kernel"
    assert str(dk.HashingError("消息")) == "消息"
    with pytest.raises(probe.ProbeError, match="^直接$") as info:
        probe.raise_probe("直接")
    assert info.value.__cause__ is None


# ----- call-time lookups ----------------------------------------------------------------------------


def test_module_globals_are_looked_up_at_call_time(monkeypatch):
    assert probe.lookup("LIMIT") == 1000
    monkeypatch.setattr(probe, "LIMIT", 7)
    assert probe.lookup("LIMIT") == 7
    assert probe.lookup("len") is len  # builtins come next
    monkeypatch.delattr(probe, "LIMIT")
    with pytest.raises(NameError, match="name 'LIMIT' is not defined"):
        probe.lookup("LIMIT")


@pytest.mark.parametrize(
    "name, value, result",
    [
        ("echo_int", 3.9, returned(3)),
        ("echo_int", True, returned(1)),
        ("echo_int", "7", raised("TypeError", "Argument 'n' has incorrect type (expected int, got str)")),
        ("echo_dict", {"a": 1}, returned({"a": 1})),
        ("echo_dict", Dict(a=1), raised(
            "TypeError", "Argument 'd' has incorrect type (expected dict, got Dict)",
            ["Subclasses of built-in types are refused here: pass an exact dict, e.g. dict(value)."])),
        ("as_str", "x", returned("x")),
        ("as_str", 1.5, raised("TypeError", "Expected str, got float")),
        ("as_str", Str("x"), raised("TypeError", "Expected str, got Str")),
    ],
)
def test_own_function_is_called_through_its_full_binding(name, value, result):
    # Argument checks, int() conversions and the result test all apply, as for a caller.
    assert outcome(probe.call_own, name, value) == result == outcome(getattr(probe, name), value)


def test_own_function_call_follows_the_current_binding(monkeypatch):
    original = probe.echo_int
    monkeypatch.setattr(probe, "echo_int", lambda v: ("replaced", v))
    assert probe.call_own("echo_int", "7") == ("replaced", "7")
    monkeypatch.delattr(probe, "echo_int")
    with pytest.raises(NameError, match="^name 'echo_int' is not defined$"):
        probe.call_own("echo_int", 1)
    monkeypatch.setattr(builtins, "echo_int", lambda v: ("builtin", v), raising=False)
    assert probe.call_own("echo_int", 1) == ("builtin", 1)
    monkeypatch.setattr(probe, "echo_int", original, raising=False)
    assert probe.call_own("echo_int", 2.5) == 2
    with pytest.raises(TypeError, match="expected int, got str"):
        probe.call_own("echo_int", "7")


def test_raise_error_uses_the_current_error_class(monkeypatch):
    class Other(Exception):
        pass

    monkeypatch.setattr(probe, "ProbeError", Other)
    with pytest.raises(Other, match="x"):
        probe.raise_probe("x")


def test_logger_is_the_module_logger_and_looked_up_per_call(caplog, monkeypatch):
    assert probe.logger is logging.getLogger(probe.__name__)
    with caplog.at_level(logging.DEBUG, logger=probe.__name__):
        probe.log_debug("调试信息")
    assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == [
        (probe.__name__, "DEBUG", "调试信息")
    ]
    monkeypatch.setattr(probe, "logger", None)
    with pytest.raises(AttributeError):
        probe.log_debug("x")


class Collect(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.messages = []

    def emit(self, record):
        self.messages.append(record.getMessage())


@pytest.fixture
def probe_log():
    """The probe module's logger with a collecting handler, its level restored afterwards."""
    logger = logging.getLogger(probe.__name__)
    handler, level = Collect(), logger.level
    logger.addHandler(handler)
    yield logger, handler.messages
    logger.removeHandler(handler)
    logger.setLevel(level)
    logging.disable(logging.NOTSET)


def test_logging_follows_level_changes_and_disable(probe_log):
    logger, seen = probe_log
    logger.setLevel(logging.INFO)
    probe.log_debug("dropped")
    probe.log_debug("dropped again")  # the logger's level cache now answers
    logger.setLevel(logging.DEBUG)
    probe.log_debug("kept")
    logging.disable(logging.DEBUG)
    probe.log_debug("disabled globally")
    logging.disable(logging.NOTSET)
    logger.disabled = True
    probe.log_debug("disabled logger")
    logger.disabled = False
    probe.log_debug("kept again")
    assert seen == ["kept", "kept again"]


@pytest.mark.parametrize("where", ["class", "instance"])
def test_a_replaced_debug_method_is_called_even_below_the_level(probe_log, monkeypatch, where):
    logger, _ = probe_log
    logger.setLevel(logging.WARNING)
    probe.log_debug("warm the level cache")
    calls = []
    target = logging.Logger if where == "class" else logger
    monkeypatch.setattr(target, "debug", lambda *a: calls.append(a[-1]), raising=False)
    probe.log_debug("消息")
    assert calls == ["消息"]


def test_a_replaced_level_constant_is_followed(probe_log, monkeypatch):
    logger, seen = probe_log
    logger.setLevel(logging.WARNING)
    probe.log_debug("warm the level cache")  # caches "DEBUG (10) is dropped"
    monkeypatch.setattr(logging, "DEBUG", logging.WARNING)  # Logger.debug now logs at 30
    probe.log_debug("logged at WARNING")
    assert seen == ["logged at WARNING"]


# ----- helpers --------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, pair",
    [([1, 2], (1, 2)), ((1, 2), (1, 2)), ("ab", ("a", "b")), (iter([1, 2]), (1, 2)), ({1: 0, 2: 0}, (1, 2))],
)
def test_unpack_accepts_any_two_item_iterable(value, pair):
    assert probe.unpack_pair(value) == pair


@pytest.mark.parametrize("value", [[1], (1, 2, 3), "abc", 5, None, iter([])])
def test_unpack_errors_match_python(value):
    def python(v):
        a, b = v
        return a, b

    expected = value if not hasattr(value, "__next__") else iter([])
    with pytest.raises(Exception) as theirs:
        python(expected)
    with pytest.raises(type(theirs.value)) as ours:
        probe.unpack_pair(value)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("n", [0, 7, -7, 2**63 - 1, -(2**63), 2**63, 2**64 - 1, 2**64, -(2**64), 10**40])
def test_decimal_text_matches_str(n):
    assert probe.decimal_text(n) == str(n)


def test_decimal_text_keeps_the_digit_limit():
    with pytest.raises(ValueError, match="Exceeds the limit"):
        probe.decimal_text(10**5000)


@pytest.mark.parametrize("text", ["0", "007", "123456789012345678", "1234567890123456789012", " 12 ", "+5", "-0", "1_000", "١٢٣", "", "1.5", "abc", "-", "1__0"])
def test_int_from_text_matches_int(text):
    try:
        expected = int(text)
    except ValueError as e:
        with pytest.raises(ValueError) as info:
            probe.int_text(text)
        assert str(info.value) == str(e)
    else:
        assert probe.int_text(text) == expected


# ----- comparing secrets ---------------------------------------------------------------------------

DIGEST = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"


@pytest.mark.parametrize(
    "a, b, equal",
    [
        (DIGEST, DIGEST, True),
        ("", "", True),
        ("认知\U0001f600\ud800", "认知\U0001f600\ud800", True),
        (DIGEST, "x" + DIGEST[1:], False),
        (DIGEST, DIGEST[:-1] + "x", False),
        (DIGEST, DIGEST.upper(), False),
        (DIGEST, DIGEST[:-1], False),
        (DIGEST[:-1], DIGEST, False),
        ("", "a", False),
        ("e" * 4, "é" * 2, False),  # same byte count, other kind
        ("ā", "Ā", False),
        ("\U0001f600", "\U0001f601", False),
        (Str("abc"), "abc", True),
        # same length, other storage kinds, the code points that differ alike in their low bits
        ("ab\u0163", "abc", False),
        ("\u01e9b", "\xe9b", False),
        ("\u0101bc", "\U00010101bc", False),
        ("x\uf600", "x\U0001f600", False),
        ("\u01e9" + "\xe9" * 63, "\xe9" * 64, False),
    ],
)
def test_equal_ct_answers_as_equality(a, b, equal):
    assert probe.equal_ct(a, b) is equal
    assert probe.equal_ct(b, a) is equal
    if a.isascii() and b.isascii():
        assert probe.equal_ct(a, b.encode()) is equal
        assert probe.equal_ct(a.encode(), b.encode()) is equal
    elif b.isascii():
        assert probe.equal_ct(a, b.encode()) is False


# ----- JSON text ------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "data",
    [
        {},
        {"": ""},
        {"k\"\\\b\f\n\r\t\x00\x1f\x7f/": "v\"\\\x01\u2028"},  # escapes in keys and values
        {"键": "值", "😀": "\ud800", "é": 7},  # the widest character sets the result's kind
        {f"n{i}": v for i, v in enumerate([0, -1, 2**63, -(2**64), 10**40, 5, 6])},  # many ints
        {"a" * 300: "\n" * 300},
    ],
)
def test_json_object_is_written_as_json_dumps_writes_it(data):
    assert probe.json_dumps_object(data) == json.dumps(data, ensure_ascii=False)


def test_json_writer_takes_only_exact_str_and_int_values():
    for value in [True, 1.5, None, Str("x"), fractions.Fraction(1, 2)]:
        assert probe.json_dumps_object({"a": 1, "b": value}) is None
    with pytest.raises(ValueError) as native:
        probe.json_dumps_object({"a": "x", "b": 10**5000})
    with pytest.raises(ValueError) as python:
        json.dumps({"a": "x", "b": 10**5000}, ensure_ascii=False)
    assert str(native.value) == str(python.value)


# ----- module life cycle ----------------------------------------------------------------------------


def test_module_attributes():
    assert dk.__name__ == "qen.domain.crypto_layer.digest_kernel"
    assert dk.hashlib is sys.modules["hashlib"]
    assert dk.Optional is typing.Optional
    assert pkg.sha256_hash is dk.sha256_hash


def test_second_module_object_is_refused():
    spec = importlib.util.find_spec("qen.domain.crypto_layer.digest_kernel")
    other = importlib.util.module_from_spec(spec)
    with pytest.raises(RuntimeError) as info:
        spec.loader.exec_module(other)
    assert str(info.value) == (
        "Module 'digest_kernel' has already been imported. Re-initialisation is not supported."
    )


def test_reloading_binds_what_the_module_bound_at_load_again(monkeypatch):
    # As re-running a Python module's body would: the names it binds are bound again (to the
    # objects made at load), a name the caller added stays, and the native path resumes.
    error, hashlib_module = dk.HashingError, dk.hashlib
    monkeypatch.delattr(dk, "HashingError")
    monkeypatch.setattr(dk, "hashlib", types.SimpleNamespace(sha256=None))
    monkeypatch.setattr(dk, "added_by_caller", 1, raising=False)
    importlib.reload(dk)
    assert dk.HashingError is error and dk.hashlib is hashlib_module
    assert dk.added_by_caller == 1
    before = probe.declined()
    assert dk.sha256_hash("abc") == hashlib.sha256(b"abc").hexdigest()
    assert probe.declined() == before
    importlib.reload(dk)  # and again: each reload runs the module's own part anew
    assert dk.HashingError is error


SUBINTERPRETER_RUNNERS = {
    # a legacy sub-interpreter sharing the main GIL
    "shared GIL": "import _testcapi\n_testcapi.run_in_subinterp(CODE)",
    # an isolated sub-interpreter with a GIL of its own (the module was renamed in 3.13)
    "own GIL": (
        "try:\n    import _interpreters as x\nexcept ImportError:\n    import _xxsubinterpreters as x\n"
        "x.run_string(x.create(), CODE)"
    ),
}

# Run in the sub-interpreter: each library is loaded from its file, so that its own init
# function and module creation run there, whatever the package did before.
SUBINTERPRETER_CODE = """
import importlib.util, json
seen = {}
for name, path in LIBRARIES:
    try:
        importlib.util.module_from_spec(importlib.util.spec_from_file_location(name, path))
        seen[name] = "loaded"
    except ImportError as e:
        seen[name] = str(e)
open(OUT, "w").write(json.dumps(seen))
"""

# Run in the main interpreter around it: every module is imported first, and afterwards every
# module still answers its first public function's base call.
SUBINTERPRETER_SCRIPT = """
import json, sys
sys.path.insert(0, TESTS)
import surface
names = surface.present_modules()
mods = [surface.load(n) for n in names]
LIBRARIES = [(m.__name__, m.__file__) for m in mods]
CODE = f"LIBRARIES = {LIBRARIES!r}\\nOUT = {OUT!r}\\n" + SUBINTERPRETER_CODE
RUNNER
with surface.deterministic():
    after = {}
    for n in names:
        entry = surface.entries(n)[0]
        result, error = surface.call(entry, entry.base())
        after[n] = repr(error) if error else "works"
print(json.dumps(after))
"""


@pytest.mark.parametrize("runner", SUBINTERPRETER_RUNNERS.values(), ids=SUBINTERPRETER_RUNNERS.keys())
def test_import_into_a_subinterpreter_is_refused(tmp_path, runner):
    out = tmp_path / "seen.json"
    script = (
        f"TESTS = {str(pathlib.Path(__file__).parent)!r}\nOUT = {str(out)!r}\nSUBINTERPRETER_CODE = {SUBINTERPRETER_CODE!r}\n"
        + SUBINTERPRETER_SCRIPT.replace("RUNNER", runner)
    )
    done = subprocess.run([sys.executable, "-c", script], check=True, timeout=120, capture_output=True, text=True)
    seen = json.loads(out.read_text())
    after = json.loads(done.stdout)
    assert set(seen) == {f"qen.domain.crypto_layer.{n}" for n in after} and "digest_kernel" in after
    assert set(seen.values()) == {
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    }
    assert set(after.values()) == {"works"}


def test_namespace_packages_stay_open(tmp_path, monkeypatch):
    extra = tmp_path / "qen" / "domain" / "other_layer"
    extra.mkdir(parents=True)
    (extra / "__init__.py").write_text("VALUE = 42\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import qen.domain.other_layer as other

    assert other.VALUE == 42
    monkeypatch.delitem(sys.modules, "qen.domain.other_layer")


@pytest.mark.skipif(not sys.platform.startswith("linux") or not shutil.which("nm"), reason="needs nm on Linux")
def test_each_library_exports_only_its_init_function():
    folder = pathlib.Path(pkg.__file__).parent
    libraries = sorted(folder.glob("*.so"))
    assert libraries
    for lib in libraries:
        out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], capture_output=True, text=True, check=True)
        symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
        assert symbols == ["PyInit_" + lib.name.split(".")[0]], lib.name


def raise_value_error():
    raise ValueError("v")


def test_frame_paths_do_not_leak(no_leak):
    for fn, args in [
        (probe.three, ("a", "b")),
        (probe.three, ("a",)),
        (lambda: probe.three("a", b="b", c="c"), ()),
        (lambda: probe.three("a", x="b"), ()),
        (probe.echo_int, (3.5,)),
        (probe.echo_int, ("x",)),
        (probe.as_int, ("x",)),
        (probe.as_int, (2.5,)),
        (dk.sha256_hash, (Str("x"),)),
        (probe.guarded, (raise_value_error, True)),
        (probe.guarded, (raise_value_error, False)),
        (probe.unpack_pair, ([1, 2, 3],)),
        (probe.decimal_text, (10**30,)),
        (probe.int_text, ("abc",)),
        (probe.json_dumps_object, ({f"n{i}": 10**40 + i for i in range(6)},)),
        (probe.json_dumps_object, ({"a": 10**5000},)),
        (lambda: probe.Counter(1).add(2), ()),
        (lambda: probe.with_block(Manager(), lambda t: t), ()),
        (lambda: probe.with_block(Manager(suppress=True), fail_with_target(ValueError())), ()),
        (lambda: probe.with_block(Manager(exit_error=OSError()), fail_with_target(ValueError())), ()),
        (probe.with_block, (NoExit(), lambda t: t)),
    ]:
        no_leak(fn, *args)


def test_except_clauses_do_not_leak(no_leak, monkeypatch):
    monkeypatch.setattr(probe, "errors", Errors, raising=False)
    no_leak(probe.except_attribute, lambda: fail_with(TimeoutError("t"))(), "Timeout")
    no_leak(probe.except_attribute, raise_value_error, "Timeout")
    no_leak(probe.except_attribute, raise_value_error, "NotAClass")
    no_leak(probe.except_attribute, raise_value_error, "Missing")


# ----- watches: the native path while the names it stands for hold their originals -------------


class _RaisingKey(str):
    """A key equal in hash to 'watched' whose comparison raises: looking 'watched' up fails."""

    def __hash__(self):
        return hash("watched")

    def __eq__(self, other):
        raise RuntimeError("no comparison")


@pytest.mark.parametrize(
    "owner, name, replacement",
    [
        (probe, "watched", []),
        (json, "dumps", lambda *a, **k: ""),
        (fractions.Fraction, "limit_denominator", lambda self, n=10: self),
    ],
    ids=["module global", "module attribute", "class member"],
)
def test_a_watch_follows_replacement_and_restoration(monkeypatch, owner, name, replacement):
    assert probe.watch_holds() is True
    assert probe.watch_holds() is True  # answered from the cache the second time
    monkeypatch.setattr(owner, name, replacement)
    assert probe.watch_holds() is False
    monkeypatch.undo()
    assert probe.watch_holds() is True


def test_a_watched_class_counts_as_changed_while_it_has_a_new_attribute():
    fractions.Fraction.extra = 1
    try:
        assert probe.watch_holds() is False
    finally:
        del fractions.Fraction.extra
    assert probe.watch_holds() is True


def test_a_watch_whose_lookup_fails_answers_no_and_leaves_no_error():
    globals_ = vars(probe)
    original = globals_.pop("watched")
    try:
        globals_[_RaisingKey("w")] = original
        assert probe.watch_holds() is False
    finally:
        for key in [k for k in globals_ if type(k) is _RaisingKey]:
            del globals_[key]
        globals_["watched"] = original
    assert probe.watch_holds() is True


class _ModuleSub(types.ModuleType):
    @property
    def dumps(self):
        return lambda *a, **k: "from the class"


def test_a_watched_module_read_through_a_changed_class_is_not_a_plain_dict(monkeypatch):
    assert probe.watch_holds() is True
    monkeypatch.setattr(json, "__class__", _ModuleSub)
    assert probe.watch_holds() is False
    monkeypatch.undo()
    assert probe.watch_holds() is True


@pytest.mark.parametrize("owner, name, value", [
    (abc.ABCMeta, "__instancecheck__", lambda cls, instance: False),
    (fractions.Fraction, "__class__", type("Meta", (abc.ABCMeta,), {})),
], ids=["a metaclass attribute", "the class's metaclass"])
def test_a_watched_class_covers_its_metaclass(owner, name, value):
    # Fraction's metaclass is ABCMeta (numbers.Rational is an ABC).
    assert type(fractions.Fraction) is abc.ABCMeta and probe.watch_holds() is True
    original = getattr(owner, name)  # both are attributes the owner has itself
    setattr(owner, name, value)
    try:
        assert probe.watch_holds() is False
    finally:
        setattr(owner, name, original)
    assert probe.watch_holds() is True


# ----- dict stamps: one dict watcher for the package ------------------------------------------


def test_a_tracked_dict_gets_a_new_stamp_on_every_change_and_is_forgotten_when_it_goes():
    assert probe.dict_watcher() is True
    d = {"a": 1}
    tracked = probe.tracked_dicts()
    assert probe.track_dict(d) is True and probe.tracked_dicts() == tracked + 1
    stamps = [probe.dict_stamp(d)]
    for change in [lambda: d.__setitem__("b", 2), lambda: d.__setitem__("a", 3),
                   lambda: d.pop("b"), lambda: d.update(c=4), d.clear,
                   lambda: d.setdefault("e", 5)]:
        change()
        stamps.append(probe.dict_stamp(d))
    assert 0 not in stamps and len(set(stamps)) == len(stamps), stamps
    d["e"] = 5  # the same value again: nothing changed
    assert probe.dict_stamp(d) == stamps[-1]
    address = id(d)
    del d
    gc.collect()
    assert probe.tracked_dicts() == tracked
    # A new dict (often at the same address) is not taken for the one that went.
    fresh = [{} for _ in range(20)]
    assert all(probe.dict_stamp(f) == 0 for f in fresh), address


def test_the_dicts_remembered_for_their_str_keys_are_few_and_watched_only_meanwhile():
    from qen.domain.crypto_layer import site_seal

    before = probe.tracked_dicts()
    alive = [{f"salt{i}": 3 for i in range(1, 11)} for _ in range(40)]
    for salts in alive:
        site_seal.generate_site_seal("CPU", "DISK", salts)
    # A handful of them stay watched (those the module remembers), not one per dict ever seen.
    assert before <= probe.tracked_dicts() <= before + 8
    del alive, salts
    gc.collect()
    assert probe.tracked_dicts() <= before


def test_without_a_dict_watcher_the_native_paths_still_honour_every_replacement():
    # Every dict watcher of the interpreter is taken before the package loads: nothing can be
    # stamped, so each check looks afresh, and results and replacements are as with stamps.
    code = textwrap.dedent("""
        import ctypes, hashlib
        Watcher = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p,
                                   ctypes.c_void_p)
        keep = Watcher(lambda *args: 0)
        ctypes.pythonapi.PyDict_AddWatcher.argtypes = [Watcher]
        taken = 0
        while True:
            try:
                ctypes.pythonapi.PyDict_AddWatcher(keep)
            except Exception:
                break
            taken += 1
        assert taken >= 1
        from qen.domain.crypto_layer import _frame_probe as probe, digest_kernel as dk
        assert probe.dict_watcher() is False and probe.track_dict({}) is False
        assert dk.sha256_hash("abc") == hashlib.sha256(b"abc").hexdigest()
        original = hashlib.sha256
        hashlib.sha256 = lambda data: original(b"x" + data)
        assert dk.sha256_hash("abc") == original(b"xabc").hexdigest()
        hashlib.sha256 = original
        assert dk.sha256_hash("abc") == original(b"abc").hexdigest()
        assert probe.watch_holds() is True
        print("ok", taken)
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("ok")


def test_only_the_compat_header_names_interpreter_internals():
    internals = re.compile(r"ma_version_tag|ma_values|tp_version_tag|_PyType_Lookup|"
                           r"_PyObject_GetMethod|\btp_dict\b|\bm_ml\b|\bco_|PyUnstable_|tp_mro|"
                           r"\b_Py[A-Za-z]")
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    found = [f"{path.relative_to(src)}:{n}: {line.strip()}"
             for path in sorted(src.rglob("*.[ch]pp")) if path.name != "compat.hpp"
             for n, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1)
             if internals.search(line)]
    assert found == []

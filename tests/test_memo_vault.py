import json
import random
import re
import types

import pytest
from outcomes import outcome
from reference import memo_vault as ref

from qen.domain.crypto_layer import memo_vault as mv

FIELDS = ["info_type", "info_owner", "info_plaintext", "extract_account", "extract_password",
          "hardware_hash", "key_version"]
HEX = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
VALID = ("手机号", "agent-7f3a", "13800138000", HEX, HEX.upper(), HEX)


class Str(str):
    pass


class Int(int):
    pass


def attrs(record):
    return [(type(getattr(record, f)), getattr(record, f)) for f in FIELDS]


# ----- module surface ---------------------------------------------------------------------------


def test_module_surface():
    assert mv.__doc__.splitlines()[0] == "MemoVault轻量结构模块"
    assert mv.json is json and mv.re is re
    assert (mv.Dict, mv.Any, mv.Optional) == (__import__("typing").Dict, __import__("typing").Any,
                                              __import__("typing").Optional)
    assert mv.HEX_PATTERN.pattern == "^[0-9a-fA-F]{64}$" and mv.HEX_PATTERN.flags == re.UNICODE
    assert mv.MemoVault.__bases__ == (object,) and mv.MemoVaultBuilder.__bases__ == (object,)
    assert mv.MemoVault.__doc__.startswith("轻量存储结构")
    assert all(f in mv.MemoVault.__doc__ for f in FIELDS)
    assert mv.MemoVaultBuilder.__doc__.startswith("MemoVault构建器")
    firsts = {name: getattr(mv.MemoVault, name).__doc__.splitlines()[0] for name in (
        "__init__", "to_dict", "from_dict", "to_json", "from_json", "get_ciphertext_parts",
        "get_plaintext_parts", "validate", "__str__")}
    assert firsts == {
        "__init__": "初始化MemoVault", "to_dict": "转换为字典格式", "from_dict": "从字典创建MemoVault",
        "to_json": "转换为JSON字符串", "from_json": "从JSON字符串创建MemoVault",
        "get_ciphertext_parts": "获取密文片段", "get_plaintext_parts": "获取明文片段",
        "validate": "验证数据完整性", "__str__": "字符串表示"}
    assert mv.MemoVault.__repr__.__doc__ is None and mv.MemoVaultBuilder.with_info_type.__doc__ is None
    assert mv.MemoVaultBuilder.build.__doc__.splitlines()[0] == "构建MemoVault"
    assert mv.MemoVault.from_dict.__annotations__ == {"data": "Dict[str, Any]", "return": "'MemoVault'"}
    assert mv.MemoVault.to_json.__annotations__ == {"return": "str"}
    assert mv.MemoVaultBuilder.with_key_version.__annotations__ == {
        "key_version": "int", "return": "'MemoVaultBuilder'"}


def test_record_holds_seven_plain_attributes():
    v = mv.MemoVault(*VALID)
    assert list(vars(v)) == FIELDS and v.key_version == 1
    v.info_type = 5  # freely writable, like any attribute
    del v.info_owner
    assert not hasattr(v, "info_owner") and v.info_type == 5
    kw = mv.MemoVault(key_version=2, **dict(zip(FIELDS, VALID)))
    assert attrs(kw) == attrs(ref.MemoVault(*VALID, 2))


# ----- constructor and from_dict checks ---------------------------------------------------------


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: mv.MemoVault("a", "b", "c", "d", "e"), TypeError,
         "__init__() takes at least 7 positional arguments (6 given)"),
        (lambda: mv.MemoVault(*VALID, 1, 2), TypeError,
         "__init__() takes at most 8 positional arguments (9 given)"),
        (lambda: mv.MemoVault(*VALID, bad=1), TypeError,
         "MemoVault.__init__() got an unexpected keyword argument 'bad'"),
        (lambda: mv.MemoVault(None, *VALID[1:]), TypeError,
         "Argument 'info_type' has incorrect type (expected str, got NoneType)"),
        (lambda: mv.MemoVault(*VALID[:5], Str(HEX)), TypeError,
         "Argument 'hardware_hash' has incorrect type (expected str, got Str)"),
        (lambda: mv.MemoVault(*VALID, "1"), TypeError,
         "Argument 'key_version' has incorrect type (expected int, got str)"),
        (lambda: mv.MemoVault.from_dict({"key_version": "1"}), TypeError,
         "Argument 'key_version' has incorrect type (expected int, got str)"),
        (lambda: mv.MemoVault.from_dict({"info_owner": 3}), TypeError,
         "Argument 'info_owner' has incorrect type (expected str, got int)"),
        (lambda: mv.MemoVault.from_dict([("info_type", "x")]), TypeError,
         "Argument 'data' has incorrect type (expected dict, got list)"),
        (lambda: mv.MemoVault.from_json('[{"info_type": "x"}]'), TypeError,
         "Argument 'data' has incorrect type (expected dict, got list)"),
        (lambda: mv.MemoVault.from_json('{"extract_account": null}'), TypeError,
         "Argument 'extract_account' has incorrect type (expected str, got NoneType)"),
        (lambda: mv.MemoVault.from_json(b"{}"), TypeError,
         "Argument 'json_str' has incorrect type (expected str, got bytes)"),
    ],
)
def test_refusals(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "data, expected",
    [
        ({}, ["", "", "", "", "", "", 1]),
        ({"info_type": "t", "other": object(), "key_version": 1.9}, ["t", "", "", "", "", "", 1]),
        ({"key_version": True}, ["", "", "", "", "", "", 1]),
        ({"key_version": 10**30}, ["", "", "", "", "", "", 10**30]),
        (dict(zip(FIELDS, (*VALID, 3))), [*VALID, 3]),
    ],
)
def test_from_dict_defaults_and_conversions(data, expected):
    v = mv.MemoVault.from_dict(data)
    assert attrs(v) == [(type(x), x) for x in expected]


def test_float_version_from_json_becomes_int_and_validates():
    text = json.dumps(dict(zip(FIELDS, (*VALID, 1.0))))
    v = mv.MemoVault.from_json(text)
    assert type(v.key_version) is int and v.validate() is True


@pytest.mark.parametrize("text", ["", "{", '{"a": 1} x', "\ufeff{}", '{"a": NaX}', "[1,]"])
def test_invalid_json_raises_the_decoder_error_unchanged(text):
    with pytest.raises(json.JSONDecodeError) as got:
        mv.MemoVault.from_json(text)
    with pytest.raises(json.JSONDecodeError) as want:
        json.loads(text)
    assert (str(got.value), got.value.pos) == (str(want.value), want.value.pos)


# ----- JSON form --------------------------------------------------------------------------------

TEXTS = [
    "",
    "plain ascii",
    "认知信息：手机号",  # unescaped CJK
    "latin-1 é ÿ \x7f",  # one-byte non-ASCII and DEL, written as themselves
    "emoji 😀 and \U0010ffff",
    "lone \ud800 and \udfff surrogates",
    "quote \" backslash \\ slash /",
    "".join(chr(c) for c in range(0x20)),  # every control character
    "mixed \n中\t文\x1f\"",
]


@pytest.mark.parametrize("text", TEXTS)
def test_to_json_is_what_json_dumps_writes(text):
    values = (text, "owner " + text[::-1], text * 2, HEX, text, HEX.upper())
    for version in (1, 0, -7, 2**64 + 1):
        v = mv.MemoVault(*values, version)
        out = v.to_json()
        assert out == json.dumps(v.to_dict(), ensure_ascii=False)
        assert out == ref.MemoVault(*values, version).to_json()
        assert list(json.loads(out)) == FIELDS
        assert attrs(mv.MemoVault.from_json(out)) == attrs(v)


def test_json_text_layout():
    out = mv.MemoVault("类型", "o", "内容", "a", "b", "c").to_json()
    assert out == ('{"info_type": "类型", "info_owner": "o", "info_plaintext": "内容", '
                   '"extract_account": "a", "extract_password": "b", "hardware_hash": "c", '
                   '"key_version": 1}')
    ctl = mv.MemoVault("\b\f\n\r\t\x00\x1b", "", "", "", "", "").to_json()
    assert ctl.startswith('{"info_type": "\\b\\f\\n\\r\\t\\u0000\\u001b", ')


def test_random_texts_match_json_dumps():
    rng = random.Random(9)
    alphabet = [chr(c) for c in range(0, 0x80)] + ["é", "中", "\ud83d", "😀", "\u2028"]
    for _ in range(300):
        values = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(12))) for _ in range(6)]
        v = mv.MemoVault(*values, rng.randrange(-5, 5))
        assert v.to_json() == json.dumps(v.to_dict(), ensure_ascii=False)


@pytest.mark.parametrize(
    "field, value",
    [("info_type", Str("sub")), ("info_owner", None), ("hardware_hash", 3.5),
     ("key_version", True), ("key_version", Int(4)), ("key_version", 1.5),
     ("info_plaintext", ["x", {"y": None}]), ("key_version", float("nan"))],
)
def test_other_values_are_written_by_json_dumps(field, value):
    v = mv.MemoVault(*VALID)
    setattr(v, field, value)
    assert v.to_json() == json.dumps(v.to_dict(), ensure_ascii=False)


def test_unserialisable_values_fail_as_in_json_dumps():
    v = mv.MemoVault(*VALID)
    v.info_owner = object()
    r = ref.MemoVault(*VALID)
    r.info_owner = v.info_owner
    assert outcome(v.to_json)[:2] == outcome(r.to_json)[:2] == ("raised", "TypeError")
    v.info_owner, v.key_version = "o", 10**5000
    r.info_owner, r.key_version = "o", 10**5000
    assert outcome(v.to_json) == outcome(r.to_json)
    assert outcome(v.to_json)[1] == "ValueError"


class Parsed(mv.MemoVault):
    """from_json hands its parsed data to from_dict: this class returns that data."""

    @classmethod
    def from_dict(cls, data):
        return data


def parsed(text):
    try:
        data = Parsed.from_json(text)
    except json.JSONDecodeError as e:
        return "error", str(e), e.pos
    return "data", repr(data)  # repr tells 1 from 1.0 and True, and -0.0 from 0.0


def expected(text):
    try:
        data = json.loads(text)
    except json.JSONDecodeError as e:
        return "error", str(e), e.pos
    return "data", repr(data)


SAMPLE_TEXTS = [
    '{}', ' \t\n\r{ \n"a" :\t"b" , "a": 1}\r\n', '{"k": "\\ud83d\\ude00 \\ud800\\u0041 \\udc00"}',
    '{"k": "\\ud800\\ud800\\udc00"}', '{"k": "\\u00e9\\u4e2d\\/\\"\\\\\\b\\f\\n\\r\\t"}',
    '{"n": -0, "f": -0.0, "e": 1E5, "g": 1e-7, "h": 2.5e+3, "big": 123456789012345678901234}',
    '{"t": true, "f": false, "z": null, "x": 1.0}', '{"inf": 1e400, "neg": -1e400}',
    '{"nested": {"a": [1, 2]}, "b": "c"}', '{"nan": NaN, "i": -Infinity}', '[1, 2]', '"text"',
    '{"a": 01}', '{"a": 1.}', '{"a": .5}', '{"a": 1e}', '{"a": -}', '{"a": "\\x"}',
    '{"a": "\\u12"}', '{"a": "\\ud800\\uZZZZ"}', '{"a": "raw\tcontrol"}', '{"a": 1,}',
    '{"a" 1}', '{"a": 1} {}', '{"a": tru}', '{"a": "unterminated', '\ufeff{}', '{"a": 1}\x00',
    '{"中文键": "值", "😀": "\udfff"}', '{"a": "' + "x" * 300 + '\\n"}',
]


@pytest.mark.parametrize("text", SAMPLE_TEXTS)
def test_from_json_reads_like_json_loads(text):
    assert parsed(text) == expected(text)


def test_random_json_texts_read_like_json_loads():
    rng = random.Random(3)
    alphabet = ["a", "é", "中", "😀", "\ud800", "\x01", '"', "\\", "/", " "]
    values = [lambda: "".join(rng.choice(alphabet) for _ in range(rng.randrange(6))),
              lambda: rng.randrange(-10**20, 10**20), lambda: rng.uniform(-1e9, 1e9),
              lambda: rng.choice([True, False, None, 1e-300, -0.0])]
    for _ in range(400):
        data = {rng.choice(alphabet) * rng.randrange(3): rng.choice(values)() for _ in range(4)}
        text = json.dumps(data, ensure_ascii=rng.random() < 0.5)
        assert parsed(text) == expected(text)
        cut = rng.randrange(len(text) + 1)
        for broken in (text[:cut], text[:cut] + rng.choice(["x", ",", "}", " ", "\\"]) + text[cut:]):
            assert parsed(broken) == expected(broken), broken


def test_from_json_follows_replaced_json_internals(monkeypatch):
    monkeypatch.setattr(json, "_default_decoder", json.JSONDecoder(parse_int=str))
    assert Parsed.from_json('{"a": 12}') == {"a": "12"}
    monkeypatch.undo()
    monkeypatch.setattr(json.JSONDecoder, "decode", lambda self, s: {"decoded": s})
    assert Parsed.from_json("{}") == {"decoded": "{}"}
    monkeypatch.undo()
    monkeypatch.setattr(json, "loads", lambda s: {"loaded": s})
    assert Parsed.from_json("{}") == {"loaded": "{}"}


def test_to_json_calls_replaced_json_and_overridden_to_dict(monkeypatch):
    calls = []

    def spy(obj, **kwargs):
        calls.append((obj, kwargs))
        return "spied"

    v = mv.MemoVault(*VALID)
    monkeypatch.setattr(json, "dumps", spy)
    assert v.to_json() == "spied" and calls == [(v.to_dict(), {"ensure_ascii": False})]
    monkeypatch.undo()
    monkeypatch.setattr(mv, "json", types.SimpleNamespace(dumps=spy))
    assert v.to_json() == "spied" and len(calls) == 2
    monkeypatch.setattr(mv, "json", types.SimpleNamespace(dumps=lambda obj, **kw: 5))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        v.to_json()
    monkeypatch.undo()

    class Sub(mv.MemoVault):
        def to_dict(self):
            return {"only": self.info_type}

    assert Sub(*VALID).to_json() == '{"only": "手机号"}'


def test_from_json_calls_replaced_loads(monkeypatch):
    monkeypatch.setattr(mv, "json", types.SimpleNamespace(loads=lambda s: {"info_type": s}))
    assert mv.MemoVault.from_json("raw").info_type == "raw"
    monkeypatch.delattr(mv, "json")
    with pytest.raises(NameError, match="name 'json' is not defined"):
        mv.MemoVault.from_json("{}")


# ----- subclasses -------------------------------------------------------------------------------


def test_class_methods_build_the_class_they_are_called_on():
    class Sub(mv.MemoVault):
        pass

    text = mv.MemoVault(*VALID).to_json()
    for made in (Sub.from_dict({}), Sub.from_json(text), Sub(*VALID).from_json(text)):
        assert type(made) is Sub
    assert attrs(Sub.from_json(text)) == attrs(mv.MemoVault(*VALID))

    class Tagged(mv.MemoVault):
        def __init__(self, tag="t", **kwargs):
            super().__init__(**kwargs)
            self.tag = tag

        @classmethod
        def from_dict(cls, data):
            made = super().from_dict(data)
            made.tag = "from_dict"
            return made

    assert Tagged.from_dict({"info_type": "x"}).info_type == "x"
    assert Tagged.from_json("{}").tag == "from_dict"  # from_json goes through cls.from_dict

    class Slotted(mv.MemoVault):
        def __new__(cls, *args, **kwargs):
            made = super().__new__(cls)
            made.created_by_new = True
            return made

    assert Slotted.from_dict({}).created_by_new is True


def test_repr_calls_the_records_str():
    class Sub(mv.MemoVault):
        def __str__(self):
            return "custom"

    assert repr(Sub(*VALID)) == "custom" and str(mv.MemoVault(*VALID)) == repr(mv.MemoVault(*VALID))


# ----- accessors, validation and text form ------------------------------------------------------


def test_part_accessors_return_new_dicts_in_order():
    v = mv.MemoVault(*VALID)
    parts = v.get_ciphertext_parts()
    assert list(parts.items()) == list(zip(FIELDS[3:6], VALID[3:]))
    assert list(v.get_plaintext_parts().items()) == list(zip(FIELDS[:3], VALID[:3]))
    parts["extract_account"] = "changed"
    assert v.extract_account == HEX and v.get_ciphertext_parts() is not parts


def _with(**changes):
    v = mv.MemoVault(*VALID)
    for k, value in changes.items():
        setattr(v, k, value)
    return v


@pytest.mark.parametrize(
    "changes, valid",
    [({}, True)]
    + [({f: ""}, False) for f in FIELDS[:6]]
    + [({"info_owner": None}, False), ({"info_plaintext": 0}, False)]
    + [({f: HEX[:63]}, False) for f in FIELDS[3:6]]
    + [({f: HEX + "a"}, False) for f in FIELDS[3:6]]
    + [({f: HEX[:63] + "g"}, False) for f in FIELDS[3:6]]
    + [
        ({"extract_account": HEX.upper(), "hardware_hash": HEX.upper()}, True),
        ({"extract_password": HEX + "\n"}, True),  # $ also matches before a final line feed
        ({"extract_password": HEX + "\n\n"}, False),
        ({"hardware_hash": HEX[:63] + "٣"}, False),  # a non-ASCII digit is not hex
        ({"hardware_hash": Str(HEX)}, True),
        ({"key_version": 2}, False),
        ({"key_version": 1.0}, True),
        ({"key_version": True}, True),
        ({"key_version": "1"}, False),
    ],
)
def test_validate(changes, valid):
    v = _with(**changes)
    assert v.validate() is valid
    r = ref.MemoVault(*VALID)
    for k, value in changes.items():
        setattr(r, k, value)
    assert r.validate() is valid


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"hardware_hash": 5}, TypeError, "expected string or bytes-like object, got 'int'"),
        ({"extract_account": b"x" * 64}, TypeError, "cannot use a string pattern on a bytes-like object"),
    ],
)
def test_validate_errors(changes, error, message):
    with pytest.raises(error, match=re.escape(message)):
        _with(**changes).validate()


def test_validate_reads_every_text_before_testing_and_uses_current_pattern(monkeypatch):
    v = _with(info_type="")
    del v.hardware_hash
    with pytest.raises(AttributeError, match="hardware_hash"):
        v.validate()
    monkeypatch.setattr(mv, "HEX_PATTERN", re.compile("^x+$"))
    assert mv.MemoVault(*VALID[:3], "xx", "x", "xxx").validate() is True
    assert mv.MemoVault(*VALID).validate() is False


@pytest.mark.parametrize(
    "values, text",
    [
        (("", "", "", "", "", "", 1), "MemoVault(type=, owner=, version=1)"),
        ((*VALID, 12), "MemoVault(type=手机号, owner=agent-7f3a, version=12)"),
    ],
)
def test_text_form(values, text):
    v = mv.MemoVault(*values)
    assert str(v) == repr(v) == text == str(ref.MemoVault(*values))


def test_text_form_formats_any_value():
    v = _with(info_type=None, key_version=2.5)
    assert str(v) == "MemoVault(type=None, owner=agent-7f3a, version=2.5)"


# ----- builder ----------------------------------------------------------------------------------


def test_builder_chains_and_keeps_the_last_value():
    b = mv.MemoVaultBuilder()
    assert b.data == {f: "" for f in FIELDS[:6]} | {"key_version": 1} and list(b.data) == FIELDS
    chained = (b.with_info_type("a").with_info_owner("b").with_info_plaintext("c")
               .with_extract_account(HEX).with_extract_password(HEX).with_hardware_hash(HEX)
               .with_key_version(3.7).with_info_type("last"))
    assert chained is b
    assert b.data == {"info_type": "last", "info_owner": "b", "info_plaintext": "c",
                      "extract_account": HEX, "extract_password": HEX, "hardware_hash": HEX,
                      "key_version": 3}


def test_built_records_are_independent_of_the_builder():
    b = mv.MemoVaultBuilder()
    empty = b.build()
    assert str(empty) == "MemoVault(type=, owner=, version=1)" and empty.validate() is False
    first = b.with_info_type("one").build()
    second = b.with_info_type("two").with_key_version(5).build()
    assert (first.info_type, first.key_version) == ("one", 1)
    assert (second.info_type, second.key_version) == ("two", 5)
    assert type(first) is mv.MemoVault and first is not b.build()


def test_builder_refusals_leave_data_unchanged():
    b = mv.MemoVaultBuilder()
    before = dict(b.data)
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'info_type' has incorrect type (expected str, got NoneType)")):
        b.with_info_type(None)
    with pytest.raises(TypeError, match=re.escape(
            "Argument 'key_version' has incorrect type (expected int, got str)")):
        b.with_key_version("2")
    assert b.data == before
    b.data["key_version"] = "x"  # data is a plain dict: the record's checks apply at build
    with pytest.raises(TypeError, match="'key_version'"):
        b.build()


def test_build_uses_the_modules_current_memo_vault(monkeypatch):
    class Sub(mv.MemoVault):
        pass

    class SubBuilder(mv.MemoVaultBuilder):
        pass

    assert type(SubBuilder().build()) is mv.MemoVault
    monkeypatch.setattr(mv, "MemoVault", Sub)
    assert type(mv.MemoVaultBuilder().build()) is Sub
    monkeypatch.setattr(mv, "MemoVault", types.SimpleNamespace(from_dict=lambda d: ("seen", d)))
    b = mv.MemoVaultBuilder()
    assert b.build() == ("seen", b.data)


# ----- differential checks and leaks ------------------------------------------------------------


def test_random_records_match_python():
    rng = random.Random(4)
    pieces = ["", "a", HEX, HEX.upper(), HEX[:63], HEX + "\n", "中", "\x00"]
    for _ in range(300):
        data = {f: rng.choice(pieces) for f in FIELDS[:6] if rng.random() < 0.9}
        if rng.random() < 0.8:
            data["key_version"] = rng.choice([1, 2, 1.0, 0, True, -1, 2**70])
        nv, rv = mv.MemoVault.from_dict(data), ref.MemoVault.from_dict(data)
        if type(data.get("key_version")) is not int:
            rv.key_version = int(rv.key_version)  # the native record converts like int()
        for method in ("to_dict", "to_json", "validate", "get_ciphertext_parts",
                       "get_plaintext_parts", "__str__", "__repr__"):
            assert outcome(getattr(nv, method)) == outcome(getattr(rv, method)), method
        assert attrs(mv.MemoVault.from_json(nv.to_json())) == attrs(nv)


def test_no_leaks(no_leak):
    v = mv.MemoVault(*VALID)
    odd = _with(info_owner=None, hardware_hash=5)
    text = v.to_json()
    b = mv.MemoVaultBuilder().with_info_type("x")
    for fn, args in [
        (v.to_json, ()), (odd.to_json, ()), (mv.MemoVault.from_json, (text,)),
        (mv.MemoVault.from_json, ('{"a": ',)), (mv.MemoVault.from_json, ("[]",)),
        (mv.MemoVault.from_dict, ({"key_version": "1"},)), (mv.MemoVault, VALID[:3]),
        (v.validate, ()), (odd.validate, ()), (str, (v,)), (repr, (v,)), (v.to_dict, ()),
        (v.get_ciphertext_parts, ()), (b.build, ()), (b.with_key_version, (2.5,)),
        (b.with_info_owner, (None,)), (mv.MemoVaultBuilder, ()),
    ]:
        no_leak(fn, *args)

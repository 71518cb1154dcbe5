import builtins
import fractions
import hashlib
import tracemalloc

import pytest
from outcomes import outcome
from reference import memo_scramble as ref

import qen.domain.crypto_layer as pkg
from qen.domain.crypto_layer import digest_kernel as dk
from qen.domain.crypto_layer import memo_scramble as ms
from qen.domain.crypto_layer import utils

SEAL = hashlib.sha256(b"seal").hexdigest()
W = 1234567893123456  # ninth digit 9
SALTS = {f"salt{i}": v for i, v in enumerate([3, 5, 2, 4, 7, 6, 8, 9, 1, 2], start=1)}


def sha(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def memo(info_type="phone", info_owner="owner", diff_1=None, diff_2=None, diff_3=None,
         ext_fields=None, site_seal=SEAL, weight_param=W, salts=SALTS):
    return ms.generate_memo_scramble(info_type, info_owner, diff_1, diff_2, diff_3, ext_fields,
                                     site_seal, weight_param, salts)


# ----- the digest --------------------------------------------------------------------------------


def test_digest_follows_the_field_order_and_repeats():
    ext = {"zeta": "Z", "alpha": "A", "mid": "M"}
    text = ("phone" * 9 + SEAL * 5 + "owner" + "d1" * 2 + "d2" * 4 + "d3" * 7
            + "A" * 2 + "M" * 4 + "Z" * 7)  # names sorted: alpha, mid, zeta use salt3, 4, 5
    expected = sha(text)
    assert memo(diff_1="d1", diff_2="d2", diff_3="d3", ext_fields=ext) == expected
    assert ms.generate_memo_scramble(
        salts=SALTS, weight_param=W, site_seal=SEAL, ext_fields=dict(reversed(ext.items())),
        diff_3="d3", diff_2="d2", diff_1="d1", info_owner="owner", info_type="phone") == expected


def test_missing_salts_count_as_1_and_zero_suppresses_a_field():
    assert memo(diff_1="x", salts={"salt9": 9}) == sha("phone" * 9 + SEAL + "owner" + "x")
    assert memo(diff_1="x", salts={"salt2": 0, "salt3": 0}) == sha("phone" * 9 + "owner")


def test_empty_and_absent_distinguishing_fields_hash_alike():
    assert memo(diff_2="", diff_3="z") == memo(diff_2=None, diff_3="z")


def test_extension_positions_pick_the_cycled_salt():
    salts = {f"salt{i}": i % 9 + 1 for i in range(1, 11)}  # salt1..salt10 -> 2..9, 1, 2
    names = [f"f{i:02d}" for i in range(11)]
    ext = {n: n.upper() for n in names}
    cycle = [3, 4, 5, 6, 7, 8, 9, 10, 2, 1, 3]
    tail = "".join(n.upper() * salts[f"salt{c}"] for n, c in zip(names, cycle))
    assert memo(ext_fields=ext, salts=salts) == sha("phone" * 9 + SEAL * 3 + "owner" + tail)
    # An empty value adds nothing but still takes its position.
    ext["f00"] = ""
    tail = "".join(n.upper() * salts[f"salt{c}"] for n, c in zip(names[1:], cycle[1:]))
    assert memo(ext_fields=ext, salts=salts) == sha("phone" * 9 + SEAL * 3 + "owner" + tail)
    # Names never enter the text: renaming within the same order changes nothing.
    assert memo(ext_fields={"a": "v", "b": "w"}) == memo(ext_fields={"x": "v", "y": "w"})
    assert memo(ext_fields={"a": "v", "b": "w"}) != memo(ext_fields={"c": "v", "b": "w"})


@pytest.mark.parametrize("weight, repeat", [(12345678, 1), (123456780123, 1), (123456784, 4), (12.9, 1)])
def test_ninth_digit_repeats_the_information_type(weight, repeat):
    assert memo(weight_param=weight) == sha("phone" * repeat + SEAL * 5 + "owner")


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"site_seal": None, "weight_param": None, "salts": None}, "初始环境密文未初始化"),
        ({"site_seal": "", "salts": {}}, "初始环境密文未初始化"),
        ({"weight_param": None}, "权重参数或动态盐未初始化"),
        ({"weight_param": 0}, "权重参数或动态盐未初始化"),
        ({"weight_param": 0.7}, "权重参数或动态盐未初始化"),
        ({"weight_param": False}, "权重参数或动态盐未初始化"),
        ({"salts": None}, "权重参数或动态盐未初始化"),
        ({"salts": {}}, "权重参数或动态盐未初始化"),
    ],
)
def test_missing_inputs(kwargs, message):
    with pytest.raises(ValueError) as info:
        memo(**kwargs)
    assert type(info.value) is ValueError and info.value.args == (message,)


def test_defaults_and_argument_checks():
    with pytest.raises(ValueError, match="^初始环境密文未初始化$"):
        ms.generate_memo_scramble("t", "o")
    with pytest.raises(TypeError, match=r"^generate_memo_scramble\(\) takes at most 9 positional arguments \(10 given\)$"):
        ms.generate_memo_scramble(*range(10))
    with pytest.raises(TypeError, match=r"^generate_memo_scramble\(\) takes at least 2 positional arguments \(1 given\)$"):
        ms.generate_memo_scramble("t")
    with pytest.raises(TypeError, match=r"^Argument 'weight_param' has incorrect type \(expected int, got str\)$"):
        memo(weight_param="1")
    with pytest.raises(TypeError, match=r"^Argument 'ext_fields' has incorrect type \(expected dict, got list\)$"):
        memo(ext_fields=[])


def test_sha256_hash_comes_from_the_package_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(pkg, "sha256_hash", lambda t: seen.append(t) or "r")
    assert memo(diff_1="x", ext_fields={"k": "v"}) == "r"
    assert seen == ["phone" * 9 + SEAL * 5 + "owner" + "x" * 2 + "v" * 2]
    monkeypatch.setattr(pkg, "sha256_hash", lambda t: 7)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        memo()
    monkeypatch.setattr(pkg, "sha256_hash", dk.sha256_hash)
    monkeypatch.setattr(dk.hashlib, "sha256", lambda data: (_ for _ in ()).throw(ValueError("no")))
    with pytest.raises(dk.HashingError, match="^SHA-256哈希计算失败: no$"):
        memo()


def test_import_fails_before_any_other_test(monkeypatch):
    monkeypatch.delattr(pkg, "sha256_hash")
    with pytest.raises(ImportError, match="^cannot import name sha256_hash$"):
        ms.generate_memo_scramble("t", "o")
    monkeypatch.undo()
    seen = []
    real_import = builtins.__import__

    def spying_import(name, globals=None, locals=None, fromlist=(), level=0):
        seen.append((name, tuple(fromlist or ()), level))
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", spying_import)
    assert memo() == sha("phone" * 9 + SEAL * 5 + "owner")
    assert seen == [("", ("sha256_hash",), 1)]


# ----- account and password -----------------------------------------------------------------------


def test_account_and_password_examples():
    h = sha("x")
    assert ms.extract_account_password(h, {}) == (h[1:6] + h[-1:], h[1:8] + h[-1:])
    salts = {"salt4": 9, "salt5": 0, "salt1": 3, "salt2": 9}
    assert ms.extract_account_password(salts=salts, memo_scramble=h) == (h[9:14] + h[-3:], h[1:8] + h[-9:])
    assert ms.extract_account_password("短文本", {"salt4": 2}) == ("本本", "文本本")


def test_account_with_a_none_salt_fails_with_pythons_error():
    with pytest.raises(TypeError, match=r"^unsupported operand type\(s\) for \+: 'NoneType' and 'int'$"):
        ms.extract_account_password("abc", {"salt4": None})
    with pytest.raises(TypeError, match="^bad operand type for unary -: 'NoneType'$"):
        ms.extract_account_password("abc", {"salt1": None})


# ----- differential checks -------------------------------------------------------------------------

ODD_VALUES = [0, 1, 2, 9, 10, -1, -3, -70, 70, True, False, None, 2.0, "2", fractions.Fraction(3, 1),
              2**62, 2**63, 10**30, [1]]


def test_extract_matches_python():
    texts = [sha("x"), "", "短", "é" * 20 + "\ud800", "abc"]
    for key in ["salt4", "salt5", "salt1", "salt2"]:
        for v in ODD_VALUES:
            for text in texts:
                salts = dict(SALTS, **{key: v})
                got = outcome(ms.extract_account_password, text, salts)
                assert got == outcome(ref.extract_account_password, text, salts), (key, v, text)


SAFE_INTS = [None, float, lambda t: t, lambda t: int(t) - 7, lambda t: 10**30, lambda t: int(t) == 3,
             lambda t: int("x" + t)]
DIGITS = "1023456789" * 3
WEIGHTS = [int(DIGITS[:n]) for n in range(1, 26)] + [int("9" * 9), True, 12.9, -123456789, 10**5000]


def record_args(weight, salts, ext, diffs=("d1", "", None)):
    return ("phone", "owner", *diffs, ext, SEAL, weight, salts)


@pytest.mark.parametrize("safe_int", SAFE_INTS)
def test_digest_matches_python(monkeypatch, safe_int):
    if safe_int:
        for module in (ms, ref):
            monkeypatch.setattr(module, "safe_int", safe_int)
    exts = [None, {}, {"b": "x", "a": "y", "c": ""}, {"k": 5}, {"k": None, "j": "v"}, {1: "a", "b": "c"},
            {"a": "认\ud800"}]
    for weight in WEIGHTS:
        for ext in exts:
            for salts in [SALTS, {"salt9": 1}]:
                args = record_args(weight, salts, ext)
                got = outcome(ms.generate_memo_scramble, *args)
                want = outcome(ref.generate_memo_scramble, *record_args(int(weight), salts, ext))
                assert got == want, (weight if weight != 10**5000 else "big", ext, salts)


def test_odd_salts_match_python():
    # Two-character values: a count of 2**62 then overflows instead of asking for 4 EiB.
    ext = {"a": "xx", "b": "yy"}
    for key in [f"salt{i}" for i in range(1, 11)]:
        for v in ODD_VALUES:
            salts = dict(SALTS, **{key: v})
            for diffs in [("d1", "d2", "d3"), (None, None, None)]:
                args = record_args(W, salts, ext, diffs)
                got = outcome(ms.generate_memo_scramble, *args)
                assert got == outcome(ref.generate_memo_scramble, *args), (key, v, diffs)


# ----- memory, module, leaks ---------------------------------------------------------------------------


def test_large_fields_are_never_built():
    big = "认" * (10 * 2**20 // 3)  # about 10 MB of UTF-8
    salts = {f"salt{i}": 9 for i in range(1, 11)}
    ext = {f"e{i}": f"value{i}" for i in range(5)}
    tracemalloc.start()
    try:
        got = memo(diff_1=big, ext_fields=ext, salts=salts)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 2**20
    assert got == ref.generate_memo_scramble("phone", "owner", big, None, None, ext, SEAL, W, salts)


def test_a_short_field_repeated_very_often_is_hashed_without_the_gil(ticks_during):
    # A one-character seal repeated 2**27 times: 128 MB to hash from a short text.
    count = 2**27
    got, ticks = ticks_during(memo, "phone", "owner", None, None, None, None, "s", W, {"salt2": count})
    expected = hashlib.sha256(b"phone" * 9)
    block = b"s" * 2**20
    for _ in range(count // len(block)):
        expected.update(block)
    expected.update(b"owner")
    assert got == expected.hexdigest()
    assert ticks >= 5, f"the other thread ran {ticks} times during the call"


def test_module_surface():
    import typing

    assert ms.__doc__.splitlines()[0] == "信息完整哈希密文生成模块"
    assert ms.safe_int is utils.safe_int and ms.Dict is typing.Dict and ms.Optional is typing.Optional
    assert not hasattr(ms, "sha256_hash")
    assert ms.generate_memo_scramble.__doc__.splitlines()[0] == "生成信息完整哈希密文"
    assert ms.extract_account_password.__doc__.splitlines()[0] == "从信息密文提取虚拟账号和密码"
    assert ms.generate_memo_scramble.__annotations__ == {
        "info_type": "str", "info_owner": "str", "diff_1": "Optional[str]", "diff_2": "Optional[str]",
        "diff_3": "Optional[str]", "ext_fields": "Optional[Dict[str, str]]", "site_seal": "str",
        "weight_param": "int", "salts": "Dict[str, int]", "return": "str"}
    assert ms.extract_account_password.__annotations__ == {
        "memo_scramble": "str", "salts": "Dict[str, int]", "return": "tuple"}


def test_no_leaks(no_leak, monkeypatch):
    many = {f"e{i}": f"v{i}" for i in range(30)}  # more pieces than fit the local array
    ext = {"a": "x", "b": "y"}
    for fn, args in [
        (ms.generate_memo_scramble, record_args(W, SALTS, many)),
        (ms.generate_memo_scramble, record_args(W, dict(SALTS, salt5=2.0), ext)),
        (ms.generate_memo_scramble, record_args(W, SALTS, {1: "a", "b": "c"})),
        (ms.generate_memo_scramble, record_args(W, dict(SALTS, salt3="x"), ext)),
        (ms.generate_memo_scramble, ("t", "o")),
        (ms.extract_account_password, (SEAL, SALTS)),
        (ms.extract_account_password, (SEAL, {"salt4": None})),
        (ms.extract_account_password, (SEAL, {"salt4": 10**30})),
    ]:
        no_leak(fn, *args)
    monkeypatch.setattr(pkg, "sha256_hash", lambda t: 1)
    no_leak(ms.generate_memo_scramble, *record_args(W, SALTS, ext))
    monkeypatch.delattr(pkg, "sha256_hash")
    # Each failing call searches the package for a submodule of that name: fewer calls.
    no_leak(ms.generate_memo_scramble, "t", "o", times=500)

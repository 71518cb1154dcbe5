import hashlib
import threading

import pytest
from reference import digest_kernel as ref

from qen.domain.crypto_layer import digest_kernel as dk

FIPS_VECTORS = [
    ("abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"),
    (
        "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
    ),
    ("a" * 1_000_000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
]

# Texts of every storage kind, with lengths around the encoder's chunk size, lone surrogates and
# characters outside the BMP.
TEXTS = [
    "hello world",
    "认知信息加密",
    "é" * 2047,
    "é" * 2049,
    "中" * 4097,
    "\ud800",
    "a\udfffb\ud83d",
    "\U0001f600" * 3000,
    "x" * 2048 + "\U00010348",
    "\x00\x7f\x80\xff",
]


def plain(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


@pytest.mark.parametrize("text, digest", FIPS_VECTORS)
def test_fips_vectors(text, digest):
    assert dk.sha256_hash(text) == digest
    assert dk.sha256_hash_bytes(text.encode()) == digest


@pytest.mark.parametrize("text", TEXTS)
def test_text_digest_is_sha256_of_its_utf8_with_surrogatepass(text):
    digest = dk.sha256_hash(text)
    assert digest == plain(text) == ref.sha256_hash(text)
    assert dk.sha256_hash_bytes(text.encode("utf-8", "surrogatepass")) == digest


def test_lone_surrogate_hashes_its_three_byte_form():
    assert dk.sha256_hash("\ud800") == hashlib.sha256(b"\xed\xa0\x80").hexdigest()


def test_empty_input_gives_the_empty_text():
    assert dk.sha256_hash("") == ""
    assert dk.sha256_hash_bytes(b"") == ""


@pytest.mark.parametrize(
    "data, expected, result",
    [
        ("abc", FIPS_VECTORS[0][1], True),
        ("abc", FIPS_VECTORS[0][1].upper(), False),
        ("abc", " " + FIPS_VECTORS[0][1], False),
        ("abc", FIPS_VECTORS[0][1][:-1], False),
        ("abc", FIPS_VECTORS[0][1][:-1] + "é", False),
        ("abd", FIPS_VECTORS[0][1], False),
        ("", "", False),
        ("", dk.sha256_hash(""), False),
        ("abc", "", False),
        ("\ud800", plain("\ud800"), True),
    ],
)
def test_verify(data, expected, result):
    assert dk.verify_sha256_hash(data, expected) is result
    assert dk.verify_sha256_hash(expected_hash=expected, data=data) is result
    assert ref.verify_sha256_hash(data, expected) is result


def test_digests_are_right_on_many_threads():
    texts = [("线程%d" % i) * 30000 for i in range(4)]
    expected = [plain(t) for t in texts]
    failures = []

    def work(i):
        for _ in range(20):
            if dk.sha256_hash(texts[i]) != expected[i] or not dk.verify_sha256_hash(texts[i], expected[i]):
                failures.append(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ----- a replaced hashlib, sha256 or sha256_hash goes through the replacement -----------------------


class FakeHashlib:
    def __init__(self, error=None, hexdigest="f" * 64, record=True):
        self.error, self.result, self.seen, self.record = error, hexdigest, [], record

    def sha256(self, data):
        if self.record:
            self.seen.append(data)
        if isinstance(self.error, type):
            raise self.error("boom")  # a fresh exception each call
        if self.error is not None:
            raise self.error
        return self

    def hexdigest(self):
        return self.result


def test_replaced_hashlib_is_used(monkeypatch):
    fake = FakeHashlib()
    monkeypatch.setattr(dk, "hashlib", fake)
    assert dk.sha256_hash("é\ud800") == "f" * 64
    assert dk.sha256_hash_bytes(b"xy") == "f" * 64
    assert fake.seen == ["é\ud800".encode("utf-8", "surrogatepass"), b"xy"]
    assert dk.verify_sha256_hash("a", "f" * 64) is True


def test_replaced_sha256_in_hashlib_is_used(monkeypatch):
    monkeypatch.setattr(hashlib, "sha256", FakeHashlib().sha256)
    assert dk.sha256_hash("abc") == "f" * 64


@pytest.mark.parametrize("fn, arg", [(dk.sha256_hash, "abc"), (dk.sha256_hash_bytes, b"abc")])
def test_failures_become_hashing_error_raised_from_the_cause(monkeypatch, fn, arg):
    cause = MemoryError("out of memory")
    monkeypatch.setattr(dk, "hashlib", FakeHashlib(error=cause))
    with pytest.raises(dk.HashingError) as info:
        fn(arg)
    assert str(info.value) == "SHA-256哈希计算失败: out of memory"
    assert info.value.__cause__ is cause and info.value.__suppress_context__
    assert dk.verify_sha256_hash("abc", "f" * 64) is False


def test_interrupts_are_not_wrapped(monkeypatch):
    monkeypatch.setattr(dk, "hashlib", FakeHashlib(error=KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        dk.sha256_hash("abc")
    with pytest.raises(KeyboardInterrupt):
        dk.verify_sha256_hash("abc", "x")


def test_non_text_digest_is_refused_on_return_inside_the_guard(monkeypatch):
    monkeypatch.setattr(dk, "hashlib", FakeHashlib(hexdigest=42))
    for fn, data in [(dk.sha256_hash, "abc"), (dk.sha256_hash_bytes, b"abc")]:
        with pytest.raises(dk.HashingError, match="^SHA-256哈希计算失败: Expected str, got int$") as info:
            fn(data)
        assert type(info.value.__cause__) is TypeError


def test_verify_uses_the_current_sha256_hash(monkeypatch):
    def raising(error):
        def f(data):
            raise error

        return f

    monkeypatch.setattr(dk, "sha256_hash", lambda data: data.upper())
    assert dk.verify_sha256_hash("abc", "ABC") is True
    monkeypatch.setattr(dk, "sha256_hash", raising(dk.HashingError("x")))
    assert dk.verify_sha256_hash("abc", "ABC") is False
    monkeypatch.setattr(dk, "sha256_hash", raising(ValueError("other")))
    with pytest.raises(ValueError, match="other"):
        dk.verify_sha256_hash("abc", "ABC")


def test_module_docstring():
    lines = dk.__doc__.splitlines()
    assert lines[0] == "SHA-256核心算法模块"
    for section in ("用途：", "参考文档：", "限制条件："):
        assert section in lines
    for rule in ("- 统一使用UTF-8编码", "- 输出格式为64位十六进制字符串", "- 输入为空时返回空字符串"):
        assert rule in lines
    assert dk.sha256_hash_bytes.__doc__.startswith("对字节数据进行SHA-256哈希\n")
    assert dk.verify_sha256_hash.__doc__.startswith("验证SHA-256哈希值\n")
    assert dk.verify_sha256_hash.__annotations__ == {"data": "str", "expected_hash": "str", "return": "bool"}


def test_digest_paths_do_not_leak(no_leak, monkeypatch):
    for fn, args in [
        (dk.sha256_hash, ("认知" * 10,)),
        (dk.sha256_hash, ("x" * 5000,)),
        (dk.sha256_hash_bytes, (b"abc",)),
        (dk.verify_sha256_hash, ("abc", "x")),
        (dk.sha256_hash, (None,)),
    ]:
        no_leak(fn, *args)
    monkeypatch.setattr(dk, "hashlib", FakeHashlib(error=ValueError, record=False))
    no_leak(dk.sha256_hash, "abc")
    no_leak(dk.verify_sha256_hash, "abc", "x")


@pytest.mark.parametrize(
    "replacement, error, message",
    [
        (5, TypeError, "catching classes that do not inherit from BaseException is not allowed"),
        ((KeyError, ValueError), None, None),  # a tuple of classes matches as in an except clause
        (None, NameError, "name 'HashingError' is not defined"),
    ],
)
def test_verify_evaluates_its_except_clause_at_call_time(monkeypatch, replacement, error, message):
    cause = ValueError("inner")

    def failing(data):
        raise cause

    monkeypatch.setattr(dk, "sha256_hash", failing)
    if replacement is None:
        monkeypatch.delattr(dk, "HashingError")
    else:
        monkeypatch.setattr(dk, "HashingError", replacement)
    if error is None:
        assert dk.verify_sha256_hash("abc", "x") is False
        return
    with pytest.raises(error) as info:
        dk.verify_sha256_hash("abc", "x")
    assert str(info.value) == message and info.value.__context__ is cause

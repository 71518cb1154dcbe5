import base64
import builtins
import hashlib
import secrets
import shutil
import subprocess
import sys
import threading
import types
import typing

import pytest
from cryptography.hazmat.backends import default_backend
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from outcomes import outcome
from reference import lane_cipher as ref

from qen.domain.crypto_layer import lane_cipher as lc

IV = "5d0e8b3f71a2c94e06f3b7d8129ac4e5"
KEY = hashlib.sha256(b"key").hexdigest()
OTHER_KEY = hashlib.sha256(b"other").hexdigest()
LONG = "认知信息-record " * 700  # over 10 KB: processed with the GIL released


class PackageCipher(Cipher):
    """Same behaviour as Cipher, but no longer the object bound at import: the module then has
    to go through the package for every call."""


@pytest.fixture(params=["native", "package"])
def path(request, monkeypatch):
    if request.param == "package":
        monkeypatch.setattr(lc, "Cipher", PackageCipher)
    return request.param


def spaced(pairs):
    """A 64-character key text of `pairs` hex pairs with ASCII whitespace between and after them."""
    blanks = 64 - 2 * pairs
    parts = []
    for i in range(pairs):
        parts.append(f"{i * 37 % 256:02X}")
        if blanks and i < pairs - 1:
            parts.append(" \t\n"[i % 3])
            blanks -= 1
    return "".join(parts) + " " * blanks


# ----- the ciphertext format, confirmed by an independent implementation -----------------------------

openssl = pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")


def openssl_enc(data: bytes, key_hex: str, cipher="aes-256-cbc", decrypt=False) -> bytes:
    args = ["openssl", "enc", "-" + cipher, "-K", key_hex, "-iv", IV, "-nosalt"]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


@openssl
@pytest.mark.parametrize("plaintext", ["", "a" * 15, "b" * 16, "认知信息 phone 13800138000", "\ud800x", "\U0001f600", LONG])
def test_ciphertext_is_openssl_aes_256_cbc_in_base64(path, plaintext):
    data = plaintext.encode("utf-8", "surrogatepass")
    for key in (KEY, lc.generate_info_hash_cipher(plaintext)):
        ciphertext = lc.encrypt_with_lane_cipher(plaintext, key)
        assert ciphertext == base64.b64encode(openssl_enc(data, key)).decode()
        assert openssl_enc(base64.b64decode(ciphertext), key, decrypt=True) == data


@openssl
@pytest.mark.parametrize("pairs, cipher", [(16, "aes-128-cbc"), (24, "aes-192-cbc")])
def test_key_text_with_blanks_selects_a_shorter_aes(path, pairs, cipher):
    key = spaced(pairs)
    assert len(key) == 64
    ciphertext = lc.encrypt_with_lane_cipher("短密钥", key)
    expected = openssl_enc("短密钥".encode(), bytes.fromhex(key).hex(), cipher)
    assert ciphertext == base64.b64encode(expected).decode()
    assert lc.decrypt_with_lane_cipher(ciphertext, key) == "短密钥"


@pytest.mark.parametrize("plaintext, blocks", [("", 1), ("x" * 15, 1), ("x" * 16, 2), ("é" * 8, 2), ("x" * 33, 3)])
def test_padding_adds_one_to_sixteen_bytes(path, plaintext, blocks):
    ciphertext = lc.encrypt_with_lane_cipher(plaintext, KEY)
    assert len(base64.b64decode(ciphertext)) == 16 * blocks
    assert len(ciphertext) == (16 * blocks + 2) // 3 * 4
    if plaintext == "":
        assert len(ciphertext) == 24 and ciphertext.endswith("==")


def test_encryption_is_deterministic_and_key_case_does_not_matter(path):
    assert lc.encrypt_info("同一明文") == lc.encrypt_info("同一明文")
    assert lc.encrypt_with_lane_cipher("p", KEY) == lc.encrypt_with_lane_cipher("p", KEY.upper())
    assert lc.decrypt_with_lane_cipher(lc.encrypt_with_lane_cipher("p", KEY), KEY.upper()) == "p"
    # One key, plaintexts sharing the first block: the ciphertexts share it too.
    a = base64.b64decode(lc.encrypt_with_lane_cipher("0123456789abcdefA", KEY))
    b = base64.b64decode(lc.encrypt_with_lane_cipher("0123456789abcdefB", KEY))
    assert a[:16] == b[:16] and a[16:] != b[16:]


def test_key_n_is_the_digest_of_the_surrogatepass_bytes():
    assert lc.generate_info_hash_cipher("") == hashlib.sha256(b"").hexdigest()
    for text in ["abc", "认知", "\udcff", "\U0001f600" * 3, LONG]:
        assert lc.generate_info_hash_cipher(plaintext=text) == hashlib.sha256(
            text.encode("utf-8", "surrogatepass")).hexdigest()


# ----- every outcome against the plain-Python rendering, on both paths -------------------------------


def ciphertext_of(data: bytes, key=KEY) -> str:
    """Base64 of the CBC encryption of bytes already padded (or deliberately not)."""
    encryptor = Cipher(algorithms.AES(bytes.fromhex(key)), modes.CBC(bytes.fromhex(IV))).encryptor()
    return base64.b64encode(encryptor.update(data) + encryptor.finalize()).decode()


def pkcs7(data: bytes) -> bytes:
    padder = padding.PKCS7(128).padder()
    return padder.update(data) + padder.finalize()


VALID = ref.encrypt_with_lane_cipher("认知信息 mailbox", KEY)
ONE_BLOCK = ref.encrypt_with_lane_cipher("short", KEY)  # 24 characters ending in "=="
# The character before "==" carries 2 data bits and 4 unused ones; the lenient decoder ignores
# the unused bits, so this text decodes to the same bytes.
_last = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
SLACK_BITS = ONE_BLOCK[:21] + _last[_last.index(ONE_BLOCK[21]) | 0x0F] + "=="

KEYS = [
    KEY,
    KEY.upper(),
    KEY[:63],  # too short
    KEY + "0",  # too long
    "",
    "zz" * 32,  # not hex
    "é" + KEY[1:],  # not ASCII
    "０" + KEY[1:],  # a full-width digit
    spaced(16),  # AES-128
    spaced(24),  # AES-192
    spaced(20),  # 20 bytes: no AES key size
    " " + KEY[:63],
    KEY[:62] + "\n0",
]

PLAINTEXTS = ["", "a", "x" * 15, "x" * 16, "认知信息", "\ud800", "a\udfffb", "\U0001f600", "\x00", LONG]

CIPHERTEXTS = [
    VALID,
    ONE_BLOCK,
    SLACK_BITS,
    VALID[:10] + "\n" + VALID[10:20] + " \t" + VALID[20:],  # blanks and line breaks are dropped
    VALID.rstrip("="),  # missing padding
    VALID + "=",
    "=" + VALID,
    VALID[:-4] + "A=A=",
    "abc",
    "A" * 5,
    "AAAA",  # 3 bytes: not whole blocks
    "",
    "é" + VALID,  # not ASCII
    VALID[:4] + ("B" if VALID[4] != "B" else "C") + VALID[5:],  # damaged: padding check fails
    ciphertext_of(pkcs7(b"\xff\xfe bad utf-8")),
    ciphertext_of(pkcs7("\ud800".encode("utf-8", "surrogatepass"))),
    ciphertext_of(pkcs7(b"a\xed\xa0")),  # a surrogate's encoding cut short
    ciphertext_of(pkcs7(b"\xed\xa0\xbd\xed\xb8\x80")),  # a pair, each half encoded alone
    ciphertext_of(pkcs7(b"\xed\xa0\x80\xff")),  # a surrogate, then a byte that is never UTF-8
    ciphertext_of(b"x" * 15 + b"\x00"),  # padding byte 0
    ciphertext_of(b"x" * 15 + b"\x11"),  # padding byte 17
    ciphertext_of(b"x" * 14 + b"\x01\x02"),  # padding bytes that disagree
    ciphertext_of(b"\x10" * 16),  # a whole block of padding: the empty text
    ciphertext_of(pkcs7(LONG.encode())),
    "!!" + VALID,  # characters outside the alphabet are dropped
]


@pytest.mark.parametrize("key", KEYS)
def test_encryption_matches_python(path, key):
    for plaintext in PLAINTEXTS:
        assert outcome(lc.encrypt_with_lane_cipher, plaintext, key) == outcome(
            ref.encrypt_with_lane_cipher, plaintext, key), (plaintext[:20], key)


@pytest.mark.parametrize("ciphertext", CIPHERTEXTS)
def test_decryption_matches_python(path, ciphertext):
    for key in KEYS + [OTHER_KEY]:
        assert outcome(lc.decrypt_with_lane_cipher, ciphertext, key) == outcome(
            ref.decrypt_with_lane_cipher, ciphertext, key), (ciphertext[:20], key)


def test_fast_and_package_paths_agree(monkeypatch):
    calls = [(lc.encrypt_with_lane_cipher, p, k) for p in PLAINTEXTS for k in KEYS]
    calls += [(lc.decrypt_with_lane_cipher, c, k) for c in CIPHERTEXTS for k in KEYS + [OTHER_KEY]]
    fast = [outcome(fn, *args) for fn, *args in calls]
    monkeypatch.setattr(lc, "Cipher", PackageCipher)
    assert [outcome(fn, *args) for fn, *args in calls] == fast


ERRORS = [
    (lc.encrypt_with_lane_cipher, ("p", KEY[:63]), "AES_KYE_N 加密失败: 密钥长度必须是64位十六进制字符串", "LaneCipherError"),
    (lc.decrypt_with_lane_cipher, (VALID, KEY + "a"), "AES_KYE_N decrypt failed: 密钥长度必须是64位十六进制字符串", "LaneCipherError"),
    (lc.encrypt_with_lane_cipher, ("p", "zz" * 32),
     "AES_KYE_N 加密失败: non-hexadecimal number found in fromhex() arg at position 0", "ValueError"),
    (lc.decrypt_with_lane_cipher, (VALID, spaced(20)), "AES_KYE_N decrypt failed: Invalid key size (160) for AES.", "ValueError"),
    (lc.decrypt_with_lane_cipher, ("abc", KEY), "AES_KYE_N decrypt failed: Incorrect padding", "Error"),
    (lc.decrypt_with_lane_cipher, ("AAAA", KEY),
     "AES_KYE_N decrypt failed: The length of the provided data is not a multiple of the block length.", "ValueError"),
    (lc.decrypt_with_lane_cipher, (VALID, OTHER_KEY), "AES_KYE_N decrypt failed: Invalid padding bytes.", "ValueError"),
    (lc.decrypt_with_lane_cipher, (ciphertext_of(pkcs7(b"\xff\xfe bad utf-8")), KEY),
     "AES_KYE_N decrypt failed: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte",
     "UnicodeDecodeError"),
]


@pytest.mark.parametrize("fn, args, message, cause", ERRORS)
def test_failure_messages(path, fn, args, message, cause):
    with pytest.raises(lc.LaneCipherError) as info:
        fn(*args)
    assert str(info.value) == message and info.value.args == (message,)
    assert type(info.value.__context__).__name__ == cause
    assert info.value.__cause__ is None and not info.value.__suppress_context__


@pytest.mark.parametrize("text", ["a\ud800", "\udfff", "认知\udc80信息", "\ud83d\ude00", LONG + "\ud800"])
def test_lone_surrogates_decrypt_to_what_was_encrypted(path, text):
    ciphertext, key_n = lc.encrypt_info(text)
    assert key_n == hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()
    assert lc.decrypt_info(ciphertext, key_n) == text
    assert lc.decrypt_with_lane_cipher(lc.encrypt_with_lane_cipher(text, KEY), KEY) == text
    ciphertext, key = lc.encrypt_with_aes_key_4(text)
    assert lc.decrypt_with_aes_key_4(ciphertext, key) == text


@pytest.mark.parametrize("data", [b"\xff\xfe bad utf-8", b"a\xed\xa0", b"\xc3", b"\xc0\xaf", b"\xf4\x90\x80\x80",
                                  b"ok" * 1500 + b"\xe9"])
def test_invalid_utf8_that_encodes_no_surrogate_fails_as_strict_decoding_does(path, data):
    with pytest.raises(UnicodeDecodeError) as strict:
        data.decode("utf-8")
    with pytest.raises(lc.LaneCipherError) as info:
        lc.decrypt_with_lane_cipher(ciphertext_of(pkcs7(data)), KEY)
    assert str(info.value) == "AES_KYE_N decrypt failed: " + str(strict.value)
    assert type(info.value.__context__) is UnicodeDecodeError


# ----- call-time lookups -------------------------------------------------------------------------------


class Recorder:
    """Wraps a callable, recording each call."""

    def __init__(self, fn):
        self.fn, self.calls = fn, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        return self.fn(*args, **kwargs)


@pytest.mark.parametrize(
    "owner, name",
    [(lc, "Cipher"), (lc, "default_backend"), (algorithms, "AES"), (modes, "CBC"), (padding, "PKCS7"),
     (base64, "b64encode"), (base64, "b64decode")],
    ids=lambda v: getattr(v, "__name__", v),
)
def test_replaced_package_names_are_called(monkeypatch, owner, name):
    expected = ref.encrypt_with_lane_cipher("文本", KEY)
    recorder = Recorder(getattr(owner, name))
    monkeypatch.setattr(owner, name, recorder)
    ciphertext = lc.encrypt_with_lane_cipher("文本", KEY)
    assert ciphertext == expected
    assert lc.decrypt_with_lane_cipher(ciphertext, KEY) == "文本"
    assert recorder.calls == (1 if name.startswith("b64") else 2)


@pytest.mark.parametrize("cls, method", [(Cipher, "encryptor"), (Cipher, "decryptor"),
                                         (padding.PKCS7, "padder"), (padding.PKCS7, "unpadder")])
def test_replaced_methods_of_the_package_classes_are_called(monkeypatch, cls, method):
    original, calls = getattr(cls, method), []

    def recording(self, *args):
        calls.append(method)
        return original(self, *args)

    monkeypatch.setattr(cls, method, recording)
    ciphertext = lc.encrypt_with_lane_cipher("文本", KEY)
    assert lc.decrypt_with_lane_cipher(ciphertext, KEY) == "文本"
    assert calls == [method]


def test_a_replaced_base64_module_shapes_the_result(monkeypatch):
    fake = types.SimpleNamespace(b64encode=lambda data: b"<" + data[:2].hex().encode() + b">",
                                 b64decode=lambda text: base64.b64decode(text.strip("<>")))
    monkeypatch.setattr(lc, "base64", fake)
    expected = ref.encrypt_with_lane_cipher("x", KEY)
    assert lc.encrypt_with_lane_cipher("x", KEY) == "<" + base64.b64decode(expected)[:2].hex() + ">"
    assert lc.decrypt_with_lane_cipher("<" + expected + ">", KEY) == "x"


@pytest.mark.parametrize("name", ["Cipher", "algorithms", "modes", "padding", "default_backend", "base64"])
def test_missing_names_fail_inside_the_guard(monkeypatch, name):
    monkeypatch.delattr(lc, name)
    for fn, prefix in [(lc.encrypt_with_lane_cipher, "AES_KYE_N 加密失败: "),
                       (lc.decrypt_with_lane_cipher, "AES_KYE_N decrypt failed: ")]:
        with pytest.raises(lc.LaneCipherError) as info:
            fn(VALID, KEY)
        assert str(info.value) == f"{prefix}name '{name}' is not defined"
        assert type(info.value.__context__) is NameError


def test_result_is_tested_inside_the_guard(monkeypatch):
    not_bytes = types.SimpleNamespace(decode=lambda encoding: 42)
    monkeypatch.setattr(lc, "base64", types.SimpleNamespace(b64encode=lambda data: not_bytes))
    with pytest.raises(lc.LaneCipherError) as info:
        lc.encrypt_with_lane_cipher("x", KEY)
    assert str(info.value) == "AES_KYE_N 加密失败: Expected str, got int"
    assert type(info.value.__context__) is TypeError


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(2)])
def test_interrupts_pass_unwrapped(monkeypatch, interrupt):
    def stop(*args, **kwargs):
        raise interrupt

    monkeypatch.setattr(lc, "default_backend", stop)
    with pytest.raises(type(interrupt)):
        lc.decrypt_with_lane_cipher(VALID, KEY)


def test_hashlib_and_secrets_are_imported_at_call_time(monkeypatch):
    imported = []
    real_import = builtins.__import__

    def recording_import(name, *args):
        imported.append((name, args[1:]))
        return real_import(name, *args)

    monkeypatch.setattr(builtins, "__import__", recording_import)
    assert lc.generate_info_hash_cipher("abc") == hashlib.sha256(b"abc").hexdigest()
    assert len(lc.generate_aes_key_4()) == 64
    assert imported == [("hashlib", (None, None, 0)), ("secrets", (None, None, 0))]


class RaisingName(str):
    """A dict key equal in hash to the str it spells, whose comparison raises `error` `times` times
    and then answers as str does."""

    def __new__(cls, text, error, times):
        self = super().__new__(cls, text)
        self.error, self.times, self.compared = error, times, 0
        return self

    __hash__ = str.__hash__

    def __eq__(self, other):
        self.compared += 1
        if self.compared <= self.times:
            raise self.error
        return str.__eq__(self, other)


@pytest.mark.parametrize("error, times", [(ValueError("no compare"), 1), (ValueError("no compare"), 99),
                                          (AttributeError("no compare"), 99), (AttributeError("once"), 1)])
def test_a_failing_lookup_in_hashlib_is_reported_as_attribute_access_reports_it(error, times):
    # hashlib's own "sha256" key replaced by an equal key whose comparison fails: `hashlib.sha256`
    # looks it up once, and so must the module, however often the comparison fails.
    namespace = vars(hashlib)
    original = namespace.pop("sha256")
    try:
        results = []
        for fn in (lc.generate_info_hash_cipher, ref.generate_info_hash_cipher):
            key = RaisingName("sha256", error, times)
            namespace[key] = original
            results.append((outcome(fn, "abc"), key.compared))
            del namespace[key]
    finally:
        namespace["sha256"] = original
    assert results[0] == results[1]
    assert results[0][1] >= 1  # the comparison did run
    assert lc.generate_info_hash_cipher("abc") == hashlib.sha256(b"abc").hexdigest()


def test_replaced_hashlib_and_secrets_are_used(monkeypatch):
    monkeypatch.setattr(hashlib, "sha256", lambda data: types.SimpleNamespace(hexdigest=lambda: data.hex()))
    assert lc.generate_info_hash_cipher("\ud800") == "eda080"
    monkeypatch.setattr(secrets, "token_hex", lambda n: "k" * n)
    assert lc.generate_aes_key_4() == "k" * 32
    monkeypatch.setitem(sys.modules, "secrets", types.SimpleNamespace(token_hex=lambda n: 7))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        lc.generate_aes_key_4()


# ----- wrappers and key 4 ------------------------------------------------------------------------------


def test_info_wrappers_round_trip():
    for text in ["13800138000", "", "认知\U0001f600", LONG]:
        ciphertext, key_n = lc.encrypt_info(plaintext=text)
        assert key_n == lc.generate_info_hash_cipher(text)
        assert ciphertext == lc.encrypt_with_lane_cipher(text, key_n)
        assert lc.decrypt_info(ciphertext, key_n) == text
        assert lc.decrypt_info(ciphertext=ciphertext, key_n=key_n) == text


def test_key_4_is_fresh_random_hex():
    keys = {lc.generate_aes_key_4() for _ in range(50)}
    assert len(keys) == 50
    assert all(len(k) == 64 and set(k) <= set("0123456789abcdef") for k in keys)


@pytest.mark.parametrize("call", [lambda: lc.encrypt_with_aes_key_4("明文"), lambda: lc.encrypt_with_aes_key_4("明文", None),
                                  lambda: lc.encrypt_with_aes_key_4("明文", ""), lambda: lc.encrypt_with_aes_key_4("明文", key=None)])
def test_key_4_is_generated_when_none_is_given(call):
    ciphertext, key = call()
    assert len(key) == 64 and key != call()[1]
    assert lc.decrypt_with_aes_key_4(ciphertext, key) == "明文"


def test_key_4_wrappers_with_a_given_key():
    assert lc.encrypt_with_aes_key_4("明文", KEY) == (lc.encrypt_with_lane_cipher("明文", KEY), KEY)
    assert lc.decrypt_with_aes_key_4(ciphertext=lc.encrypt_with_lane_cipher("明文", KEY), key=KEY) == "明文"
    with pytest.raises(lc.LaneCipherError, match="^AES_KYE_N 加密失败: 密钥长度必须是64位十六进制字符串$"):
        lc.encrypt_with_aes_key_4("明文", "short")
    with pytest.raises(lc.LaneCipherError, match="^AES_KYE_N decrypt failed: Invalid padding bytes.$"):
        lc.decrypt_with_aes_key_4(lc.encrypt_with_lane_cipher("明文", KEY), OTHER_KEY)


def test_wrappers_look_functions_up_at_call_time(monkeypatch):
    monkeypatch.setattr(lc, "generate_info_hash_cipher", lambda text: KEY)
    monkeypatch.setattr(lc, "generate_aes_key_4", lambda: OTHER_KEY)
    assert lc.encrypt_info("x") == (ref.encrypt_with_lane_cipher("x", KEY), KEY)
    assert lc.encrypt_with_aes_key_4("x") == (ref.encrypt_with_lane_cipher("x", OTHER_KEY), OTHER_KEY)
    monkeypatch.setattr(lc, "encrypt_with_lane_cipher", lambda p, k: ("tuple",))
    monkeypatch.setattr(lc, "decrypt_with_lane_cipher", lambda c, k: c + k)
    assert lc.encrypt_info("x") == (("tuple",), KEY)
    assert lc.decrypt_info("c", "k") == lc.decrypt_with_aes_key_4("c", "k") == "ck"
    monkeypatch.setattr(lc, "decrypt_with_lane_cipher", lambda c, k: 5)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        lc.decrypt_info("c", "k")


# ----- arguments and module surface --------------------------------------------------------------------


class MyStr(str):
    pass


@pytest.mark.parametrize(
    "fn, args, name, got",
    [
        (lc.encrypt_with_lane_cipher, ("p", None), "key_n", "NoneType"),
        (lc.encrypt_with_lane_cipher, (b"p", KEY), "plaintext", "bytes"),
        (lc.decrypt_with_lane_cipher, (MyStr(VALID), KEY), "ciphertext", "MyStr"),
        (lc.generate_info_hash_cipher, (None,), "plaintext", "NoneType"),
        (lc.encrypt_info, (1,), "plaintext", "int"),
        (lc.decrypt_info, (VALID, None), "key_n", "NoneType"),
        (lc.encrypt_with_aes_key_4, ("p", b"k"), "key", "bytes"),
        (lc.decrypt_with_aes_key_4, (VALID, None), "key", "NoneType"),
    ],
)
def test_argument_type_errors_are_not_wrapped(fn, args, name, got):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_module_surface():
    assert lc.Cipher is Cipher and lc.algorithms is algorithms and lc.modes is modes
    assert lc.padding is padding and lc.default_backend is default_backend and lc.base64 is base64
    assert lc.Tuple is typing.Tuple
    err = lc.LaneCipherError
    assert err.__bases__ == (Exception,) and err.__doc__ == "AES_KYE_N 加密异常"
    assert err.__module__ == "qen.domain.crypto_layer.lane_cipher"
    assert lc.__doc__.splitlines()[0] == "AES_KYE_N 首次加密模块"
    for section in ("用途：", "参考文档：", "限制条件："):
        assert section in lc.__doc__.splitlines()
    firsts = {
        "generate_info_hash_cipher": "生成信息完整哈希密文（作为 AES_KYE_N 的密钥来源）",
        "encrypt_with_lane_cipher": "使用 AES_KYE_N 加密明文",
        "decrypt_with_lane_cipher": "使用 AES_KYE_N 解密密文",
        "encrypt_info": "便捷函数：加密信息并返回密文和密钥",
        "decrypt_info": "便捷函数：解密信息",
        "generate_aes_key_4": "Generate one-time AES-256 key (AES_KEY_4).",
        "encrypt_with_aes_key_4": "Encrypt plaintext with AES_KEY_4.",
        "decrypt_with_aes_key_4": "Decrypt ciphertext with AES_KEY_4.",
    }
    for name, first in firsts.items():
        assert getattr(lc, name).__doc__.splitlines()[0] == first
    assert lc.encrypt_with_lane_cipher.__annotations__ == {"plaintext": "str", "key_n": "str", "return": "str"}
    assert lc.decrypt_with_lane_cipher.__annotations__ == {"ciphertext": "str", "key_n": "str", "return": "str"}
    assert lc.encrypt_info.__annotations__ == {"plaintext": "str", "return": "Tuple[str, str]"}
    assert lc.encrypt_with_aes_key_4.__annotations__ == {"plaintext": "str", "key": "str", "return": "Tuple[str, str]"}
    assert lc.encrypt_with_aes_key_4.__defaults__ == (None,)
    assert lc.generate_aes_key_4.__annotations__ == {"return": "str"}


# ----- threads and leaks -------------------------------------------------------------------------------


def test_concurrent_calls_give_single_threaded_results():
    cases = [(lc.encrypt_with_lane_cipher, (LONG, KEY)), (lc.encrypt_with_lane_cipher, ("short", OTHER_KEY)),
             (lc.decrypt_with_lane_cipher, (ref.encrypt_with_lane_cipher(LONG * 3, KEY), KEY)),
             (lc.decrypt_with_lane_cipher, (VALID, KEY)), (lc.encrypt_info, (LONG,))]
    expected = [fn(*args) for fn, args in cases]
    failures = []

    def work(offset):
        for i in range(200):
            fn, args = cases[(offset + i) % len(cases)]
            if fn(*args) != expected[(offset + i) % len(cases)]:
                failures.append(fn.__name__)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=work, args=(k,)) for k in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []


def test_no_leaks(no_leak, monkeypatch):
    long_ciphertext = ref.encrypt_with_lane_cipher(LONG, KEY)
    for fn, args in [
        (lc.encrypt_with_lane_cipher, ("认知信息", KEY)),
        (lc.encrypt_with_lane_cipher, ("\ud800", KEY)),
        (lc.decrypt_with_lane_cipher, (VALID, KEY)),
        (lc.decrypt_with_lane_cipher, (ref.encrypt_with_lane_cipher("a\ud800", KEY), KEY)),
        (lc.decrypt_with_lane_cipher, (VALID, OTHER_KEY)),
        (lc.decrypt_with_lane_cipher, (SLACK_BITS + " ", KEY)),
        (lc.encrypt_with_lane_cipher, ("p", KEY[:10])),
        (lc.decrypt_with_lane_cipher, ("abc", KEY)),
        (lc.encrypt_info, ("x",)),
        (lc.encrypt_with_aes_key_4, ("x",)),
        (lc.generate_info_hash_cipher, ("认知",)),
    ]:
        no_leak(fn, *args)
    no_leak(lc.decrypt_with_lane_cipher, long_ciphertext, KEY, times=2000)
    monkeypatch.setattr(lc, "Cipher", PackageCipher)
    for fn, args in [(lc.encrypt_with_lane_cipher, ("认知信息", KEY)), (lc.decrypt_with_lane_cipher, (VALID, KEY)),
                     (lc.decrypt_with_lane_cipher, (VALID, spaced(20))),
                     (lc.decrypt_with_lane_cipher, (ciphertext_of(pkcs7(b"\xff")), KEY))]:
        no_leak(fn, *args, times=5000)


def python_calls():
    """Names of the Python functions run by a plain encryption and decryption."""
    called = []
    sys.setprofile(lambda frame, event, arg: called.append(frame.f_code.co_name) if event == "call" else None)
    try:
        lc.encrypt_with_lane_cipher("认知", KEY)
        lc.decrypt_with_lane_cipher(VALID, KEY)
    finally:
        sys.setprofile(None)
    return called


def test_plain_calls_run_no_python_code_unless_the_package_was_replaced(path):
    assert (python_calls() == []) == (path == "native")


class Passthrough:
    def __init__(self, target):
        self.target = target

    def __getattr__(self, name):
        return getattr(self.target, name)

    def __call__(self, *args, **kwargs):
        return self.target(*args, **kwargs)


@pytest.mark.parametrize("owner, name, value", [
    (Cipher, "encryptor", lambda self, _original=Cipher.encryptor: _original(self)),
    (padding.PKCS7, "__extra__", 1),
    (algorithms, "AES", Passthrough(algorithms.AES)),
    (lc, "base64", Passthrough(base64)),
    (lc, "Cipher", PackageCipher),
])
def test_native_work_resumes_when_a_replacement_is_undone(monkeypatch, owner, name, value):
    monkeypatch.setattr(owner, name, value, raising=False)
    assert "__init__" in python_calls()
    monkeypatch.undo()
    assert python_calls() == []

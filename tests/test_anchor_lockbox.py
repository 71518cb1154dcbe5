import base64
import hashlib
import importlib.util
import logging
import random
import shutil
import subprocess
import sys
import types
import typing

import pytest
from outcomes import outcome
from reference import anchor_lockbox as ref
from reference import lane_cipher as ref_lane

from qen.domain.crypto_layer import access_minter as am
from qen.domain.crypto_layer import anchor_lockbox as al
from qen.domain.crypto_layer import digest_kernel as dk
from qen.domain.crypto_layer import utils

HOST = "qen.domain.crypto_layer.host_identity"
LOGGER = "qen.domain.crypto_layer.anchor_lockbox"
IV = "5d0e8b3f71a2c94e06f3b7d8129ac4e5"
ROOT = "personal-key-01_7"


def sha(text):
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest() if text else ""


def expected_ciphertext(plaintext, aes_key_3):
    """What the record encryption must produce: AES-256-CBC under SHA-256(key 3), in Base64."""
    return ref_lane.encrypt_with_lane_cipher(plaintext, sha(aes_key_3))


def errors(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


# ----- keys ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("key_2", [sha("x"), "0123456789", "", "a" * 29, "é" + "a" * 40,
                                   "a" * 30 + "认知" * 10, "认" + "\U0001f600" * 40, "\ud800" * 31])
def test_key_3_is_the_first_30_characters_reversed(key_2):
    key_3 = al._get_aes_key_3(key_2)
    assert key_3 == key_2[:30][::-1] == ref._get_aes_key_3(key_2)
    assert len(key_3) == min(30, len(key_2))
    assert key_3.isascii() == key_2[:30].isascii()
    if len(key_2) == 64:
        assert key_3 == "".join(key_2[i] for i in range(29, -1, -1))


def test_key_2_and_migration_hash():
    assert al.get_aes_key_2("personal", "7") == sha("personal7")
    assert al.get_aes_key_2(weight_param="", personal_key="认知\ud800") == sha("认知\ud800")
    assert al.get_aes_key_2("", "") == ""
    assert al.hash_migrate_key("migrate|key") == sha("migrate|key")
    assert al.hash_migrate_key("") == ""


@pytest.fixture
def host(monkeypatch):
    """A stand-in host identity module where the call-time import finds it."""
    module = types.ModuleType(HOST)
    module.get_hardware_info = lambda: ("CPU-123", "DISK-456", "MB-789")
    monkeypatch.setitem(sys.modules, HOST, module)
    return module


def test_key_1_digests_the_three_identifiers(host):
    assert al.get_aes_key_1() == sha("CPU-123DISK-456MB-789")
    host.get_hardware_info = lambda: ["CPU_FAILED", "", "认知"]
    assert al.get_aes_key_1() == sha("CPU_FAILED认知")
    host.get_hardware_info = iter([("a", "b", "c")]).__next__  # any callable, any iterable
    assert al.get_aes_key_1() == sha("abc")


class Concat:
    def __add__(self, other):
        return "joined"


@pytest.mark.parametrize("info", [("a", "b"), ("a", "b", "c", "d"), 5, None, "abc", ("a", "b", 3),
                                  (1, 2, 3), (Concat(), "x", "y"), ("", "", ""), ValueError("no wmic")])
def test_key_1_matches_python(host, info):
    def get_hardware_info():
        if isinstance(info, Exception):
            raise info
        return info

    host.get_hardware_info = get_hardware_info
    assert outcome(al.get_aes_key_1) == outcome(ref.get_aes_key_1)


def test_key_1_import_happens_at_each_call(host, monkeypatch):
    assert al.get_aes_key_1() == sha("CPU-123DISK-456MB-789")
    replacement = types.ModuleType(HOST)
    replacement.get_hardware_info = lambda: ("1", "2", "3")
    monkeypatch.setitem(sys.modules, HOST, replacement)
    assert al.get_aes_key_1() == sha("123")
    del replacement.get_hardware_info
    with pytest.raises(ImportError, match="cannot import name .?get_hardware_info"):
        al.get_aes_key_1()


def test_key_1_without_the_host_identity_module(monkeypatch):
    monkeypatch.setitem(sys.modules, HOST, None)
    with pytest.raises(ModuleNotFoundError) as info:
        al.get_aes_key_1()
    assert str(info.value) == f"import of {HOST} halted; None in sys.modules"
    monkeypatch.delitem(sys.modules, HOST)
    if importlib.util.find_spec(HOST) is None:
        with pytest.raises(ModuleNotFoundError, match=f"^No module named '{HOST}'$"):
            al.get_aes_key_1()


# ----- the root-key record ------------------------------------------------------------------------------


def test_record_encrypts_under_sha256_of_key_3_and_round_trips(caplog):
    ciphertext = al.encrypt_root_key_data(ROOT, "迁移密钥", "host-identity-hash")
    key_2 = al.get_aes_key_2("personal-key-01", "7")
    combined = f"{ROOT}|{sha('迁移密钥')}|host-identity-hash"
    assert ciphertext == expected_ciphertext(combined, key_2[:30][::-1])
    assert ciphertext == al.encrypt_root_key_data(ROOT, "迁移密钥", "host-identity-hash")  # deterministic
    record = al.decrypt_root_key_data(ciphertext, key_2)
    assert record == {"root_key": ROOT, "migrate_key_hash": sha("迁移密钥"), "host_identity": "host-identity-hash"}
    assert list(record) == ["root_key", "migrate_key_hash", "host_identity"]
    assert caplog.records == []


@pytest.mark.skipif(shutil.which("openssl") is None, reason="needs the openssl command")
def test_record_ciphertext_is_openssl_aes_256_cbc():
    ciphertext = al.encrypt_root_key_data(ROOT, "m", "h")
    key = sha(al.get_aes_key_2("personal-key-01", "7")[:30][::-1])
    out = subprocess.run(["openssl", "enc", "-d", "-aes-256-cbc", "-K", key, "-iv", IV],
                         input=base64.b64decode(ciphertext), capture_output=True, check=True).stdout
    assert out.decode() == f"{ROOT}|{sha('m')}|h"


@pytest.mark.parametrize(
    "root_key, personal, weight",
    [
        ("  personal_3 \t", "personal", "3"),  # the record keeps the blanks, the key does not
        ("personal_3_ignored", "personal", "3"),
        ("认知密钥_9", "认知密钥", "9"),
        ("personal_", "personal", ""),
        ("_3", "", "3"),
    ],
)
def test_record_key_comes_from_the_trimmed_first_two_parts(root_key, personal, weight):
    ciphertext = al.encrypt_root_key_data(root_key, "", "host")
    record = al.decrypt_root_key_data(ciphertext, al.get_aes_key_2(personal, weight))
    assert record == {"root_key": root_key, "migrate_key_hash": "", "host_identity": "host"}
    assert outcome(al.encrypt_root_key_data, root_key, "", "host") == outcome(ref.encrypt_root_key_data, root_key, "", "host")


@pytest.mark.parametrize("root_key", ["_", " _ ", "\n_\t"])
def test_empty_key_is_refused_by_aes_encrypt(root_key):
    with pytest.raises(am.CredentialGenerationError) as info:
        al.encrypt_root_key_data(root_key, "m", "h")
    assert str(info.value) == "明文和密钥不能为空" and info.value.__context__ is None


def recording(monkeypatch):
    """Replaces every function the record encryption could call, recording the calls."""
    calls = []
    for name in ("sha256_hash", "aes_encrypt", "_get_aes_key_3"):
        monkeypatch.setattr(al, name, lambda *args, _name=name: calls.append(_name) or "x")
    return calls


@pytest.mark.parametrize(
    "root_key, host_identity, message",
    [
        ("", "h", "Invalid root key format"),
        ("no-underscore", "h", "Invalid root key format"),
        ("bar|only", "h", "Invalid root key format"),  # the format is tested first
        ("pk_3|x", "h", "Invalid combined data format"),
        ("pk_3", "host|identity", "Invalid combined data format"),
        ("|_", "|", "Invalid combined data format"),
    ],
)
def test_records_that_would_be_stored_in_clear_or_lost_are_refused(monkeypatch, caplog, root_key, host_identity, message):
    calls = recording(monkeypatch)
    with pytest.raises(Exception) as info:
        al.encrypt_root_key_data(root_key, "m", host_identity)
    assert type(info.value) is Exception and info.value.args == (message,)
    assert info.value.__context__ is None
    assert calls == [] and caplog.records == []
    monkeypatch.undo()
    assert outcome(al.encrypt_root_key_data, root_key, "m", host_identity) == outcome(
        ref.encrypt_root_key_data, root_key, "m", host_identity)


@pytest.mark.parametrize("personal, host", [("认知\ud800", "host"), ("pk", "\udc80主机"), ("\ud83d\ude00", "\ud800")])
def test_records_holding_lone_surrogates_decrypt_again(caplog, personal, host):
    root_key = personal + "_7"
    ciphertext = al.encrypt_root_key_data(root_key, "迁移\udfff", host)
    assert ciphertext == ref.encrypt_root_key_data(root_key, "迁移\udfff", host)
    key_2 = al.get_aes_key_2(personal, "7")
    expected = {"root_key": root_key, "migrate_key_hash": sha("迁移\udfff"), "host_identity": host}
    assert al.decrypt_root_key_data(ciphertext, key_2) == expected == ref.decrypt_root_key_data(ciphertext, key_2)
    assert caplog.records == []


def test_bar_in_the_migration_key_is_harmless():
    ciphertext = al.encrypt_root_key_data(ROOT, "mig|rate|key", "h")
    record = al.decrypt_root_key_data(ciphertext, al.get_aes_key_2("personal-key-01", "7"))
    assert record["migrate_key_hash"] == sha("mig|rate|key")


KEY_2 = al.get_aes_key_2("personal-key-01", "7")
WRONG_KEY_2 = al.get_aes_key_2("personal-key-01", "8")


@pytest.mark.parametrize(
    "data, key_2, cause",
    [
        (al.encrypt_root_key_data(ROOT, "m", "h"), WRONG_KEY_2,
         "AES decrypt failed: AES_KYE_N decrypt failed: Invalid padding bytes."),
        ("abc!", KEY_2, "AES decrypt failed: AES_KYE_N decrypt failed: Incorrect padding"),
        ("QUJD", KEY_2, "AES decrypt failed: AES_KYE_N decrypt failed: "
                        "The length of the provided data is not a multiple of the block length."),
        ("", KEY_2, "密文和密钥不能为空"),
        ("QUJD", "", "密文和密钥不能为空"),  # key 2 empty: key 3 empty
    ],
)
def test_record_decryption_failures_stack_prefixes_and_log(caplog, data, key_2, cause):
    with pytest.raises(Exception) as info:
        al.decrypt_root_key_data(data, key_2)
    assert type(info.value) is Exception and str(info.value) == "Decryption failed: " + cause
    assert type(info.value.__context__) is am.CredentialGenerationError and info.value.__cause__ is None
    assert errors(caplog) == [(LOGGER, logging.ERROR, "Root key decryption failed: " + cause)]


@pytest.mark.parametrize("plaintext", ["no bars", "one|bar", "three|bars|in|it", "||||", "|"])
def test_records_without_exactly_two_bars_are_invalid(caplog, plaintext):
    ciphertext = am.aes_encrypt(plaintext, KEY_2[:30][::-1])
    with pytest.raises(Exception) as info:
        al.decrypt_root_key_data(ciphertext, KEY_2)
    assert type(info.value) is Exception and info.value.args == ("Invalid combined data format",)
    assert info.value.__context__ is None and caplog.records == []


def test_record_with_empty_fields():
    ciphertext = am.aes_encrypt("||", KEY_2[:30][::-1])
    assert al.decrypt_root_key_data(ciphertext, KEY_2) == {"root_key": "", "migrate_key_hash": "", "host_identity": ""}


# ----- the weight parameter -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "weight, expanded",
    [("", "123456789"), ("a1", "123456789"), ("-3", "123456789"), ("0", "123456789"), ("1", "123456789"),
     ("2", "234567891"), ("20000", "234567891"), ("3", "345678912"), ("9", "912345678"), ("12a", "123456789"),
     ("٣", "345678912"), ("0999", "123456789"), (" 3", "123456789")],
)
def test_expand_weight_param(weight, expanded):
    assert al.expand_weight_param(weight) == expanded == ref.expand_weight_param(weight)


def test_expand_weight_param_reads_the_digit_with_safe_int(monkeypatch):
    with pytest.raises(ValueError, match="invalid literal for int"):
        al.expand_weight_param("²")  # a digit to isdigit(), not to int()
    for fake in [lambda t: 3.0, lambda t: True, lambda t: "3", lambda t: 12, lambda t: -1, lambda t: 2**70,
                 lambda t: 9.5, lambda t: utils.safe_int(t) + 1, lambda t: (_ for _ in ()).throw(KeyError(t))]:
        monkeypatch.setattr(al, "safe_int", fake)
        monkeypatch.setattr(ref, "safe_int", fake)
        for weight in ["7", "8", "0"]:
            assert outcome(al.expand_weight_param, weight) == outcome(ref.expand_weight_param, weight)


def test_weight_param_round_trip_gives_the_expanded_form(caplog):
    ciphertext = al.encrypt_weight_param("3", KEY_2)
    assert ciphertext == expected_ciphertext("345678912", KEY_2[:30][::-1])
    assert al.decrypt_weight_param(ciphertext, KEY_2) == "345678912"
    assert al.decrypt_weight_param(encrypted_weight_param=al.encrypt_weight_param("x", KEY_2), aes_key_2=KEY_2) == "123456789"
    assert caplog.records == []


def test_weight_param_decryption_failure(caplog):
    cause = "AES decrypt failed: AES_KYE_N decrypt failed: Invalid padding bytes."
    with pytest.raises(Exception) as info:
        al.decrypt_weight_param(al.encrypt_weight_param("3", KEY_2), WRONG_KEY_2)
    assert type(info.value) is Exception and str(info.value) == "Weight param decryption failed: " + cause
    assert type(info.value.__context__) is am.CredentialGenerationError
    assert errors(caplog) == [(LOGGER, logging.ERROR, "Weight param decryption failed: " + cause)]


def test_weight_param_encryption_errors_pass_through(caplog):
    with pytest.raises(am.CredentialGenerationError, match="^明文和密钥不能为空$"):
        al.encrypt_weight_param("3", "")
    assert caplog.records == []


# ----- call-time lookups --------------------------------------------------------------------------------


def test_module_functions_are_looked_up_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(al, "_get_aes_key_3", lambda k: seen.append(("key3", k)) or "K3")
    monkeypatch.setattr(al, "aes_encrypt", lambda p, k: seen.append(("enc", p, k)) or "C")
    monkeypatch.setattr(al, "aes_decrypt", lambda c, k: seen.append(("dec", c, k)) or "a|b|c")
    monkeypatch.setattr(al, "expand_weight_param", lambda w: seen.append(("expand", w)) or "E")
    monkeypatch.setattr(al, "sha256_hash", lambda t: seen.append(("sha", t)) or "H")
    assert al.encrypt_root_key_data(" pk_5_x ", "mk", "hi") == "C"
    assert al.decrypt_root_key_data("data", "k2") == {"root_key": "a", "migrate_key_hash": "b", "host_identity": "c"}
    assert al.encrypt_weight_param("5", "k2") == "C"
    assert al.decrypt_weight_param("data", "k2") == "a|b|c"
    assert al.hash_migrate_key("m") == "H" and al.get_aes_key_2("p", "w") == "H"
    assert seen == [("sha", "mk"), ("sha", "pk5"), ("key3", "H"), ("enc", " pk_5_x |H|hi", "K3"),
                    ("key3", "k2"), ("dec", "data", "K3"),
                    ("expand", "5"), ("key3", "k2"), ("enc", "E", "K3"),
                    ("key3", "k2"), ("dec", "data", "K3"),
                    ("sha", "m"), ("sha", "pw")]


def both(monkeypatch, name, value):
    monkeypatch.setattr(al, name, value)
    monkeypatch.setattr(ref, name, value)


@pytest.mark.parametrize("result", [None, 5, ["a", "b", "c"], "a|b", b"a|b|c", ("x", "y", "z")])
def test_odd_decryption_results_behave_like_python(monkeypatch, caplog, result):
    both(monkeypatch, "aes_decrypt", lambda c, k: result)
    for fn in ("decrypt_root_key_data", "decrypt_weight_param"):
        assert outcome(getattr(al, fn), "c", "k") == outcome(getattr(ref, fn), "c", "k")


def test_odd_digests_behave_like_python(monkeypatch, host):
    for digest in [None, 7, "短", ""]:
        both(monkeypatch, "sha256_hash", lambda t, _d=digest: _d)
        for fn, args in [("encrypt_root_key_data", (ROOT, "m", "h")), ("get_aes_key_2", ("p", "w")),
                         ("get_aes_key_1", ()), ("encrypt_weight_param", ("4", KEY_2))]:
            assert outcome(getattr(al, fn), *args) == outcome(getattr(ref, fn), *args), (fn, digest)


def test_logger_and_exception_are_looked_up_when_failing(monkeypatch):
    messages = []
    monkeypatch.setattr(al, "logger", types.SimpleNamespace(error=messages.append))
    with pytest.raises(Exception, match="^Decryption failed: "):
        al.decrypt_root_key_data("QUJD", KEY_2)
    assert messages and messages[0].startswith("Root key decryption failed: AES decrypt failed: ")

    def broken(message):
        raise RuntimeError("log down")

    monkeypatch.setattr(al, "logger", types.SimpleNamespace(error=broken))
    with pytest.raises(RuntimeError, match="^log down$") as info:
        al.decrypt_weight_param("QUJD", KEY_2)
    assert type(info.value.__context__) is am.CredentialGenerationError


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt(), SystemExit(1)])
def test_interrupts_are_not_caught(monkeypatch, caplog, interrupt):
    def stop(*args):
        raise interrupt

    monkeypatch.setattr(al, "aes_decrypt", stop)
    for fn in (al.decrypt_root_key_data, al.decrypt_weight_param):
        with pytest.raises(type(interrupt)):
            fn("c", KEY_2)
    assert caplog.records == []


# ----- differential runs ----------------------------------------------------------------------------------

PIECES = ["_", "|", " ", "pk", "认知", "3", "9", "0", "\ud800", "\U0001f600", "٣", "\t", "a"]


def test_random_inputs_match_python(caplog):
    rng = random.Random(20240601)

    def text():
        return "".join(rng.choice(PIECES) for _ in range(rng.randrange(0, 7)))

    for _ in range(400):
        root_key, migrate_key, host_identity = text(), text(), text()
        assert outcome(al.encrypt_root_key_data, root_key, migrate_key, host_identity) == outcome(
            ref.encrypt_root_key_data, root_key, migrate_key, host_identity)
        weight, key_2 = text(), text()
        assert outcome(al.expand_weight_param, weight) == outcome(ref.expand_weight_param, weight)
        assert outcome(al.encrypt_weight_param, weight, key_2) == outcome(ref.encrypt_weight_param, weight, key_2)
        assert al._get_aes_key_3(key_2) == ref._get_aes_key_3(key_2)
        data = rng.choice([text(), al.encrypt_root_key_data(ROOT, text(), "h"), al.encrypt_weight_param(weight, KEY_2)])
        caplog.clear()
        for fn in ("decrypt_root_key_data", "decrypt_weight_param"):
            key = rng.choice([KEY_2, key_2])
            assert outcome(getattr(al, fn), data, key) == outcome(getattr(ref, fn), data, key)
        ours = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
        theirs = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == ref.__name__]
        assert ours == theirs


# ----- arguments and module surface -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "fn, args, name, got",
    [
        (al._get_aes_key_3, (None,), "aes_key_2", "NoneType"),
        (al.get_aes_key_2, ("p", 3), "weight_param", "int"),
        (al.encrypt_root_key_data, (ROOT, None, "h"), "migrate_key", "NoneType"),
        (al.encrypt_root_key_data, (ROOT, "m", b"h"), "host_identity", "bytes"),
        (al.decrypt_root_key_data, ("c", None), "aes_key_2", "NoneType"),
        (al.expand_weight_param, (3,), "weight_param", "int"),
        (al.decrypt_weight_param, (None, "k"), "encrypted_weight_param", "NoneType"),
        (al.hash_migrate_key, (None,), "migrate_key", "NoneType"),
    ],
)
def test_argument_type_errors(fn, args, name, got):
    with pytest.raises(TypeError) as info:
        fn(*args)
    assert str(info.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"


def test_module_surface():
    assert al.sha256_hash is dk.sha256_hash and al.safe_int is utils.safe_int
    assert al.aes_encrypt is am.aes_encrypt and al.aes_decrypt is am.aes_decrypt
    assert al.Dict is typing.Dict and al.logging is logging
    assert al.logger is logging.getLogger(LOGGER)
    assert not [n for n, v in vars(al).items() if isinstance(v, type) and issubclass(v, BaseException)]
    assert al.__doc__.splitlines()[0] == "根密钥加密解密模块"
    firsts = {
        "_get_aes_key_3": "从AES_KEY_2生成AES_KEY_3",
        "get_aes_key_1": "获取 AES_KEY_1（硬件因子）",
        "get_aes_key_2": "获取 AES_KEY_2（根密钥哈希）",
        "encrypt_root_key_data": "加密根密钥组合数据",
        "decrypt_root_key_data": "解密根密钥组合数据",
        "expand_weight_param": "扩展权重参数到9位循环",
        "encrypt_weight_param": "加密权重参数",
        "decrypt_weight_param": "解密权重参数",
        "hash_migrate_key": "计算迁移密钥哈希",
    }
    for name, first in firsts.items():
        fn = getattr(al, name)
        assert fn.__doc__.splitlines()[0] == first and fn.__module__ == LOGGER
    assert al.decrypt_root_key_data.__annotations__ == {
        "encrypted_data": "str", "aes_key_2": "str", "return": "Dict[str, str]"}
    assert al.encrypt_root_key_data.__annotations__ == {
        "root_key": "str", "migrate_key": "str", "host_identity": "str", "return": "str"}
    assert al.get_aes_key_1.__annotations__ == {"return": "str"}


def test_no_leaks(no_leak, monkeypatch, host):
    monkeypatch.setattr(al.logger, "disabled", True)
    ciphertext = al.encrypt_root_key_data(ROOT, "m", "h")
    for fn, args in [
        (al.encrypt_root_key_data, (ROOT, "m", "h")),
        (al.encrypt_root_key_data, ("nope", "m", "h")),
        (al.encrypt_root_key_data, ("a_b", "m", "h|")),
        (al.encrypt_root_key_data, ("_", "m", "h")),
        (al.decrypt_root_key_data, (ciphertext, KEY_2)),
        (al.decrypt_root_key_data, (ciphertext, WRONG_KEY_2)),
        (al.decrypt_root_key_data, (am.aes_encrypt("a|b", "k"), al._get_aes_key_3("k")[::-1])),
        (al.decrypt_weight_param, ("QUJD", KEY_2)),
        (al.encrypt_weight_param, ("3", KEY_2)),
        (al.expand_weight_param, ("٣",)),
        (al.expand_weight_param, ("²",)),
        (al._get_aes_key_3, ("认" * 40,)),
        (al.get_aes_key_1, ()),
        (al.get_aes_key_2, ("p", "w")),
    ]:
        no_leak(fn, *args, times=5000)
    host.get_hardware_info = lambda: ("a", "b")
    no_leak(al.get_aes_key_1, times=5000)
    monkeypatch.setattr(al, "safe_int", lambda t: 3.5)
    no_leak(al.expand_weight_param, "3", times=5000)

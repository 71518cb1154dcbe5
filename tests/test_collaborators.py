"""What the modules make of the values that replaceable collaborators hand back.

Every function below calls something its caller may replace: sha256_hash, safe_int, the AES
wrappers and the cipher functions behind them, get_hardware_info, the application's components,
json, hashlib, secrets and the cryptography classes.  Here the collaborator answers as it should
for its first k calls and then hands back an odd value instead: a float, a list, None, an int,
bytes, a str subclass, a one-character text or the empty text.  Whatever the function then does -
return a value, or raise an error with its message, notes, cause and context - must be what the
Python rendering in tests/reference does with the same answers, and no native path may read such
a value as a text or a number it has not checked (the sanitizer run of this file shows that).
"""
import base64
import hashlib
import importlib
import json
import secrets
import types
import uuid
from dataclasses import dataclass, field
from typing import Callable

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import algorithms, modes
from outcomes import outcome
from reference.binding import check_result

import qen.domain.crypto_layer as package
from qen.core.crypto.hash_crypto import HashCrypto
from qen.core.weight.user_weight import UserWeight
from qen.models.cognition_model import CognitionRule

MODULES = ["digest_kernel", "anchor_reader", "tally_maker", "rolling_pepper", "host_identity",
           "site_seal", "access_minter", "login_mint", "memo_scramble", "lane_cipher",
           "anchor_lockbox", "memo_vault", "lore_protect"]
NATIVE = {name: importlib.import_module(f"qen.domain.crypto_layer.{name}") for name in MODULES}
REFERENCE = {name: importlib.import_module(f"reference.{name}") for name in MODULES}
dk, am, lc, al = (NATIVE[name] for name in ("digest_kernel", "access_minter", "lane_cipher",
                                            "anchor_lockbox"))


class Text(str):
    """A str subclass: never to be taken for an exact str."""


# The odd answers, each made from what the collaborator would have answered.
ODD = {
    "float": lambda answer: 1.5,
    "list": lambda answer: list(answer) if isinstance(answer, (str, tuple, dict)) else [answer],
    "None": lambda answer: None,
    "int": lambda answer: 7,
    "bytes": lambda answer: answer.encode() if isinstance(answer, str) else b"7",
    "str subclass": lambda answer: Text(answer if isinstance(answer, str) else "7"),
    "one character": lambda answer: answer[:1] if isinstance(answer, str) and answer else "7",
    "empty text": lambda answer: "",
}


class Answers:
    """Stands in for `original`: its own answer for the first k calls, then the odd one."""

    def __init__(self, original, k, odd):
        self.original, self.k, self.odd, self.calls = original, k, odd, 0

    def __call__(self, *args, **kwargs):
        self.calls += 1
        if self.calls <= self.k:
            return self.original(*args, **kwargs)
        try:
            answer = self.original(*args, **kwargs)
        except Exception:  # noqa: BLE001 - only the kind of answer matters here
            answer = None
        return self.odd(answer)


# Where a collaborator is replaced: install(side, make) gives the (owner, name, value) changes,
# `make(original)` being the stand-in for `original`.


def global_of(module, name):
    """The module global `name` of `module`, on each side."""
    return name, lambda side, make: [(side[module], name, make(getattr(side[module], name)))]


def attribute(owner, name, label=None):
    """An attribute that both renderings reach in the same object (a library module, a class)."""
    return label or name, lambda side, make: [(owner, name, make(getattr(owner, name)))]


def method(cls, name):
    """A method of an application class, replaced on the class."""

    def install(side, make):
        stand_in = make(getattr(cls, name))
        return [(cls, name, lambda self, *args: stand_in(self, *args))]

    return f"{cls.__name__}.{name}", install


def attribute_of_global(module, owner, name):
    """`owner.name` where `owner` is a module global of `module` (set up by the case)."""

    def install(side, make):
        target = getattr(side[module], owner)
        return [(target, name, make(getattr(target, name)))]

    return f"{owner}.{name}", install


def hexdigest_of_sha256():
    """hashlib.sha256 whose digests answer hexdigest() through the stand-in."""

    def install(side, make):
        sha256 = hashlib.sha256
        hexdigest = make(lambda digest: digest.hexdigest())

        class Digest:
            def __init__(self, data):
                self.digest = sha256(data)

            def hexdigest(self):
                return hexdigest(self.digest)

        return [(hashlib, "sha256", Digest)]

    return "hashlib.sha256().hexdigest", install


HASHLIB = [attribute(hashlib, "sha256", "hashlib.sha256"), hexdigest_of_sha256()]


@dataclass
class Call:
    label: str
    run: Callable[[dict], object]  # the call, on one side
    result: type | None  # the type its result is tested for (None: not tested)
    collaborators: list
    # Stand-ins that make the call repeatable (clock, random numbers, host), on both sides.
    setup: Callable[[dict], list] = field(default=lambda side: [])


W = 1700000000000123
SALTS = {"salt1": 3, "salt2": 5, "salt3": 2, "salt4": 4, "salt5": 7, "salt6": 2, "salt7": 4,
         "salt8": 6, "salt9": 5, "salt10": 9}
CPU, DISK = "CPU-0001", "DISK-0002"
SEAL = NATIVE["site_seal"].generate_site_seal(CPU, DISK, SALTS)[0]
ACCOUNT, PASSWORD = am.generate_derived_credentials("手机号", "agent", SEAL, W, SALTS)
USER_PASSWORD = NATIVE["login_mint"].generate_qen_user1_password(CPU, DISK, SALTS)
KEY_N = hashlib.sha256(b"key n").hexdigest()
CIPHERTEXT_N = lc.encrypt_with_lane_cipher("认知 plain", KEY_N)
CIPHERTEXT = am.aes_encrypt("plain", "key")
ROOT = "personal-key-01_7"
KEY_2 = al.get_aes_key_2("personal-key-01", "7")
RECORD = al.encrypt_root_key_data(ROOT, "migrate", "host")
WEIGHT_RECORD = al.encrypt_weight_param("7", KEY_2)
HARDWARE = ("CPU-1", "DISK-2", "BOARD-3")
HOST_IDENTITY = hashlib.sha256(b"CPU-1_DISK-2_BOARD-3").hexdigest()
VAULT_FIELDS = ("类型", "owner", "plain", "acc", "pw", "f" * 64, 2)
VAULT_JSON = NATIVE["memo_vault"].MemoVault(*VAULT_FIELDS).to_json()
HOST = "CPU_SERIAL_PLACEHOLDER|DISK_ID_PLACEHOLDER|BOARD_SERIAL_PLACEHOLDER"


def rule():
    return CognitionRule(rule_id="rule-1", rule_type="contact", info_type="手机号",
                         info_owner="agent", content="13800138000", diff1="work", diff2="cn",
                         diff3="primary", ext_fields={"ext1": "sh", "ext11": "x", "ext30": "z"})


def fixed_clock(side):
    module = side["tally_maker"]
    return [(module, "time", types.SimpleNamespace(time=lambda: 1700000000.123)),
            (module, "random", types.SimpleNamespace(randint=lambda low, high: 456))]


def fixed_hardware(module):
    return lambda side: [(side[module], "get_hardware_info", lambda: HARDWARE)]


def fixed_host_module(side):
    return [(NATIVE["host_identity"], "get_hardware_info", lambda: HARDWARE)]


def fixed_token(side):
    return [(secrets, "token_hex", lambda n: KEY_N)]


def fixed_unit(side):
    module = side["lore_protect"]
    return [(module, "uuid", types.SimpleNamespace(uuid4=lambda: uuid.UUID(int=7))),
            (module, "time", types.SimpleNamespace(time=lambda: 1700000000.5))]


def on(module, name, *args):
    return lambda side: getattr(side[module], name)(*args)


def protector(side):
    return side["lore_protect"].LoreProtector(dict(SALTS))


UNIT = NATIVE["lore_protect"].LoreProtector(dict(SALTS)).encrypt(rule())

SHA = {module: global_of(module, "sha256_hash") for module in
       ("digest_kernel", "host_identity", "site_seal", "access_minter", "login_mint",
        "anchor_lockbox")}
SAFE_INT = {module: global_of(module, "safe_int") for module in
            ("anchor_reader", "tally_maker", "rolling_pepper", "access_minter", "memo_scramble",
             "anchor_lockbox", "lore_protect")}
CIPHER = [global_of("lane_cipher", "Cipher"), global_of("lane_cipher", "default_backend"),
          attribute(algorithms, "AES", "algorithms.AES"), attribute(modes, "CBC", "modes.CBC"),
          attribute(padding, "PKCS7", "padding.PKCS7")]
LORE = [method(HashCrypto, "hash"), method(UserWeight, "get_weight"), SAFE_INT["lore_protect"],
        method(CognitionRule, "get_ext_field")]
KERNEL_SHA = attribute(dk, "sha256_hash", "digest_kernel.sha256_hash")

CALLS = [
    Call("sha256_hash", on("digest_kernel", "sha256_hash", "认知 text"), str, HASHLIB),
    Call("sha256_hash_bytes", on("digest_kernel", "sha256_hash_bytes", b"data"), str, HASHLIB),
    Call("verify_sha256_hash",
         on("digest_kernel", "verify_sha256_hash", "text", hashlib.sha256(b"text").hexdigest()),
         None, [SHA["digest_kernel"], *HASHLIB]),
    Call("parse_root_key", on("anchor_reader", "parse_root_key", f"abc123_{W}"), tuple,
         [SAFE_INT["anchor_reader"]]),
    Call("get_personal_key", on("anchor_reader", "get_personal_key", f"abc123_{W}"), str,
         [SAFE_INT["anchor_reader"]]),
    Call("get_weight_param", on("anchor_reader", "get_weight_param", f"abc123_{W}"), int,
         [SAFE_INT["anchor_reader"]]),
    Call("generate_weight_parameter", on("tally_maker", "generate_weight_parameter"), int,
         [SAFE_INT["tally_maker"], attribute_of_global("tally_maker", "time", "time"),
          attribute_of_global("tally_maker", "random", "randint")], fixed_clock),
    Call("generate_weight_parameter_with_timestamp",
         on("tally_maker", "generate_weight_parameter_with_timestamp", 1700000000000), int,
         [SAFE_INT["tally_maker"], attribute_of_global("tally_maker", "random", "randint")],
         fixed_clock),
    Call("parse_weight_parameter", on("tally_maker", "parse_weight_parameter", W), None,
         [SAFE_INT["tally_maker"]]),
    Call("get_weight_digit", on("tally_maker", "get_weight_digit", W, 3), int,
         [SAFE_INT["tally_maker"]]),
    Call("get_weight_digit_from_end", on("tally_maker", "get_weight_digit_from_end", W, 2), int,
         [SAFE_INT["tally_maker"]]),
    Call("extract_rolling_peppers",
         on("rolling_pepper", "extract_rolling_peppers", "personal-key-01", W), None,
         [SAFE_INT["rolling_pepper"]]),
    Call("extract_single_salt",
         on("rolling_pepper", "extract_single_salt", "personal-key-01", W, 5), int,
         [SAFE_INT["rolling_pepper"]]),
    Call("get_host_identity", on("host_identity", "get_host_identity"), str,
         [SHA["host_identity"], global_of("host_identity", "get_hardware_info")],
         fixed_hardware("host_identity")),
    Call("check_hardware_change, same host",
         on("host_identity", "check_hardware_change", HOST_IDENTITY), None,
         [SHA["host_identity"], global_of("host_identity", "get_hardware_info")],
         fixed_hardware("host_identity")),
    Call("check_hardware_change, other host",
         on("host_identity", "check_hardware_change", "0" * 64), None,
         [SHA["host_identity"], global_of("host_identity", "get_hardware_info")],
         fixed_hardware("host_identity")),
    Call("get_hardware_collection_status", on("host_identity", "get_hardware_collection_status"),
         None, [global_of("host_identity", "get_hardware_info")], fixed_hardware("host_identity")),
    Call("generate_site_seal", on("site_seal", "generate_site_seal", CPU, DISK, SALTS), tuple,
         [SHA["site_seal"]]),
    Call("generate_site_seal_with_fallback",
         on("site_seal", "generate_site_seal_with_fallback", CPU, DISK, SALTS), tuple,
         [SHA["site_seal"]]),
    Call("generate_site_seal_with_fallback, marked",
         on("site_seal", "generate_site_seal_with_fallback", "CPU_FAIL", "", SALTS), tuple,
         [SHA["site_seal"]]),
    Call("verify_site_seal", on("site_seal", "verify_site_seal", SEAL, CPU, DISK, SALTS), None,
         [SHA["site_seal"]]),
    Call("generate_derived_credentials",
         on("access_minter", "generate_derived_credentials", "手机号", "agent", SEAL, W, SALTS),
         tuple, [SHA["access_minter"], SAFE_INT["access_minter"]]),
    Call("generate_query_credentials",
         on("access_minter", "generate_query_credentials", "手机号", "agent", DISK, W, SALTS),
         tuple, [SHA["access_minter"], SAFE_INT["access_minter"]]),
    Call("verify_derived_credentials",
         on("access_minter", "verify_derived_credentials", ACCOUNT, PASSWORD, "手机号", "agent",
            SEAL, W, SALTS), None, [SHA["access_minter"], SAFE_INT["access_minter"]]),
    Call("generate_migration_credentials",
         on("access_minter", "generate_migration_credentials", "migrate-key", SALTS), tuple,
         [SHA["access_minter"]]),
    Call("aes_encrypt", on("access_minter", "aes_encrypt", "plain", "key"), str,
         [KERNEL_SHA, attribute(lc, "encrypt_with_lane_cipher")]),
    Call("aes_decrypt", on("access_minter", "aes_decrypt", CIPHERTEXT, "key"), str,
         [KERNEL_SHA, attribute(lc, "decrypt_with_lane_cipher")]),
    Call("generate_qen_user1_password",
         on("login_mint", "generate_qen_user1_password", CPU, DISK, SALTS), str,
         [SHA["login_mint"]]),
    Call("generate_qen_user1_password_with_fallback",
         on("login_mint", "generate_qen_user1_password_with_fallback", CPU, DISK, SALTS), str,
         [SHA["login_mint"]]),
    Call("generate_qen_user1_password_with_fallback, marked",
         on("login_mint", "generate_qen_user1_password_with_fallback", "", "DISK_FAIL", SALTS),
         str, [SHA["login_mint"]]),
    Call("verify_qen_user1_password",
         on("login_mint", "verify_qen_user1_password", USER_PASSWORD, CPU, DISK, SALTS), None,
         [SHA["login_mint"]]),
    Call("generate_memo_scramble",
         on("memo_scramble", "generate_memo_scramble", "手机号", "owner", "d1", None, "d3",
            {"b": "x", "a": "y"}, SEAL, W, SALTS), str,
         [SAFE_INT["memo_scramble"], attribute(package, "sha256_hash", "package sha256_hash")]),
    Call("generate_info_hash_cipher", on("lane_cipher", "generate_info_hash_cipher", "plain"), str,
         HASHLIB),
    Call("encrypt_with_lane_cipher",
         on("lane_cipher", "encrypt_with_lane_cipher", "认知 plain", KEY_N), str,
         [*CIPHER, attribute(base64, "b64encode", "base64.b64encode")]),
    Call("decrypt_with_lane_cipher",
         on("lane_cipher", "decrypt_with_lane_cipher", CIPHERTEXT_N, KEY_N), str,
         [*CIPHER, attribute(base64, "b64decode", "base64.b64decode")]),
    Call("encrypt_info", on("lane_cipher", "encrypt_info", "plain"), tuple, HASHLIB),
    Call("generate_aes_key_4", on("lane_cipher", "generate_aes_key_4"), str,
         [attribute(secrets, "token_hex", "secrets.token_hex")], fixed_token),
    Call("get_aes_key_1", on("anchor_lockbox", "get_aes_key_1"), str,
         [SHA["anchor_lockbox"],
          attribute(NATIVE["host_identity"], "get_hardware_info", "get_hardware_info")],
         fixed_host_module),
    Call("get_aes_key_2", on("anchor_lockbox", "get_aes_key_2", "personal-key-01", "7"), str,
         [SHA["anchor_lockbox"]]),
    Call("encrypt_root_key_data",
         on("anchor_lockbox", "encrypt_root_key_data", ROOT, "migrate", "host"), str,
         [SHA["anchor_lockbox"], global_of("anchor_lockbox", "aes_encrypt")]),
    Call("decrypt_root_key_data", on("anchor_lockbox", "decrypt_root_key_data", RECORD, KEY_2),
         None, [global_of("anchor_lockbox", "aes_decrypt")]),
    Call("expand_weight_param", on("anchor_lockbox", "expand_weight_param", "7"), str,
         [SAFE_INT["anchor_lockbox"]]),
    Call("encrypt_weight_param", on("anchor_lockbox", "encrypt_weight_param", "7", KEY_2), str,
         [SAFE_INT["anchor_lockbox"], global_of("anchor_lockbox", "aes_encrypt")]),
    Call("decrypt_weight_param",
         on("anchor_lockbox", "decrypt_weight_param", WEIGHT_RECORD, KEY_2), str,
         [global_of("anchor_lockbox", "aes_decrypt")]),
    Call("hash_migrate_key", on("anchor_lockbox", "hash_migrate_key", "migrate"), str,
         [SHA["anchor_lockbox"]]),
    Call("MemoVault.to_json", lambda side: side["memo_vault"].MemoVault(*VAULT_FIELDS).to_json(),
         str, [attribute(json, "dumps", "json.dumps")]),
    Call("MemoVault.from_json",
         lambda side: side["memo_vault"].MemoVault.from_json(VAULT_JSON).to_dict(), None,
         [attribute(json, "loads", "json.loads")]),
    Call("LoreProtector.encrypt", lambda side: protector(side).encrypt(rule()), None,
         [*LORE, global_of("lore_protect", "MemoVault")], fixed_unit),
    Call("LoreProtector.verify", lambda side: protector(side).verify(UNIT, rule()), None, LORE,
         fixed_unit),
    Call("LoreProtector._derive_credentials",
         lambda side: protector(side)._derive_credentials(rule(), HOST, {"dimensions": W,
                                                                         "salts": SALTS}),
         tuple, [method(HashCrypto, "hash"), SAFE_INT["lore_protect"],
                 method(CognitionRule, "get_ext_field")]),
]

PAIRS = [pytest.param(call, collaborator, id=f"{call.label}-{collaborator[0]}")
         for call in CALLS for collaborator in call.collaborators]


def run(side, call, collaborator, k, odd):
    """The outcome of `call` on one side with `collaborator` answering k times, then `odd`."""
    _, install = collaborator
    with pytest.MonkeyPatch.context() as patch:
        for owner, name, value in call.setup(side):
            patch.setattr(owner, name, value)
        for owner, name, value in install(side, lambda original: Answers(original, k, odd)):
            patch.setattr(owner, name, value)
        if side is NATIVE:
            return outcome(call.run, side)
        # The rendering is a plain function: its result meets the test the binding makes.
        return outcome(lambda: check_result(call.run(side), call.result))


@pytest.mark.parametrize("odd", ODD.values(), ids=ODD.keys())
@pytest.mark.parametrize("call, collaborator", PAIRS)
def test_odd_answers_end_as_they_end_in_python(call, collaborator, odd):
    for k in range(4):
        native, python = (run(side, call, collaborator, k, odd) for side in (NATIVE, REFERENCE))
        assert native == python, f"after {k} good answers"


def test_key_3_of_a_digest_that_is_no_text_is_refused_by_its_argument_check(monkeypatch):
    answers = iter([hashlib.sha256(b"migrate").hexdigest(), 1.5])
    monkeypatch.setattr(al, "sha256_hash", lambda text: next(answers))
    with pytest.raises(TypeError) as info:
        al.encrypt_root_key_data(ROOT, "migrate", "host")
    assert str(info.value) == "Argument 'aes_key_2' has incorrect type (expected str, got float)"

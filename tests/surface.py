"""The public surface of every crypto_layer module, found by introspection, with one table of valid
base arguments per function and method.

The bad-input table, the leak checks and the fuzz harness are all driven from here.  A module that
is not built yet is skipped; one that is built is picked up with every public function, class,
constructor and method it has.  A callable without a row in BASE still runs, with arguments made
from its parameter names and annotations.

Calls that would read the clock or a random source, or start operating-system tools, run against
fakes (install_fakes), so every call made from here is deterministic and safe.
"""

from __future__ import annotations

import contextlib
import hashlib
import importlib
import importlib.util
import inspect
import re
import subprocess
import sys
import types
import uuid
from dataclasses import dataclass, field
from typing import Any, Callable

PACKAGE = "qen.domain.crypto_layer"
MODULE_NAMES = (
    "digest_kernel",
    "anchor_reader",
    "tally_maker",
    "rolling_pepper",
    "host_identity",
    "site_seal",
    "access_minter",
    "login_mint",
    "memo_scramble",
    "lane_cipher",
    "anchor_lockbox",
    "memo_vault",
    "lore_protect",
)
FUNCTION_TYPE = f"{PACKAGE}.function"


def load(name: str):
    """The module, or None when it has not been built; a built module that fails to import fails."""
    full = f"{PACKAGE}.{name}"
    if importlib.util.find_spec(full) is None:
        return None
    return importlib.import_module(full)


def present_modules() -> list[str]:
    return [name for name in MODULE_NAMES if load(name) is not None]


def reference_module(name: str):
    try:
        return importlib.import_module(f"reference.{name}")
    except ModuleNotFoundError as e:
        if e.name not in (f"reference.{name}", "reference"):
            raise
        return None


# ----- valid values ----------------------------------------------------------------------------------

SALTS = {f"salt{i}": v for i, v in enumerate((3, 2, 7, 4, 5, 6, 8, 9, 1, 9), start=1)}
WEIGHT = 1712345678901234
DIGEST = hashlib.sha256(b"site").hexdigest()
CPU = "BFEBFBFF000906EA"
DISK = "3f1c2a9e-77d0-4c4b-9a51-0e6b0c1d2e3f"

# Texts by parameter name: valid for every function that has a parameter of that name.
TEXT = {
    "data": "认知信息abc",
    "expected_hash": hashlib.sha256("认知信息abc".encode()).hexdigest(),
    "root_key": f"abc12345_{WEIGHT}",
    "personal_key": "personal-key-01",
    "cpu_serial": CPU,
    "disk_id": DISK,
    "stored_hash": DIGEST,
    "site_seal": DIGEST,
    "memo_scramble": DIGEST,
    "info_type": "phone",
    "info_owner": "alice",
    "info_plaintext": "13800000000",
    "agent_name": "agent-7",
    "agent_uuid": "2b7e1516-28ae-4d2a-abf7-158809cf4f3c",
    "diff_1": "home",
    "diff_2": "mobile",
    "diff_3": "cn",
    "migrate_key": "migrate-key-01",
    "plaintext": "认知信息 plaintext",
    "key": "key-text",
    "key_n": DIGEST,
    "extract_account": DIGEST,
    "extract_password": DIGEST,
    "hardware_hash": DIGEST,
    "host_identity": "CPU|DISK|BOARD",
    "password": "password",
    "json_str": '{"info_type": "phone", "key_version": 1}',
}
INT = {"weight_param": WEIGHT, "position": 3, "salt_number": 2, "timestamp_ms": 1700000000000, "key_version": 1}


class Rule:
    """A cognition rule as the encryptor reads it."""

    def __init__(self, **fields):
        self.rule_type = "contact"
        self.info_type = "phone"
        self.info_owner = "alice"
        self.content = "13800000000"
        self.rule_id = "rule-1"
        self.diff1 = "home"
        self.diff2 = ""
        self.diff3 = None
        self.ext_fields = {"1": "x", "11": "y"}
        self.__dict__.update(fields)

    def get_ext_field(self, i):
        return {1: "x", 11: "y", 30: "z"}.get(i)


def _vault_fields():
    return dict(
        info_type="phone",
        info_owner="alice",
        info_plaintext="13800000000",
        extract_account=DIGEST,
        extract_password=DIGEST.upper(),
        hardware_hash=DIGEST,
        key_version=1,
    )


def _call(mod_name, fn, *args, **kwargs):
    """A value computed by another function of the layer; None when that is not available."""
    mod = load(mod_name)
    try:
        return getattr(mod, fn)(*args, **kwargs) if mod else None
    except Exception:  # noqa: BLE001 - a base value that cannot be made is left to the fallback
        return None


def _cipher(plaintext, key_n=DIGEST):
    return _call("lane_cipher", "encrypt_with_lane_cipher", plaintext, key_n) or "AAAAAAAAAAAAAAAAAAAAAA=="


def _key2():
    return _call("anchor_lockbox", "get_aes_key_2", "abc12345", "3") or DIGEST


# Valid keyword arguments, by "module.qualname"; a callable is evaluated when needed.  Entries of
# modules that are not built are never read.
BASE: dict[str, Any] = {
    "digest_kernel.sha256_hash_bytes": {"data": "认知信息".encode()},
    "tally_maker.get_weight_digit_from_end": {"weight_param": WEIGHT, "position": 2},
    "rolling_pepper.extract_single_salt": {"personal_key": "personal-key-01", "weight_param": WEIGHT, "salt_number": 4},
    "site_seal.verify_site_seal": lambda: {
        "site_seal": (_call("site_seal", "generate_site_seal", CPU, DISK, SALTS) or [DIGEST])[0],
        "cpu_serial": CPU,
        "disk_id": DISK,
        "salts": dict(SALTS),
    },
    "site_seal.generate_site_seal_with_fallback": {"cpu_serial": "LINUX_UNKNOWN_FAIL", "disk_id": DISK, "salts": dict(SALTS)},
    "access_minter.verify_derived_credentials": lambda: dict(
        zip(
            ("extract_account", "extract_password"),
            _call("access_minter", "generate_derived_credentials", "phone", "agent-7", DISK, WEIGHT, SALTS) or ("a", "b"),
        ),
        info_type="phone",
        agent_name="agent-7",
        disk_id=DISK,
        weight_param=WEIGHT,
        salts=dict(SALTS),
    ),
    "access_minter.aes_decrypt": lambda: {
        "ciphertext": _call("access_minter", "aes_encrypt", "认知信息", "key-text") or "AAAAAAAAAAAAAAAAAAAAAA==",
        "key": "key-text",
    },
    "login_mint.generate_qen_user1_password_with_fallback": {"cpu_serial": "CPU_GET_FAILED", "disk_id": DISK, "salts": dict(SALTS)},
    "login_mint.verify_qen_user1_password": lambda: {
        "password": _call("login_mint", "generate_qen_user1_password", CPU, DISK, SALTS) or "password",
        "cpu_serial": CPU,
        "disk_id": DISK,
        "salts": dict(SALTS),
    },
    "memo_scramble.generate_memo_scramble": lambda: dict(
        info_type="phone",
        info_owner="alice",
        diff_1="home",
        diff_2="",
        diff_3="cn",
        ext_fields={f"f{i:02}": "v" * (i % 3) for i in range(12)},
        site_seal=DIGEST,
        weight_param=WEIGHT,
        salts=dict(SALTS),
    ),
    "lane_cipher.decrypt_with_lane_cipher": lambda: {"ciphertext": _cipher("认知信息"), "key_n": DIGEST},
    "lane_cipher.decrypt_info": lambda: {"ciphertext": _cipher("认知信息"), "key_n": DIGEST},
    "lane_cipher.encrypt_with_aes_key_4": {"plaintext": "认知信息", "key": DIGEST},
    "lane_cipher.decrypt_with_aes_key_4": lambda: {"ciphertext": _cipher("认知信息"), "key": DIGEST},
    "anchor_lockbox.get_aes_key_2": {"personal_key": "abc12345", "weight_param": "3"},
    "anchor_lockbox.encrypt_root_key_data": {"root_key": "abc12345_3", "migrate_key": "mk", "host_identity": "h"},
    "anchor_lockbox.decrypt_root_key_data": lambda: {
        "encrypted_data": _call("anchor_lockbox", "encrypt_root_key_data", "abc12345_3", "mk", "h") or "x",
        "aes_key_2": _key2(),
    },
    "anchor_lockbox.expand_weight_param": {"weight_param": "3"},
    "anchor_lockbox.encrypt_weight_param": lambda: {"weight_param": "3", "aes_key_2": _key2()},
    "anchor_lockbox.decrypt_weight_param": lambda: {
        "encrypted_weight_param": _call("anchor_lockbox", "encrypt_weight_param", "3", _key2()) or "x",
        "aes_key_2": _key2(),
    },
    "memo_vault.MemoVault": _vault_fields,
    "memo_vault.MemoVault.from_dict": lambda: {"data": _vault_fields()},
    "memo_vault.MemoVault.from_json": lambda: {"json_str": load("memo_vault").MemoVault(**_vault_fields()).to_json()},
    "lore_protect.LoreProtector": lambda: {"salts": dict(SALTS)},
    "lore_protect.LoreProtector.encrypt": lambda: {"cognition_rule": Rule(), "agent_uuid": TEXT["agent_uuid"]},
    "lore_protect.LoreProtector.verify": lambda: {
        "storage_unit": _instance("lore_protect", "LoreProtector").encrypt(Rule()),
        "cognition_rule": Rule(),
    },
}

# Argument changes, merged into the base arguments, that take a documented error path.
ERRORS: dict[str, list[dict]] = {
    "digest_kernel.verify_sha256_hash": [{"expected_hash": DIGEST}, {"data": ""}],
    "anchor_reader.parse_root_key": [{"root_key": "abc"}, {"root_key": "abc_12x"}, {"root_key": ""}],
    "anchor_reader.get_weight_param": [{"root_key": "abc_-"}],
    "tally_maker.parse_weight_parameter": [{"weight_param": 999}],
    "tally_maker.get_weight_digit": [{"position": 0}, {"position": 10**30}],
    "tally_maker.get_weight_digit_from_end": [{"position": 17}],
    "rolling_pepper.extract_rolling_peppers": [{"personal_key": "short"}, {"weight_param": 0}],
    "rolling_pepper.get_salt": [{"salt_number": 6}, {"salts": {}}],
    "rolling_pepper.validate_salts": [{"salts": {"salt1": 5.0}}],
    "rolling_pepper.extract_single_salt": [{"salt_number": 9}, {"personal_key": ""}],
    "host_identity.check_hardware_change": [{"stored_hash": ""}],
    "site_seal.generate_site_seal": [
        {"cpu_serial": ""},
        {"salts": {"salt1": 1}},
        {"salts": dict(SALTS, salt5=0)},
        {"salts": dict(SALTS, salt4="3")},
        {"salts": dict(SALTS, salt4=5.0)},
    ],
    "site_seal.generate_site_seal_with_fallback": [{"salts": {"salt2": "x"}}, {"cpu_serial": CPU, "salts": {}}],
    "site_seal.verify_site_seal": [{"salts": {}}],
    "site_seal.extract_credentials_from_cipher": [
        {"site_seal": DIGEST[:-1]},
        {"salts": {"salt1": 1, "salt2": 1}},
        {"salts": dict(SALTS, salt1=10)},
        {"salts": dict(SALTS, salt2=2.0)},
    ],
    "access_minter.generate_derived_credentials": [
        {"info_type": ""},
        {"weight_param": 0},
        {"salts": {"salt1": 1}},
        {"salts": dict(SALTS, salt2=0)},
        {"salts": dict(SALTS, salt1=1.5)},
    ],
    "access_minter.generate_query_credentials": [{"disk_id": ""}, {"weight_param": -1}, {"salts": dict(SALTS, salt4=None)}],
    "access_minter.verify_derived_credentials": [{"info_type": ""}, {"extract_password": "x"}],
    "access_minter.generate_migration_credentials": [{"migrate_key": ""}, {"salts": {}}, {"salts": {"salt4": "x"}}],
    "access_minter.aes_encrypt": [{"plaintext": ""}],
    "access_minter.aes_decrypt": [{"ciphertext": ""}, {"ciphertext": "abc"}, {"key": "other"}],
    "login_mint.generate_qen_user1_password": [
        {"disk_id": ""},
        {"salts": {"salt1": 1}},
        {"salts": dict(SALTS, salt3=0)},
        {"salts": dict(SALTS, salt1=2.5)},
    ],
    "login_mint.generate_qen_user1_password_with_fallback": [{"salts": {"salt1": "x"}}, {"disk_id": ""}],
    "login_mint.verify_qen_user1_password": [{"salts": {}}],
    "memo_scramble.generate_memo_scramble": [
        {"site_seal": None},
        {"weight_param": 0},
        {"salts": {}},
        {"salts": {"salt2": "x"}},
        {"ext_fields": {"a": 5}},
    ],
    "memo_scramble.extract_account_password": [{"salts": {"salt4": None}}],
    "lane_cipher.encrypt_with_lane_cipher": [{"key_n": DIGEST[:-1]}, {"key_n": "zz" * 32}, {"key_n": "0 " * 32}],
    "lane_cipher.decrypt_with_lane_cipher": [
        {"ciphertext": "abc"},
        {"ciphertext": "AAAA"},
        {"key_n": "0" * 64},
        {"key_n": DIGEST + "0"},
    ],
    "lane_cipher.decrypt_with_aes_key_4": [{"key": ""}],
    "lane_cipher.encrypt_with_aes_key_4": [{"key": None}, {"key": "x"}],
    "anchor_lockbox.encrypt_root_key_data": [{"root_key": "abc"}, {"root_key": " _ "}],
    "anchor_lockbox.decrypt_root_key_data": [{"encrypted_data": "abc"}, {"aes_key_2": "0" * 64}],
    "anchor_lockbox.decrypt_weight_param": [{"encrypted_weight_param": "abc"}],
    "anchor_lockbox.expand_weight_param": [{"weight_param": "-3"}, {"weight_param": "٣"}],
    "memo_vault.MemoVault.from_dict": [{"data": {"key_version": "1"}}, {"data": {"info_type": None}}],
    "memo_vault.MemoVault.from_json": [{"json_str": "{"}, {"json_str": "[1]"}],
    "lore_protect.LoreProtector": [{"salts": {}}, {"salts": None}],
    "lore_protect.LoreProtector.encrypt": [{"cognition_rule": Rule(rule_type=5)}],
}

# Modules that some functions import at call time: while one of them is not built, those calls
# fail (with the caller's documented error) even on valid arguments.
CALL_TIME_NEEDS = {"access_minter": ("lane_cipher",), "anchor_lockbox": ("lane_cipher", "host_identity")}


def complete(module: str) -> bool:
    """Whether every module that `module` may import at call time is built."""
    return all(load(name) is not None for name in CALL_TIME_NEEDS.get(module, ()))


# Objects whose methods are called: "module.Class" -> factory.  Other classes are created with no
# arguments.
INSTANCES: dict[str, Callable[[], Any]] = {
    "memo_vault.MemoVault": lambda: load("memo_vault").MemoVault(**_vault_fields()),
    "lore_protect.LoreProtector": lambda: load("lore_protect").LoreProtector(salts=dict(SALTS)),
}


def _instance(module: str, cls):
    """An object of the class (given by name or as the class) to call methods on."""
    name = cls if isinstance(cls, str) else cls.__name__
    factory = INSTANCES.get(f"{module}.{name}")
    if factory:
        return factory()
    return (getattr(load(module), cls) if isinstance(cls, str) else cls)()


# ----- fakes for the clock, random sources, tools and application components ---------------------


def raising(error_type: type, *error_args):
    """A stand-in that raises a new error_type(*error_args) at each call."""

    def fn(*args, **kwargs):
        raise error_type(*error_args)

    return fn


class FakeHashCrypto:
    def hash(self, text):
        return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


class ShortHashCrypto:
    def hash(self, text):
        return "abc"


class FakeUserWeight:
    def get_weight(self):
        return {"dimensions": 4817305926648193072, "version": "1.0"}


def failing_subprocess():
    fake = types.ModuleType("subprocess")
    fake.__dict__.update({k: v for k, v in vars(subprocess).items() if not k.startswith("__")})
    fake.check_output = raising(FileNotFoundError, 2, "No such file or directory")
    fake.run = fake.check_output
    return fake


FAKE_TIME = types.SimpleNamespace(time=lambda: 1700000000.123, time_ns=lambda: 1700000000123000000)
FAKE_RANDOM = types.SimpleNamespace(randint=lambda a, b: 456)

# Replaced module attributes that make every call deterministic and keep it off the machine's
# tools.  Applied to the module and, where it has the same attribute, its Python rendering.
FAKES: dict[str, dict[str, Any]] = {
    "tally_maker": {"time": FAKE_TIME, "random": FAKE_RANDOM},
    "host_identity": {"platform": types.SimpleNamespace(system=lambda: "FuzzOS")},
    "lore_protect": {
        "time": FAKE_TIME,
        "uuid": types.SimpleNamespace(uuid4=lambda: uuid.UUID(int=7, version=4)),
        "HashCrypto": FakeHashCrypto,
        "UserWeight": FakeUserWeight,
    },
}
# Modules imported inside function bodies (found in sys.modules at call time).
FAKE_IMPORTS = {"secrets": types.SimpleNamespace(token_hex=lambda n=32: "5a" * n)}

# Module attributes replaced by failing stand-ins: each set takes the guarded and wrapped error
# paths of the functions that use the attribute.
BREAKS: dict[str, list[dict[str, Any]]] = {
    "digest_kernel": [{"hashlib": types.SimpleNamespace(sha256=raising(ValueError, "broken hashlib"))}],
    "anchor_reader": [{"safe_int": raising(ValueError, "bad")}, {"safe_int": raising(KeyError, "odd")}],
    "tally_maker": [{"time": types.SimpleNamespace(time=raising(OSError, "no clock"))}, {"safe_int": lambda t: "x"}],
    "rolling_pepper": [{"safe_int": raising(ValueError, "bad digit")}],
    "host_identity": [
        {"platform": types.SimpleNamespace(system=lambda: "Windows"), "subprocess": failing_subprocess()},
        {"platform": types.SimpleNamespace(system=lambda: "Linux"), "subprocess": failing_subprocess()},
        {"sha256_hash": raising(ValueError, "broken")},
    ],
    "site_seal": [{"sha256_hash": raising(ValueError, "broken")}, {"sha256_hash": lambda s: "short"}],
    "access_minter": [
        {"sha256_hash": raising(ValueError, "broken")},
        {"sha256_hash": lambda s: "short"},
        {"safe_int": raising(ValueError, "bad digit")},
    ],
    "login_mint": [{"sha256_hash": raising(ValueError, "broken")}, {"sha256_hash": lambda s: 5}],
    "memo_scramble": [{"safe_int": raising(ValueError, "bad digit")}],
    "lane_cipher": [{"base64": types.SimpleNamespace(b64encode=raising(ValueError, "b"), b64decode=raising(ValueError, "b"))}],
    "anchor_lockbox": [
        {"aes_decrypt": raising(ValueError, "broken")},
        {"aes_encrypt": raising(ValueError, "broken")},
        {"sha256_hash": lambda s: 7},
    ],
    "memo_vault": [{"json": types.SimpleNamespace(dumps=raising(ValueError, "j"), loads=raising(ValueError, "j"))}],
    "lore_protect": [{"HashCrypto": ShortHashCrypto}, {"safe_int": raising(ValueError, "bad digit")}],
}


@contextlib.contextmanager
def patched(changes: dict[str, dict[str, Any]], imports: dict[str, Any] | None = None, references=True):
    """Sets module attributes (by module short name) and sys.modules entries; undoes it on exit.
    Attributes a module does not have are left alone."""
    undo = []
    try:
        for name, attrs in changes.items():
            targets = [load(name)] + ([reference_module(name)] if references else [])
            for target in filter(None, targets):
                for attr, value in attrs.items():
                    if hasattr(target, attr):
                        undo.append((target, attr, getattr(target, attr)))
                        setattr(target, attr, value)
        for key, value in (imports or {}).items():
            undo.append((sys.modules, key, sys.modules.get(key)))
            sys.modules[key] = value
        yield
    finally:
        for target, attr, old in reversed(undo):
            if target is sys.modules:
                if old is None:
                    sys.modules.pop(attr, None)
                else:
                    sys.modules[attr] = old
            else:
                setattr(target, attr, old)


def deterministic():
    """Context: the fakes of every module installed."""
    return patched(FAKES, FAKE_IMPORTS)


# ----- introspection ----------------------------------------------------------------------------------


@dataclass(frozen=True)
class Param:
    name: str
    kind: str  # "str", "bytes", "dict", "int" (checked by the frame) or "any"
    accepts_none: bool
    has_default: bool


def kind_of(annotation) -> tuple[str, bool]:
    text = annotation if isinstance(annotation, str) else ""
    m = re.fullmatch(r"Optional\[(.*)\]", text)
    inner = m.group(1) if m else text
    if inner in ("str", "bytes", "int", "dict"):
        return inner, bool(m)
    if inner.startswith("Dict["):
        return "dict", bool(m)
    return "any", bool(m)


@dataclass
class Entry:
    module: str
    qualname: str  # "sha256_hash", "MemoVault" (the constructor) or "MemoVault.to_json"
    params: list[Param]
    target: Callable[[], Callable]  # a fresh callable (bound to a fresh instance for methods)
    errors: list[dict] = field(default_factory=list)
    result: str = "any"  # "int", "str", "tuple": the frame's test of the returned value

    @property
    def key(self):
        return f"{self.module}.{self.qualname}"

    def base(self) -> dict:
        value = BASE.get(self.key)
        if value is None:
            return {p.name: default_value(p) for p in self.params if not p.has_default}
        return dict(value() if callable(value) else value)

    def reference(self):
        ref = reference_module(self.module)
        return getattr(ref, self.qualname, None) if ref and "." not in self.qualname else None

    def own_errors(self) -> tuple[type, ...]:
        mod = load(self.module)
        return tuple(
            v for v in vars(mod).values() if isinstance(v, type) and issubclass(v, Exception) and v.__module__ == mod.__name__
        )


def default_value(p: Param):
    if p.kind == "int":
        return INT.get(p.name, 3)
    if p.kind == "dict":
        return dict(SALTS)
    if p.kind == "bytes":
        return b"bytes"
    if p.kind == "str":
        return TEXT.get(p.name, "abc12345")
    return TEXT.get(p.name, INT.get(p.name))


def is_frame_function(obj) -> bool:
    t = type(obj)
    return f"{t.__module__}.{t.__qualname__}" == FUNCTION_TYPE


def result_of(fn) -> str:
    text = inspect.signature(fn).return_annotation
    text = text if isinstance(text, str) else ""
    if text in ("int", "str"):
        return text
    return "tuple" if text == "tuple" or text.startswith("Tuple[") else "any"


def params_of(fn) -> list[Param]:
    out = []
    for p in inspect.signature(fn).parameters.values():
        kind, optional = kind_of(p.annotation)
        has_default = p.default is not inspect.Parameter.empty
        out.append(Param(p.name, kind, optional or (has_default and p.default is None), has_default))
    return out


def _public(name: str) -> bool:
    return not name.startswith("_") or (name.startswith("__") and name.endswith("__") and name != "__init__")


def entries(module: str, mod=None) -> list[Entry]:
    """The module's public functions, classes (their constructors) and methods."""
    mod = mod or load(module)
    if mod is None:
        return []
    found = []
    for name, value in sorted(vars(mod).items()):
        if name.startswith("_"):
            continue
        if is_frame_function(value) and value.__module__ == mod.__name__:
            found.append(
                Entry(module, name, params_of(value), lambda v=value: v, ERRORS.get(f"{module}.{name}", []), result_of(value))
            )
        elif isinstance(value, type) and value.__module__ == mod.__name__ and not issubclass(value, BaseException):
            found.append(Entry(module, name, params_of(value), lambda v=value: v, ERRORS.get(f"{module}.{name}", [])))
            for attr, member in sorted(vars(value).items()):
                if not _public(attr):
                    continue
                if isinstance(member, classmethod) and is_frame_function(member.__func__):
                    make = lambda cls=value, a=attr: getattr(cls, a)  # noqa: E731
                elif is_frame_function(member):
                    make = lambda a=attr, c=value: getattr(_instance(module, c), a)  # noqa: E731
                else:
                    continue
                with deterministic():
                    params, result = params_of(make()), result_of(make())
                qual = f"{name}.{attr}"
                found.append(Entry(module, qual, params, make, ERRORS.get(f"{module}.{qual}", []), result))
    return found


def all_entries() -> list[Entry]:
    return [e for name in MODULE_NAMES for e in entries(name)]


# ----- calling -----------------------------------------------------------------------------------------


def frame_converted(entry: Entry, kwargs: dict) -> dict:
    """The arguments as the frame hands them to the body: int parameters converted with int()."""
    out = dict(kwargs)
    for p in entry.params:
        v = out.get(p.name)
        if p.kind == "int" and p.name in out and type(v) is not int and v is not None:
            out[p.name] = int(v)
    return out


def outcome(fn, kwargs):
    """("ok", result) or (exception type name, message)."""
    try:
        return ("ok", fn(**kwargs))
    except Exception as e:  # noqa: BLE001 - the failure itself is the outcome
        return (type(e).__name__, str(e))


def frame_outcome(entry: Entry, kwargs: dict):
    """The failure of the frame's argument checks for this call, as describe() writes it, or None
    when the arguments reach the body.  Parameters are checked in order."""
    for p in entry.params:
        if p.name not in kwargs:
            continue
        value = kwargs[p.name]
        if frame_refuses(p, value):
            return ("TypeError", type_error_text(p, value))
        if p.kind == "int" and type(value) is not int and value is not None:
            try:
                int(value)
            except Exception as e:  # noqa: BLE001 - int()'s own failure is the frame's
                return (type(e).__name__, str(e))
    return None


def frame_refuses(p: Param, value) -> bool:
    """Whether the frame's argument check refuses `value` for parameter `p`."""
    if p.kind == "any" or (value is None and p.accepts_none):
        return False
    if p.kind == "int":
        return type(value) is not int and not (hasattr(type(value), "__index__") or hasattr(type(value), "__int__") or hasattr(type(value), "__float__"))
    return type(value) is not {"str": str, "bytes": bytes, "dict": dict}[p.kind]


def type_error_text(p: Param, value) -> str:
    return f"Argument '{p.name}' has incorrect type (expected {p.kind}, got {type(value).__name__})"


class Str(str):
    pass


class Dict(dict):
    pass


# One value of each awkward sort, for every parameter.
BAD_VALUES = {
    "None": None,
    "bytes": b"abc",
    "str-subclass": Str("abc12345"),
    "dict-subclass": Dict(SALTS),
    "float": 3.9,
    "bool": True,
    "huge-int": 10**5000,
    "negative-int": -7,
}

# Besides the module's own Exception subclasses: the errors a caller may see from bad values.
DOCUMENTED = (TypeError, ValueError, OverflowError, MemoryError)
EXTRA_DOCUMENTED = {
    "anchor_lockbox": (Exception,),  # raises the plain Exception
    "lore_protect": (AttributeError,),  # the rule's accessors, passed through
}


# Modules whose own errors reach the caller unchanged through another module.
PASSED_THROUGH = {
    "anchor_lockbox": ("access_minter", "host_identity", "digest_kernel", "lane_cipher"),
    "access_minter": ("digest_kernel", "lane_cipher"),
    "site_seal": ("digest_kernel",),
    "login_mint": ("digest_kernel",),
    "memo_scramble": ("digest_kernel",),
    "host_identity": ("digest_kernel",),
}


def documented(entry: Entry, error: BaseException) -> bool:
    if isinstance(error, SystemError):
        return False
    origin = type(error).__module__.rpartition(".")
    if origin[0] == "qen.domain.crypto_layer" and origin[2] in PASSED_THROUGH.get(entry.module, ()):
        return True
    if isinstance(error, DOCUMENTED + entry.own_errors()):
        return True
    return any(
        type(error) is t if t is Exception else isinstance(error, t) for t in EXTRA_DOCUMENTED.get(entry.module, ())
    )


def call(entry: Entry, kwargs: dict, positional=False):
    """Calls the entry; returns (result, None) or (None, error)."""
    fn = entry.target()
    names = [p.name for p in entry.params]
    try:
        if positional and set(kwargs) <= set(names):
            given = [n for n in names if n in kwargs]
            if given == names[: len(given)]:
                return fn(*[kwargs[n] for n in given]), None
        return fn(**kwargs), None
    except Exception as e:  # noqa: BLE001 - returned for inspection
        return None, e


def comparable(value, depth=0):
    """A form of a result that compares by content: instances of ordinary classes (storage units,
    builders, encryptors) are equal when their classes have the same name and their attributes
    are equal, whichever module (extension or Python rendering) made them."""
    if depth > 4:
        return value
    if isinstance(value, (tuple, list)):
        return type(value)(comparable(v, depth + 1) for v in value)
    if type(value) is dict:
        return {k: comparable(v, depth + 1) for k, v in value.items()}
    if hasattr(value, "__dict__") and not isinstance(value, (type, types.ModuleType)) and \
            not callable(value):
        return ("instance", type(value).__name__, comparable(vars(value), depth + 1))
    return value


def describe(result, error):
    return ("ok", comparable(result)) if error is None else (type(error).__name__, str(error))


def reference_outcome(entry: Entry, kwargs: dict):
    """The Python rendering's outcome for the same call, or None when there is none."""
    ref = entry.reference()
    if ref is None:
        return None
    try:
        return ("ok", comparable(frame_result(entry, ref(**frame_converted(entry, kwargs)))))
    except Exception as e:  # noqa: BLE001 - compared as an outcome
        return (type(e).__name__, str(e))


def frame_result(entry: Entry, value):
    """The frame's test of a returned value, which the Python renderings leave out."""
    if entry.result == "int":
        if type(value) is int:
            return value
        if hasattr(type(value), "__int__") or hasattr(type(value), "__index__") or hasattr(type(value), "__float__"):
            return int(value)
    elif entry.result in ("str", "tuple"):
        if value is None or type(value) is {"str": str, "tuple": tuple}[entry.result]:
            return value
    else:
        return value
    raise TypeError(f"Expected {entry.result}, got {type(value).__name__}")

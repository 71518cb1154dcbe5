import hashlib
import itertools
import random
import re
import types
import uuid

import pytest
from outcomes import outcome
from reference import lore_protect as ref

from qen.core.crypto.hash_crypto import HashCrypto
from qen.core.weight.user_weight import UserWeight
from qen.domain.crypto_layer import lore_protect as lp
from qen.domain.crypto_layer import utils
from qen.models import cognition_model
from qen.models.cognition_model import CognitionRule
from qen.models.storage_model import MemoVault

SALTS = {"salt1": 8, "salt2": 3, "salt3": 1, "salt4": 4, "salt5": 3,
         "salt6": 2, "salt7": 4, "salt8": 6, "salt9": 5, "salt10": 9}
HOST = "CPU_SERIAL_PLACEHOLDER|DISK_ID_PLACEHOLDER|BOARD_SERIAL_PLACEHOLDER"
DISK = "DISK_ID_PLACEHOLDER"
NO_SALTS = "动态盐不能为空，请通过 root_key + weight_param 计算后传入"
KEYWORDS = ["unit_id", "version", "extract_account", "extract_password", "hardware_hash",
            "info_type", "info_owner", "content", "created_at", "updated_at", "agent_uuid",
            "metadata", "diff1", "diff2", "diff3", "ext_fields"]


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def rule(**changes):
    fields = dict(rule_id="rule-1", rule_type="contact", info_type="手机号", info_owner="agent",
                  content="13800138000", diff1="work", diff2="cn", diff3="primary",
                  ext_fields={"ext1": "sh", "ext11": "x", "ext30": "z"})
    fields.update(changes)
    return CognitionRule(**fields)


class Recorder:
    """A hash service that records what it hashes; returns `result` when given."""

    def __init__(self, result=...):
        self.seen, self.result = [], result

    def hash(self, text):
        self.seen.append(text)
        return sha(text) if self.result is ... else self.result


class Weights:
    def __init__(self, value):
        self.value, self.calls = value, 0

    def get_weight(self):
        self.calls += 1
        return self.value


def protector(salts=SALTS, weights=..., hasher=None, module=lp):
    p = module.LoreProtector(salts)
    if weights is not ...:
        p.user_weight = Weights(weights)
    if hasher is not None:
        p.hash_crypto = hasher
    return p


# ----- module surface ---------------------------------------------------------------------------


def test_module_surface():
    names = [k for k in vars(lp) if not k.startswith("__")]
    assert names == ["uuid", "time", "safe_int", "CognitionRule", "MemoVault", "HashCrypto",
                     "UserWeight", "LoreProtector"]
    assert lp.safe_int is utils.safe_int and lp.MemoVault is MemoVault
    assert (lp.CognitionRule, lp.HashCrypto, lp.UserWeight) == (CognitionRule, HashCrypto, UserWeight)
    assert lp.__doc__.splitlines()[0] == "认知信息加密模块"
    cls = lp.LoreProtector
    assert cls.__bases__ == (object,) and cls.__doc__.splitlines()[0] == "认知信息加密器"
    firsts = [getattr(cls, m).__doc__.splitlines()[0] for m in (
        "__init__", "encrypt", "_collect_host_identity", "_get_weight_params",
        "_calculate_hardware_hash", "_derive_credentials", "verify")]
    assert firsts == ["初始化认知信息加密器", "加密认知规则，输出MemoVault轻量结构", "采集硬件指纹",
                      "获取个性化权重参数", "计算硬件指纹哈希",
                      "计算派生凭证（extract_account/extract_password）", "验证存储单元是否匹配"]
    assert cls.__init__.__annotations__ == {"salts": "Optional[Dict[str, int]]"}
    assert cls.__init__.__defaults__ == (None,) and cls.encrypt.__defaults__ == ("",)
    assert cls._get_weight_params.__annotations__ == {"return": "Dict[str, Any]"}


# ----- constructor ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "salts, error, message",
    [
        (None, ValueError, NO_SALTS),
        ({}, ValueError, NO_SALTS),
        ([("salt1", 1)], TypeError, "Argument 'salts' has incorrect type (expected dict, got list)"),
        (type("D", (dict,), {})(salt1=1), TypeError,
         "Argument 'salts' has incorrect type (expected dict, got D)"),
    ],
)
def test_constructor_refusals(salts, error, message):
    with pytest.raises(error) as info:
        lp.LoreProtector(salts)
    assert str(info.value) == message
    with pytest.raises(ValueError, match=re.escape(NO_SALTS)):
        lp.LoreProtector()


def test_constructor_state():
    salts = {"salt1": 2}
    p = lp.LoreProtector(salts=salts)
    assert list(vars(p)) == ["hash_crypto", "user_weight", "_weight_params", "_salts"]
    assert type(p.hash_crypto) is HashCrypto and type(p.user_weight) is UserWeight
    assert p._weight_params is None and p._salts is salts  # held by reference


def test_host_identity_is_a_fixed_placeholder():
    p = lp.LoreProtector(SALTS)
    assert p._collect_host_identity() == HOST == lp.LoreProtector({"x": 1})._collect_host_identity()
    assert p._calculate_hardware_hash(HOST) == sha(HOST)


# ----- weight parameters and salts --------------------------------------------------------------


def test_weights_are_fetched_once_and_receive_the_constructor_salts():
    source = {"dimensions": 1700000000000123, "version": "2.0"}
    p = protector(weights=source)
    got = p._get_weight_params()
    assert got is source and got["salts"] is SALTS and p.user_weight.calls == 1
    assert p._get_weight_params() is source and p.user_weight.calls == 1


def test_salts_of_the_weight_source_win():
    own = {"salt1": 1}
    p = protector(weights={"salts": own})
    assert p._get_weight_params() == {"salts": own}


@pytest.mark.parametrize(
    "value, message",
    [
        (["dimensions"], "list indices must be integers or slices, not str"),
        (5, "argument of type 'int' is not iterable"),
        (None, "argument of type 'NoneType' is not iterable"),
        (type("C", (), {"__contains__": lambda s, k: True})(), "Expected dict, got C"),
    ],
)
def test_weight_source_returning_no_dict(value, message):
    p = protector(weights=value)
    for _ in range(2):
        with pytest.raises(TypeError) as info:
            p._get_weight_params()
        assert str(info.value) == message
    assert p.user_weight.calls == (2 if value is None else 1)  # anything but None stays cached


def test_default_weight_sets_the_rule_type_repetition():
    hasher = Recorder()
    p = protector(weights={}, hasher=hasher)
    p._derive_credentials(rule(rule_type="R", info_owner="", diff1="", diff2="", diff3="",
                               ext_fields={}), HOST, p._get_weight_params())
    # 4817305926648193072: the 9th digit is 2
    assert hasher.seen == ["RR" + DISK * SALTS["salt2"]]


def test_missing_salts_count_as_one_and_extension_fields_cycle():
    hasher = Recorder()
    salts = {f"salt{i}": i for i in range(1, 11)}  # salt i repeats i times
    del salts["salt3"]
    p = protector(salts=salts, weights={"dimensions": 12345678}, hasher=hasher)
    ext = {f"ext{i}": chr(ord("A") + i - 1) if i <= 26 else str(i) for i in range(1, 31)}
    p._derive_credentials(rule(rule_type="", info_owner="o", diff1="d", diff2="e", diff3="f",
                               ext_fields=ext), HOST, p._get_weight_params())
    cycle = [1, 4, 5, 6, 7, 8, 9, 10, 2, 1]  # salt3 (missing: 1), salt4 ... salt10, salt2, salt1
    head = DISK * 2 + "o" + "d" + "e" * 4 + "f" * 5
    assert hasher.seen == [head + "".join(ext[f"ext{i}"] * cycle[(i - 1) % 10] for i in range(1, 31))]
    tail = hasher.seen[0][len(head):]
    assert tail.count("A") == tail.count("K") == tail.count("U") == 1  # fields 1, 11, 21: salt3
    assert tail.count("I") == tail.count("S") == 2 and tail.count("29") == 2  # 9, 19, 29: salt2
    assert tail.count("J") == tail.count("T") == 1 and tail.endswith("S" * 2 + "T" + "U" + "V" * 4 + "W" * 5 + "X" * 6 + "Y" * 7 + "Z" * 8 + "27" * 9 + "28" * 10 + "29" * 2 + "30")


class OddFields(dict):
    def get(self, key, default=None):
        return key.upper()


def _subclass_override(r):
    class Sub(CognitionRule):
        def get_ext_field(self, index):
            return f"s{index}" if index % 7 == 0 else super().get_ext_field(index)
    return Sub(**vars(r))


def _fields_property(r):
    # Read once a field, as the reference get_ext_field reads it: the count shows in the hash.
    class Counted(CognitionRule):
        reads = 0

        @property
        def ext_fields(self):
            type(self).reads += 1
            return {"ext1": "a", "ext2": "b"}

        @ext_fields.setter
        def ext_fields(self, value):
            pass
    return Counted(**vars(r))


class Mutating(str):
    """A value whose repetition changes the rule's later fields."""

    def __mul__(self, n):
        self.rule.ext_fields["ext30"] = "changed"
        return str(self) * n


def _mutating_value(r):
    value = Mutating("m")
    value.rule = r
    r.ext_fields = {"ext3": value, "ext30": "before"}
    return r


class NoisyKey:
    seen = 0

    def __hash__(self):
        return hash("ext5")

    def __eq__(self, other):
        NoisyKey.seen += 1
        return False


def _noisy_key(r):
    r.ext_fields = dict(r.ext_fields, **{"ext1": "x"})
    r.ext_fields[NoisyKey()] = "n"
    return r


def _shadowed(r):
    r.get_ext_field = lambda index: "own" if index == 3 else None
    return r


@pytest.mark.parametrize("change", [
    lambda r, mp: r,
    lambda r, mp: _subclass_override(r),
    lambda r, mp: _shadowed(r),
    lambda r, mp: mp.setattr(r, "ext_fields", OddFields(r.ext_fields)) or r,
    lambda r, mp: mp.setattr(CognitionRule.get_ext_field, "__code__",
                             (lambda self, index: f"c{index}").__code__) or r,
    lambda r, mp: mp.setattr(cognition_model, "_EXT_KEYS", tuple(f"ext{30 - i}" for i in range(31))) or r,
    lambda r, mp: mp.setattr(cognition_model, "MAX_EXT_FIELDS", 12) or r,
    lambda r, mp: mp.delattr(cognition_model, "MAX_EXT_FIELDS") or r,
    lambda r, mp: _fields_property(r),
    lambda r, mp: _mutating_value(r),
    lambda r, mp: _noisy_key(r),
], ids=["reference", "subclass", "instance attribute", "mapping", "code", "keys", "limit", "no limit",
        "fields property", "value changes fields", "key with __eq__"])
def test_extension_fields_follow_the_rule_model(change, monkeypatch):
    r = change(rule(ext_fields={f"ext{i}": f"v{i}" for i in range(1, 31, 2)}), monkeypatch)
    hashers = [Recorder(), Recorder()]
    results = []
    for module, hasher in zip((lp, ref), hashers):
        p = module.LoreProtector(SALTS)
        p.hash_crypto = hasher
        try:
            results.append(p._derive_credentials(r, HOST, p._get_weight_params()))
        except Exception as e:
            results.append((type(e), str(e)))
    assert results[0] == results[1]
    assert hashers[0].seen == hashers[1].seen


def test_a_fields_property_is_read_as_often_as_python_reads_it():
    counts = []
    for module in (lp, ref):
        r = _fields_property(rule())
        p = module.LoreProtector(SALTS)
        p._derive_credentials(r, HOST, p._get_weight_params())
        counts.append(type(r).reads)
    assert counts[0] == counts[1] == 30


def test_noisy_key_is_compared_as_often_as_python_compares_it():
    counts = []
    for module in (lp, ref):
        NoisyKey.seen = 0
        r = _noisy_key(rule())
        p = module.LoreProtector(SALTS)
        p._derive_credentials(r, HOST, p._get_weight_params())
        counts.append(NoisyKey.seen)
    assert counts[0] == counts[1] > 0


def test_empty_rule_hashes_the_repeated_disk_id():
    hasher = Recorder()
    p = protector(hasher=hasher)
    empty = CognitionRule()
    account, password = p._derive_credentials(empty, HOST, p._get_weight_params())
    assert hasher.seen == [DISK * SALTS["salt2"]]
    h = sha(DISK * 3)
    # default weight 4817305926648193072: digit 4 (salt4) is 7, digit 3 (salt5) is 1
    assert (account, password) == (h[6:11] + h[-8:], h[0:7] + h[-3:])


@pytest.mark.parametrize(
    "dimensions, salt4, start",
    [
        (123, 4, 0),  # shorter than salt4: digit 1
        (1230567, 4, 0),  # digit 0 at position salt4 counts as 1
        (1239567, 4, 8),
        (3, 1, 2),
    ],
)
def test_account_start(dimensions, salt4, start):
    salts = dict(SALTS, salt1=3, salt4=salt4)
    hasher = Recorder(result="".join(chr(ord("a") + i % 26) for i in range(64)))
    p = protector(salts=salts, weights={"dimensions": dimensions}, hasher=hasher)
    account, _ = p._derive_credentials(rule(), HOST, p._get_weight_params())
    h = hasher.result
    assert account == h[start:start + 5] + h[-3:]


@pytest.mark.parametrize("salt", [-(2**63), -(2**63) + 1, -(2**62), 2**63 - 1, 2**64])
@pytest.mark.parametrize("dimensions", [1700000000000123, "123456789"])
def test_salts_at_machine_integer_edges_index_the_weight_text_like_python(salt, dimensions):
    weights = {"salts": dict(SALTS, salt4=salt), "dimensions": dimensions}
    results = [outcome(protector(hasher=Recorder(), module=m)._derive_credentials, rule(), HOST,
                       dict(weights)) for m in (lp, ref)]
    assert results[0] == results[1]


@pytest.mark.parametrize("result", ["a" * 63, "", None, 0, ["x"] * 10])
def test_short_credential_hash_is_refused(result):
    p = protector(hasher=Recorder(result))
    calls = [lambda: p._derive_credentials(rule(), HOST, p._get_weight_params())]
    if result is None or isinstance(result, str):  # encrypt's hardware hash lets these through
        calls.append(lambda: p.encrypt(rule()))
    for call in calls:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "哈希计算失败" and info.value.__context__ is None


def test_hash_service_result_types():
    p = protector(hasher=Recorder(result=12345))
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        p._calculate_hardware_hash(HOST)
    long_list = list("0123456789abcdef" * 5)  # any sliceable result of 64 or more items
    p = protector(hasher=Recorder(result=long_list))
    account, password = p._derive_credentials(rule(), HOST, p._get_weight_params())
    assert type(account) is list and len(account) == 5 + 8 and len(password) == 7 + 3


# ----- encrypt and verify -----------------------------------------------------------------------


class Clock:
    def __init__(self):
        self.now = 1700000000.25

    def time(self):
        self.now += 1
        return self.now


def test_encrypt_builds_the_storage_unit(monkeypatch):
    monkeypatch.setattr(lp, "time", Clock())
    r = rule()
    p = protector(weights={"dimensions": 1700000000000123, "version": "2.0"})
    unit = p.encrypt(r, "agent-uuid-1")
    expected = ref.LoreProtector(SALTS)
    expected.user_weight = Weights({"dimensions": 1700000000000123, "version": "2.0"})
    want = expected._derive_credentials(r, HOST, expected._get_weight_params())
    assert type(unit) is MemoVault and str(uuid.UUID(unit.unit_id)) == unit.unit_id
    assert uuid.UUID(unit.unit_id).version == 4
    assert (unit.extract_account, unit.extract_password) == want
    assert (unit.version, unit.hardware_hash, unit.agent_uuid) == ("1.0", sha(HOST), "agent-uuid-1")
    assert (unit.info_type, unit.info_owner, unit.content) == ("手机号", "agent", "13800138000")
    assert unit.created_at == unit.updated_at == 1700000001.25
    assert unit.metadata == {"cognition_rule_id": "rule-1", "weight_version": "2.0"}
    assert (unit.diff1, unit.diff2, unit.diff3, unit.ext_fields is r.ext_fields) == (
        "work", "cn", "primary", True)
    assert protector(weights={}).encrypt(r).metadata["weight_version"] == "1.0"


def test_storage_model_receives_sixteen_keywords_in_order(monkeypatch):
    seen = []
    monkeypatch.setattr(lp, "MemoVault", lambda *args, **kw: seen.append((args, kw)) or "unit")
    assert protector().encrypt(rule()) == "unit"
    args, kw = seen[0]
    assert args == () and list(kw) == KEYWORDS
    assert list(kw["metadata"]) == ["cognition_rule_id", "weight_version"]


def test_two_encryptions_differ_only_in_identifier_and_times():
    p = protector()
    a, b = p.encrypt(rule()), p.encrypt(rule())
    differ = [k for k in KEYWORDS if getattr(a, k) != getattr(b, k)]
    assert a.unit_id != b.unit_id and set(differ) <= {"unit_id", "created_at", "updated_at"}
    assert a.created_at <= b.created_at


def test_unit_id_through_replaced_uuid(monkeypatch):
    fixed = uuid.UUID("12345678-1234-4234-8234-123456789abc")
    monkeypatch.setattr(uuid, "uuid4", lambda: fixed)
    assert protector().encrypt(rule()).unit_id == str(fixed)
    monkeypatch.undo()
    monkeypatch.setattr(lp, "uuid", types.SimpleNamespace(uuid4=lambda: 42))
    assert protector().encrypt(rule()).unit_id == "42"
    monkeypatch.undo()
    monkeypatch.setattr(uuid.os, "urandom", lambda n: bytes(range(n)))
    assert protector().encrypt(rule()).unit_id == "00010203-0405-4607-8809-0a0b0c0d0e0f"


def test_verify_compares_the_three_hashed_parts():
    r = rule()
    p = protector()
    unit = p.encrypt(r)
    assert p.verify(unit, r) is True
    assert ref.LoreProtector(SALTS).verify(unit, r) is True
    unit.content = "changed"
    assert p.verify(storage_unit=unit, cognition_rule=r) is True
    for field in ("extract_account", "extract_password", "hardware_hash"):
        changed = p.encrypt(r)
        setattr(changed, field, getattr(changed, field) + "0")
        assert p.verify(changed, r) is False
    assert p.verify(unit, rule(diff1="other")) is False


def test_verify_returns_the_first_false_comparison():
    class Odd:
        def __init__(self, result):
            self.result = result

        def __eq__(self, other):
            return self.result

    p = protector()
    unit = p.encrypt(rule())
    unit.extract_password = Odd(0)
    assert p.verify(unit, rule()) == 0
    unit.extract_password = Odd("yes")
    unit.hardware_hash = Odd("last")
    assert p.verify(unit, rule()) == "last"


def test_methods_are_reached_through_the_instance():
    class Sub(lp.LoreProtector):
        def _collect_host_identity(self):
            return "a|b"

        def _derive_credentials(self, cognition_rule, host_identity, weight_params):
            return self.pair

    p = Sub(SALTS)
    p.pair = ("acc", "pwd")
    unit = p.encrypt(rule())
    assert (unit.extract_account, unit.extract_password, unit.hardware_hash) == ("acc", "pwd", sha("a|b"))
    p.pair = 7
    with pytest.raises(TypeError, match="^cannot unpack non-iterable int object$"):
        p.encrypt(rule())
    p.pair = ("a", "b", "c")
    with pytest.raises(ValueError, match=re.escape("too many values to unpack (expected 2)")):
        p.verify(unit, rule())
    q = protector()
    q._collect_host_identity = lambda: 5
    with pytest.raises(TypeError, match="'host_identity' has incorrect type"):
        q.encrypt(rule())


def test_replaced_safe_int_is_called(monkeypatch):
    calls = []
    monkeypatch.setattr(lp, "safe_int", lambda text: calls.append(text) or 0)
    p = protector(weights={"dimensions": 1700000000000123})
    p._derive_credentials(rule(), HOST, p._get_weight_params())
    assert calls == ["0", "0", "0"]  # the 9th digit, then digits salt4 and salt5


# ----- differential checks against the Python rendering -----------------------------------------

ODD_SALTS = [0, -1, -64, -70, 1, 9, 65, True, False, 2.0, None, "2", 2**70, -(2**70)]
ODD_WEIGHTS = [1700000000000123, 17000000000001234567, 12, 0, -5, 10**30, "123456789",
               "12a45", "中文数字", 3.5, None, True]


def test_random_derivations_match_python():
    rng = random.Random(11)
    texts = ["", "a", "认知", "\ud800", "xyz"]
    for _ in range(1500):
        salts = {f"salt{i}": (rng.choice(ODD_SALTS) if rng.random() < 0.2 else rng.randint(1, 9))
                 for i in range(1, 11) if rng.random() < 0.9} or {"salt1": 1}
        weights = {"salts": salts} if rng.random() < 0.8 else {}
        if rng.random() < 0.8:
            weights["dimensions"] = rng.choice(ODD_WEIGHTS)
        r = rule(rule_type=rng.choice(texts), info_owner=rng.choice(texts), diff1=rng.choice(texts),
                 diff2=rng.choice(texts), diff3=rng.choice(texts),
                 ext_fields={f"ext{i}": rng.choice(texts) for i in rng.sample(range(1, 31), 5)})
        hash_result = rng.choice([..., ..., ..., "f" * 64, "0123456789" * 7, "z" * 63])
        host = rng.choice([HOST, "one", "a|", "|b|c", ""])
        results = []
        for module in (lp, ref):
            p = module.LoreProtector(SALTS)
            p.hash_crypto = Recorder(hash_result)
            results.append(outcome(p._derive_credentials, r, host, dict(weights)))
        assert results[0] == results[1], (salts, weights, r, hash_result, host)


def test_random_rules_verify_across_renderings():
    rng = random.Random(5)
    for _ in range(50):
        salts = {f"salt{i}": rng.randint(1, 9) for i in range(1, 11)}
        r = rule(rule_type=rng.choice(["a", "b"]) * rng.randint(0, 3),
                 ext_fields={f"ext{rng.randint(1, 30)}": "v"})
        n, p = lp.LoreProtector(salts), ref.LoreProtector(salts)
        assert n.verify(p.encrypt(r), r) is True and p.verify(n.encrypt(r), r) is True


# ----- leaks ------------------------------------------------------------------------------------


def test_no_leaks(no_leak, monkeypatch):
    p = protector()
    unit = p.encrypt(rule())
    bad = protector(hasher=types.SimpleNamespace(hash=lambda text: "a" * 63))
    odd = protector(salts={"salt1": -70, "salt2": 2.0, "salt4": True}, weights={"dimensions": "9x"})
    weights = p._get_weight_params()
    for fn, args in [
        (p.encrypt, (rule(), "agent")), (p.verify, (unit, rule())), (bad.encrypt, (rule(),)),
        (odd._derive_credentials, (rule(), HOST, odd._get_weight_params())),
        (p._derive_credentials, (rule(), "a|b", weights)), (lp.LoreProtector, (SALTS,)),
        (lp.LoreProtector, ({},)), (lp.LoreProtector, ([],)),
        (protector(weights=5)._get_weight_params, ()),
    ]:
        no_leak(fn, *args, times=3000)
    monkeypatch.setattr(lp, "uuid", types.SimpleNamespace(uuid4=itertools.count().__next__))
    no_leak(p.encrypt, rule(), times=3000)

from reference import lore_protect as ref
from run import Case

from qen.domain.crypto_layer import lore_protect as native
from qen.models.cognition_model import CognitionRule

SALTS = {"salt1": 8, "salt2": 3, "salt3": 1, "salt4": 4, "salt5": 3,
         "salt6": 2, "salt7": 4, "salt8": 6, "salt9": 5, "salt10": 9}
RULE = CognitionRule(
    rule_id="rule-0001", rule_type="contact", info_type="手机号", info_owner="agent-7f3a",
    content="13800138000", diff1="work", diff2="cn", diff3="primary",
    ext_fields={"ext1": "shanghai", "ext2": "2024", "ext5": "verified"},
)


def cases():
    n, p = native.LoreProtector(SALTS), ref.LoreProtector(SALTS)
    unit = p.encrypt(RULE)
    return [
        # Two units differ in their identifier and times; the harness compares the account
        # (the tests compare whole units), at the cost of one attribute read on both sides.
        Case("LoreProtector.encrypt", lambda r: n.encrypt(r).extract_account,
             lambda r: p.encrypt(r).extract_account, (RULE,), target=0.6),
        Case("LoreProtector.verify", n.verify, p.verify, (unit, RULE)),
        Case("LoreProtector._derive_credentials", n._derive_credentials, p._derive_credentials,
             (RULE, p._collect_host_identity(), p._get_weight_params())),
    ]

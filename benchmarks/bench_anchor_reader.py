from reference import anchor_reader as ref
from run import Case

from qen.domain.crypto_layer import anchor_reader as native

TYPICAL = "abc123_1700000000000123"  # 16-digit weight parameter
TWENTY_DIGITS = "abc123_17000000000001234567"
NO_SEPARATOR = "abc1231700000000000123"  # logs "missing"
NON_NUMERIC = "abc123_17000000000x0123"  # logs "non-numeric"
CHINESE = "个人密钥abc_1700000000000123"


def cases():
    return [
        Case("parse_root_key, typical", native.parse_root_key, ref.parse_root_key, (TYPICAL,),
             target=0.3),
        Case("parse_root_key, 20-digit weight", native.parse_root_key, ref.parse_root_key,
             (TWENTY_DIGITS,)),
        Case("parse_root_key, Chinese personal key", native.parse_root_key, ref.parse_root_key,
             (CHINESE,)),
        Case("parse_root_key, no '_' (logs)", native.parse_root_key, ref.parse_root_key,
             (NO_SEPARATOR,)),
        Case("parse_root_key, non-numeric weight (logs)", native.parse_root_key,
             ref.parse_root_key, (NON_NUMERIC,)),
        Case("get_personal_key, typical", native.get_personal_key, ref.get_personal_key,
             (TYPICAL,)),
        Case("get_weight_param, typical", native.get_weight_param, ref.get_weight_param,
             (TYPICAL,)),
    ]

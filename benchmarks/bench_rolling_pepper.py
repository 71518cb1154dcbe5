from reference import rolling_pepper as ref
from run import Case

from qen.domain.crypto_layer import rolling_pepper as native

PERSONAL_KEY = "Qk7vR2mX9pLs4TnW"  # 16 characters, a typical personal key
CHINESE_KEY = "认知信息加密个人密钥"  # 10 characters of the 2-byte kind
WEIGHT = 1700000000000123
SALTS = native.extract_rolling_peppers(PERSONAL_KEY, WEIGHT)


def cases():
    return [
        Case("extract_rolling_peppers", native.extract_rolling_peppers,
             ref.extract_rolling_peppers, (PERSONAL_KEY, WEIGHT), target=0.3),
        Case("extract_rolling_peppers, Chinese key", native.extract_rolling_peppers,
             ref.extract_rolling_peppers, (CHINESE_KEY, WEIGHT)),
        Case("extract_rolling_peppers, 40-digit weight", native.extract_rolling_peppers,
             ref.extract_rolling_peppers, (PERSONAL_KEY, 10**39 + 123)),
        Case("extract_single_salt", native.extract_single_salt, ref.extract_single_salt,
             (PERSONAL_KEY, WEIGHT, 5)),
        Case("get_salt", native.get_salt, ref.get_salt, (SALTS, 3)),
        Case("validate_salts", native.validate_salts, ref.validate_salts, (SALTS,)),
    ]

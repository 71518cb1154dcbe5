from typing import Dict

from qen.domain.crypto_layer.utils import safe_int


class RollingPepperError(Exception):
    """动态盐提取异常"""


def extract_rolling_peppers(personal_key: str, weight_param: int) -> Dict[str, int]:
    if not personal_key or len(personal_key) < 8:
        raise RollingPepperError("个人密钥必须至少8位字符")
    if weight_param <= 0:
        raise RollingPepperError("权重参数必须是正整数")

    length = len(personal_key)
    code_sum = sum(ord(c) for c in personal_key)
    salts = {}

    salt1 = length % 10
    salts["salt1"] = salt1 if salt1 != 0 else 1

    salt2 = weight_param % 10
    salts["salt2"] = salt2 if salt2 != 0 else 1

    salt3 = code_sum % 10
    salts["salt3"] = salt3 if salt3 != 0 else 1

    salt4 = (length + weight_param) % 10
    salts["salt4"] = salt4 if salt4 != 0 else 1

    weight_str = str(weight_param)
    salt5 = safe_int(weight_str[-2]) if len(weight_str) > 1 else 1
    if salt5 == 0:
        salt5 = 1
    salts["salt5"] = salt5

    salt6 = (code_sum + weight_param) % 10
    salts["salt6"] = salt6 if salt6 != 0 else 2

    if length >= 2:
        salt7 = ((length % 10) * ((length // 10) % 10)) % 10
    else:
        salt7 = length % 10
    salts["salt7"] = salt7 if salt7 != 0 else 4

    salt8 = (length * weight_param) % 10
    salts["salt8"] = salt8 if salt8 != 0 else 1

    salt9 = (code_sum ^ length) % 10
    salts["salt9"] = salt9 if salt9 != 0 else 5

    salt10 = (weight_param * code_sum) % 10
    salts["salt10"] = salt10 if salt10 != 0 else 3

    return salts


def get_salt(salts: Dict[str, int], salt_number: int) -> int:
    if salt_number < 1 or salt_number > 5:
        raise RollingPepperError("动态盐编号必须在1-5之间")
    key = f"salt{salt_number}"
    if key not in salts:
        raise RollingPepperError(f"动态盐{salt_number}不存在")
    return salts[key]


def validate_salts(salts: Dict[str, int]) -> bool:
    keys = [f"salt{i}" for i in range(1, 11)]
    for key in keys:
        if key not in salts:
            return False
    for key in keys:
        value = salts[key]
        if not isinstance(value, int) or value < 1 or value > 9:
            return False
    return True


def extract_single_salt(personal_key: str, weight_param: int, salt_number: int) -> int:
    salts = extract_rolling_peppers(personal_key, weight_param)
    return get_salt(salts, salt_number)

from typing import Dict, Optional

from reference.binding import check_result

from qen.domain.crypto_layer.utils import safe_int


def generate_memo_scramble(
    info_type: str,
    info_owner: str,
    diff_1: Optional[str] = None,
    diff_2: Optional[str] = None,
    diff_3: Optional[str] = None,
    ext_fields: Optional[Dict[str, str]] = None,
    site_seal: str = None,
    weight_param: int = None,
    salts: Dict[str, int] = None,
) -> str:
    from qen.domain.crypto_layer import sha256_hash

    if not site_seal:
        raise ValueError("初始环境密文未初始化")
    if not weight_param or not salts:
        raise ValueError("权重参数或动态盐未初始化")

    components = []
    weight_str = str(weight_param)
    repeat_9 = safe_int(weight_str[8]) if len(weight_str) > 8 else 1
    if repeat_9 == 0:
        repeat_9 = 1
    components.append(info_type * repeat_9)

    repeat_salt2 = salts.get("salt2", 1)
    components.append(site_seal * repeat_salt2)
    components.append(info_owner)

    repeat_salt3 = salts.get("salt3", 1)
    repeat_salt4 = salts.get("salt4", 1)
    repeat_salt5 = salts.get("salt5", 1)
    components.append(diff_1 * repeat_salt3 if diff_1 else "")
    components.append(diff_2 * repeat_salt4 if diff_2 else "")
    components.append(diff_3 * repeat_salt5 if diff_3 else "")

    if ext_fields:
        ext_salt_cycle = [3, 4, 5, 6, 7, 8, 9, 10, 2, 1]
        sorted_ext = sorted(ext_fields.items())
        for i, (_name, value) in enumerate(sorted_ext):
            salt = salts.get(f"salt{ext_salt_cycle[i % 10]}", 1)
            if value:
                components.append(value * salt)

    return check_result(sha256_hash("".join(components)), str)


def extract_account_password(memo_scramble: str, salts: Dict[str, int]) -> tuple:
    salt4 = salts.get("salt4", 1)
    if salt4 == 0:
        salt4 = 1
    salt5 = salts.get("salt5", 1)
    if salt5 == 0:
        salt5 = 1
    salt1 = salts.get("salt1", 1)
    if salt1 == 0:
        salt1 = 1
    salt2 = salts.get("salt2", 1)
    if salt2 == 0:
        salt2 = 1
    extract_account = memo_scramble[salt4:salt4 + 5] + memo_scramble[-salt1:]
    extract_password = memo_scramble[salt5:salt5 + 7] + memo_scramble[-salt2:]
    return extract_account, extract_password

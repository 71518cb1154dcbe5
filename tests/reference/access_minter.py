from typing import Dict, Tuple

from reference.binding import check_result

from qen.domain.crypto_layer.digest_kernel import sha256_hash
from qen.domain.crypto_layer.utils import safe_int


class CredentialGenerationError(Exception):
    """派生凭证生成异常"""


def _read_salts(salts):
    required_salts = ["salt1", "salt2", "salt4", "salt5"]
    for key in required_salts:
        if key not in salts:
            raise CredentialGenerationError(f"动态盐不完整，缺少{key}")
    return salts["salt1"], salts["salt2"], salts["salt4"], salts["salt5"]


def generate_derived_credentials(
    info_type: str, agent_name: str, site_seal: str, weight_param: int, salts: Dict[str, int]
) -> Tuple[str, str]:
    if not info_type or not agent_name or not site_seal:
        raise CredentialGenerationError("信息类型、Agent名称和初始环境密文不能为空")
    if weight_param <= 0:
        raise CredentialGenerationError("权重参数必须是正整数")
    salt1, salt2, salt4, salt5 = _read_salts(salts)
    if not all(1 <= s <= 9 for s in (salt1, salt2, salt4, salt5)):
        raise CredentialGenerationError("动态盐值必须在1-9之间")
    try:
        weight_str = str(weight_param)
        repeat_count9 = safe_int(weight_str[8]) if len(weight_str) > 8 else 1
        repeat_count_salt2 = safe_int(weight_str[salt2 - 1]) if len(weight_str) >= salt2 else 1
        repeat_count_salt1 = safe_int(weight_str[salt1 - 1]) if len(weight_str) >= salt1 else 1
        combined_str = (
            info_type * repeat_count9
            + site_seal * repeat_count_salt2
            + agent_name * repeat_count_salt1
            + info_type
        )
        hash_value = sha256_hash(combined_str)
        if not hash_value or len(hash_value) < 64:
            raise CredentialGenerationError("哈希计算失败")
        weight_digit4 = safe_int(weight_str[salt4 - 1]) if len(weight_str) >= salt4 else 1
        weight_digit5 = safe_int(weight_str[salt5 - 1]) if len(weight_str) >= salt5 else 1
        if weight_digit4 == 0:
            weight_digit4 = 1
        if weight_digit5 == 0:
            weight_digit5 = 1
        account_start = weight_digit4 - 1
        extract_account = hash_value[account_start:account_start + 5] + hash_value[-salt1:]
        password_start = weight_digit5 - 1
        extract_password = hash_value[password_start:password_start + 7] + hash_value[-salt2:]
        return check_result((extract_account, extract_password), tuple)
    except Exception as e:
        raise CredentialGenerationError(f"派生凭证生成失败: {e}")


def generate_query_credentials(
    info_type: str, agent_name: str, disk_id: str, weight_param: int, salts: Dict[str, int]
) -> Tuple[str, str]:
    if not info_type or not agent_name or not disk_id:
        raise CredentialGenerationError("信息类型、Agent名称和硬盘ID不能为空")
    if weight_param <= 0:
        raise CredentialGenerationError("权重参数必须是正整数")
    salt1, salt2, salt4, salt5 = _read_salts(salts)
    try:
        weight_str = str(weight_param)
        repeat_count9 = safe_int(weight_str[8]) if len(weight_str) > 8 else 1
        repeat_count7 = safe_int(weight_str[6]) if len(weight_str) > 6 else 1
        combined_str = (
            info_type * repeat_count9 + disk_id * repeat_count7 + agent_name * repeat_count7 + info_type
        )
        hash_value = sha256_hash(combined_str)
        weight_digit4 = safe_int(weight_str[salt4 - 1]) if len(weight_str) >= salt4 else 1
        weight_digit5 = safe_int(weight_str[salt5 - 1]) if len(weight_str) >= salt5 else 1
        if weight_digit4 == 0:
            weight_digit4 = 1
        if weight_digit5 == 0:
            weight_digit5 = 1
        account_start = weight_digit4 - 1
        extract_account = hash_value[account_start:account_start + 5] + hash_value[-salt1:]
        password_start = weight_digit5 - 1
        extract_password = hash_value[password_start:password_start + 7] + hash_value[-salt2:]
        return check_result((extract_account, extract_password), tuple)
    except Exception as e:
        raise CredentialGenerationError(f"查询凭证生成失败: {e}")


def verify_derived_credentials(
    extract_account: str,
    extract_password: str,
    info_type: str,
    agent_name: str,
    disk_id: str,
    weight_param: int,
    salts: Dict[str, int],
) -> bool:
    try:
        expected_account, expected_password = generate_derived_credentials(
            info_type, agent_name, disk_id, weight_param, salts
        )
        return extract_account == expected_account and extract_password == expected_password
    except Exception:
        return False


def generate_migration_credentials(migrate_key: str, salts: Dict[str, int]) -> Tuple[str, str]:
    if not migrate_key:
        raise CredentialGenerationError("迁移密钥不能为空")
    if not salts:
        raise CredentialGenerationError("动态盐不能为空")
    try:
        migrate_key_hash = sha256_hash(migrate_key)
        salt4 = salts.get("salt4", 1) or 1
        salt1 = salts.get("salt1", 1) or 1
        salt5 = salts.get("salt5", 1) or 1
        salt2 = salts.get("salt2", 1) or 1
        migration_account = migrate_key_hash[salt4 - 1:salt4 + 4] + migrate_key_hash[-salt1:]
        migration_password = migrate_key_hash[salt5 - 1:salt5 + 6] + migrate_key_hash[-salt2:]
        return check_result((migration_account, migration_password), tuple)
    except Exception as e:
        raise CredentialGenerationError(f"迁移凭证生成失败: {e}")


def aes_encrypt(plaintext: str, key: str) -> str:
    if not plaintext or not key:
        raise CredentialGenerationError("明文和密钥不能为空")
    try:
        from qen.domain.crypto_layer.digest_kernel import sha256_hash
        from qen.domain.crypto_layer.lane_cipher import encrypt_with_lane_cipher

        key_hash = sha256_hash(key)
        return check_result(encrypt_with_lane_cipher(plaintext, key_hash), str)
    except Exception as e:
        raise CredentialGenerationError(f"AES加密失败: {e}")


def aes_decrypt(ciphertext: str, key: str) -> str:
    if not ciphertext or not key:
        raise CredentialGenerationError("密文和密钥不能为空")
    try:
        from qen.domain.crypto_layer.digest_kernel import sha256_hash
        from qen.domain.crypto_layer.lane_cipher import decrypt_with_lane_cipher

        key_hash = sha256_hash(key)
        return check_result(decrypt_with_lane_cipher(ciphertext, key_hash), str)
    except Exception as e:
        raise CredentialGenerationError(f"AES decrypt failed: {e}")

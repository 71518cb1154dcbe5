import logging
from typing import Dict

from reference.binding import bound, check_result

from qen.domain.crypto_layer.access_minter import aes_decrypt, aes_encrypt
from qen.domain.crypto_layer.digest_kernel import sha256_hash
from qen.domain.crypto_layer.utils import safe_int

logger = logging.getLogger(__name__)


# Called by the functions below through its binding: key 2 may come from a replaced sha256_hash.
@bound(str, result=str)
def _get_aes_key_3(aes_key_2: str) -> str:
    if len(aes_key_2) < 30:
        return aes_key_2[::-1]
    return aes_key_2[:30][::-1]


def get_aes_key_1() -> str:
    from qen.domain.crypto_layer.host_identity import get_hardware_info

    cpu_serial, disk_id, mobo_serial = get_hardware_info()
    return check_result(sha256_hash(cpu_serial + disk_id + mobo_serial), str)


def get_aes_key_2(personal_key: str, weight_param: str) -> str:
    return check_result(sha256_hash(personal_key + weight_param), str)


def encrypt_root_key_data(root_key: str, migrate_key: str, host_identity: str) -> str:
    # A record that cannot be encrypted, or could not be decrypted again, is refused.
    if not root_key or "_" not in root_key:
        raise Exception("Invalid root key format")
    if "|" in root_key or "|" in host_identity:
        raise Exception("Invalid combined data format")
    migrate_key_hash = sha256_hash(migrate_key)
    combined_data = root_key + "|" + migrate_key_hash + "|" + host_identity
    parts = root_key.strip().split("_")
    personal_key = parts[0]
    weight_param = parts[1]
    aes_key_2 = sha256_hash(personal_key + weight_param)
    aes_key_3 = _get_aes_key_3(aes_key_2)
    return check_result(aes_encrypt(combined_data, aes_key_3), str)


def decrypt_root_key_data(encrypted_data: str, aes_key_2: str) -> Dict[str, str]:
    aes_key_3 = _get_aes_key_3(aes_key_2)
    try:
        decrypted = aes_decrypt(encrypted_data, aes_key_3)
    except Exception as e:
        logger.error(f"Root key decryption failed: {e}")
        raise Exception(f"Decryption failed: {e}")
    parts = decrypted.split("|")
    if len(parts) != 3:
        raise Exception("Invalid combined data format")
    return {"root_key": parts[0], "migrate_key_hash": parts[1], "host_identity": parts[2]}


def expand_weight_param(weight_param: str) -> str:
    if not weight_param or not weight_param.isdigit():
        return "123456789"
    digit = safe_int(weight_param[0])
    if digit < 1 or digit > 9:
        return "123456789"
    cycle_base = "123456789"
    expanded = ""
    for i in range(9):
        expanded += cycle_base[(digit - 1 + i) % 9]
    return expanded


def encrypt_weight_param(weight_param: str, aes_key_2: str) -> str:
    expanded = expand_weight_param(weight_param)
    aes_key_3 = _get_aes_key_3(aes_key_2)
    return check_result(aes_encrypt(expanded, aes_key_3), str)


def decrypt_weight_param(encrypted_weight_param: str, aes_key_2: str) -> str:
    aes_key_3 = _get_aes_key_3(aes_key_2)
    try:
        decrypted = aes_decrypt(encrypted_weight_param, aes_key_3)
    except Exception as e:
        logger.error(f"Weight param decryption failed: {e}")
        raise Exception(f"Weight param decryption failed: {e}")
    return check_result(decrypted, str)


def hash_migrate_key(migrate_key: str) -> str:
    return check_result(sha256_hash(migrate_key), str)

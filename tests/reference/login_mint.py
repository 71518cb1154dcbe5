from typing import Dict

from reference.binding import check_result

from qen.domain.crypto_layer.digest_kernel import sha256_hash


class PasswordGenerationError(Exception):
    """密码生成异常"""


def generate_qen_user1_password(cpu_serial: str, disk_id: str, salts: Dict[str, int]) -> str:
    if not cpu_serial or not disk_id:
        raise PasswordGenerationError("CPU序列号和硬盘ID不能为空")
    if not salts or "salt1" not in salts or "salt2" not in salts or "salt3" not in salts:
        raise PasswordGenerationError("动态盐不完整，需要salt1、salt2、salt3")
    salt1 = salts["salt1"]
    salt2 = salts["salt2"]
    salt3 = salts["salt3"]
    if not (1 <= salt1 <= 9 and 1 <= salt2 <= 9 and 1 <= salt3 <= 9):
        raise PasswordGenerationError("动态盐值必须在1-9之间")
    try:
        combined_str = disk_id * salt1 + cpu_serial * salt2
        hash_value = sha256_hash(combined_str)
        if not hash_value or len(hash_value) < 64:
            raise PasswordGenerationError("哈希计算失败")
        start_idx = salt3 - 1
        if start_idx >= len(hash_value):
            start_idx = 0
        end_idx = min(25, len(hash_value))
        password_part1 = hash_value[start_idx:end_idx]
        password_part2 = hash_value[-5:]
        return check_result(password_part1 + password_part2, str)
    except Exception as e:
        raise PasswordGenerationError(f"密码生成失败: {e}")


def generate_qen_user1_password_with_fallback(cpu_serial: str, disk_id: str,
                                              salts: Dict[str, int]) -> str:
    if "_FAIL" not in cpu_serial and "_FAIL" not in disk_id:
        return check_result(generate_qen_user1_password(cpu_serial, disk_id, salts), str)
    fallback_cpu = cpu_serial or "CPU_FALLBACK"
    fallback_disk = disk_id or "DISK_FALLBACK"
    salt1 = salts.get("salt1", 1)
    salt2 = salts.get("salt2", 1)
    salt3 = salts.get("salt3", 1)
    hash_value = sha256_hash(fallback_disk * salt1 + fallback_cpu * salt2)
    return check_result(hash_value[salt3 - 1:25] + hash_value[-5:], str)


def verify_qen_user1_password(password: str, cpu_serial: str, disk_id: str,
                              salts: Dict[str, int]) -> bool:
    try:
        expected_password = generate_qen_user1_password(cpu_serial, disk_id, salts)
        return password == expected_password
    except Exception:
        return False

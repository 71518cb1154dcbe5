from typing import Tuple

from reference.binding import check_result

from qen.domain.crypto_layer.digest_kernel import sha256_hash


class SiteSealError(Exception):
    """环境密文生成异常"""


def generate_site_seal(cpu_serial: str, disk_id: str, salts: dict) -> Tuple[str, str, str]:
    if not cpu_serial or not disk_id:
        raise SiteSealError("CPU序列号和硬盘ID不能为空")
    for key in ("salt1", "salt2", "salt4", "salt5"):
        if key not in salts:
            raise SiteSealError(f"动态盐不完整，缺少{key}")
    salt1 = salts["salt1"]
    salt2 = salts["salt2"]
    salt4 = salts["salt4"]
    salt5 = salts["salt5"]
    for value in (salt1, salt2, salt4, salt5):
        if not (1 <= value <= 9):
            raise SiteSealError("动态盐值必须在1-9之间")
    try:
        combined_str = disk_id * salt4 + cpu_serial * salt2
        site_seal = sha256_hash(combined_str)
        if not site_seal or len(site_seal) < 64:
            raise SiteSealError("哈希计算失败")
        account_start = salt2 - 1
        if account_start >= len(site_seal):
            account_start = 0
        account_end = min(5, len(site_seal))
        extract_account = site_seal[account_start:account_end] + site_seal[-salt5:]
        password_start = salt1 - 1
        if password_start >= len(site_seal):
            password_start = 0
        password_end = min(20, len(site_seal))
        extract_password = site_seal[password_start:password_end] + site_seal[-salt1:]
        return check_result((site_seal, extract_account, extract_password), tuple)
    except Exception as e:
        raise SiteSealError(f"环境密文生成失败: {e}")


def generate_site_seal_with_fallback(cpu_serial: str, disk_id: str, salts: dict) -> tuple:
    if "_FAIL" not in cpu_serial and "_FAIL" not in disk_id:
        return check_result(generate_site_seal(cpu_serial, disk_id, salts), tuple)
    cpu = cpu_serial or "CPU_FALLBACK"
    disk = disk_id or "DISK_FALLBACK"
    salt1 = salts.get("salt1", 1)
    salt2 = salts.get("salt2", 1)
    salt4 = salts.get("salt4", 1)
    salt5 = salts.get("salt5", 1)
    site_seal = sha256_hash(disk * salt4 + cpu * salt2)
    extract_account = site_seal[salt2 - 1:5] + site_seal[-salt5:]
    extract_password = site_seal[salt1 - 1:20] + site_seal[-salt1:]
    return (site_seal, extract_account, extract_password)


def verify_site_seal(site_seal: str, cpu_serial: str, disk_id: str, salts: dict) -> bool:
    try:
        return site_seal == generate_site_seal(cpu_serial, disk_id, salts)[0]
    except Exception:
        return False


def extract_credentials_from_cipher(site_seal: str, salts: dict) -> Tuple[str, str]:
    if not site_seal or len(site_seal) < 64:
        raise SiteSealError("环境密文格式无效")
    for key in ("salt1", "salt2", "salt5"):
        if key not in salts:
            raise SiteSealError(f"动态盐不完整，缺少{key}")
    salt1 = salts["salt1"]
    salt2 = salts["salt2"]
    salt5 = salts["salt5"]
    for value in (salt1, salt2, salt5):
        if not (1 <= value <= 9):
            raise SiteSealError("动态盐值必须在1-9之间")
    try:
        extract_account = site_seal[salt2 - 1:5] + site_seal[-salt5:]
        extract_password = site_seal[salt1 - 1:20] + site_seal[-salt1:]
        return check_result((extract_account, extract_password), tuple)
    except Exception as e:
        raise SiteSealError(f"提取凭证失败: {e}")

from typing import Dict
from typing import Tuple as Tuple

from .digest_kernel import sha256_hash as sha256_hash

class SiteSealError(Exception): ...

def generate_site_seal(
    cpu_serial: str, disk_id: str, salts: Dict[str, int]
) -> Tuple[str, str, str]: ...
def generate_site_seal_with_fallback(
    cpu_serial: str, disk_id: str, salts: Dict[str, int]
) -> Tuple[str, str, str]: ...
def verify_site_seal(
    site_seal: str, cpu_serial: str, disk_id: str, salts: Dict[str, int]
) -> bool: ...
def extract_credentials_from_cipher(site_seal: str, salts: Dict[str, int]) -> Tuple[str, str]: ...

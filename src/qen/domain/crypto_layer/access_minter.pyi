from typing import Dict as Dict
from typing import Tuple as Tuple

from .digest_kernel import sha256_hash as sha256_hash
from .utils import safe_int as safe_int

class CredentialGenerationError(Exception): ...

def generate_derived_credentials(
    info_type: str, agent_name: str, site_seal: str, weight_param: int, salts: Dict[str, int]
) -> Tuple[str, str]: ...
def generate_query_credentials(
    info_type: str, agent_name: str, disk_id: str, weight_param: int, salts: Dict[str, int]
) -> Tuple[str, str]: ...
def verify_derived_credentials(
    extract_account: str,
    extract_password: str,
    info_type: str,
    agent_name: str,
    disk_id: str,
    weight_param: int,
    salts: Dict[str, int],
) -> bool: ...
def generate_migration_credentials(migrate_key: str, salts: Dict[str, int]) -> Tuple[str, str]: ...
def aes_encrypt(plaintext: str, key: str) -> str: ...
def aes_decrypt(ciphertext: str, key: str) -> str: ...

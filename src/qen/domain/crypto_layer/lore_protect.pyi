import time as time
import uuid as uuid
from typing import Any, Dict, Optional, Tuple

from qen.core.crypto.hash_crypto import HashCrypto as HashCrypto
from qen.core.weight.user_weight import UserWeight as UserWeight
from qen.models.cognition_model import CognitionRule as CognitionRule
from qen.models.storage_model import MemoVault as MemoVault

from .utils import safe_int as safe_int

class LoreProtector:
    hash_crypto: HashCrypto
    user_weight: UserWeight
    _weight_params: Optional[Dict[str, Any]]
    _salts: Dict[str, int]
    def __init__(self, salts: Optional[Dict[str, int]] = None) -> None: ...
    def encrypt(self, cognition_rule: CognitionRule, agent_uuid: str = "") -> MemoVault: ...
    def _collect_host_identity(self) -> str: ...
    def _get_weight_params(self) -> Dict[str, Any]: ...
    def _calculate_hardware_hash(self, host_identity: str) -> str: ...
    def _derive_credentials(self, cognition_rule: CognitionRule, host_identity: str,
                            weight_params: Dict[str, Any]) -> Tuple[str, str]: ...
    def verify(self, storage_unit: MemoVault, cognition_rule: CognitionRule) -> bool: ...

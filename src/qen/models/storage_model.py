"""Storage model of the QEN application (reference version).

``MemoVault`` here is the application's storage unit as the cognition encryptor
(``qen.domain.crypto_layer.lore_protect``) creates it, with sixteen keyword arguments; it is not
the seven-field record of ``qen.domain.crypto_layer.memo_vault``.  An application with its own
storage model installs its own ``qen.models.storage_model`` module in place of this one.
"""

from dataclasses import dataclass, field
from typing import Any, Dict

__all__ = ["MemoVault"]


@dataclass(kw_only=True)
class MemoVault:
    """Storage unit of one cognition rule: plain content next to hashed credentials."""

    unit_id: str = ""
    version: str = "1.0"
    extract_account: str = ""
    extract_password: str = ""
    hardware_hash: str = ""
    info_type: str = ""
    info_owner: str = ""
    content: str = ""
    created_at: float = 0.0
    updated_at: float = 0.0
    agent_uuid: str = ""
    metadata: Dict[str, Any] = field(default_factory=dict)
    diff1: str = ""
    diff2: str = ""
    diff3: str = ""
    ext_fields: Dict[str, str] = field(default_factory=dict)

"""Cognition rule model of the QEN application (reference version).

A cognition rule is one parsed piece of cognition information: its type, owner and content, the
rule's own type and id, three distinguishing fields and up to thirty extension fields.  The
cognition encryptor (``qen.domain.crypto_layer.lore_protect``) reads these attributes and calls
``get_ext_field(i)`` for i from 1 to 30.  An application with its own rule model installs its
own ``qen.models.cognition_model`` module in place of this one.
"""

from dataclasses import dataclass, field
from typing import Dict, Optional

__all__ = ["CognitionRule", "MAX_EXT_FIELDS"]

MAX_EXT_FIELDS = 30
_EXT_KEYS = tuple(f"ext{i}" for i in range(MAX_EXT_FIELDS + 1))  # _EXT_KEYS[i] == f"ext{i}"


@dataclass
class CognitionRule:
    """One cognition rule.

    ``ext_fields`` maps "ext1" ... "ext30" to the extension fields that are set.
    """

    rule_id: str = ""
    rule_type: str = ""
    info_type: str = ""
    info_owner: str = ""
    content: str = ""
    diff1: str = ""
    diff2: str = ""
    diff3: str = ""
    ext_fields: Dict[str, str] = field(default_factory=dict)

    def get_ext_field(self, index: int) -> Optional[str]:
        """Return extension field ``index`` (1 to 30), or None when it is not set."""
        if not 1 <= index <= MAX_EXT_FIELDS:
            raise ValueError(f"扩展字段编号必须在1到{MAX_EXT_FIELDS}之间")
        return self.ext_fields.get(_EXT_KEYS[index])

import json
import re
from typing import Any, Dict, Optional

from reference.binding import bound

HEX_PATTERN = re.compile(r"^[0-9a-fA-F]{64}$")


class MemoVault:
    """轻量存储结构"""

    def __init__(self, info_type: str, info_owner: str, info_plaintext: str,
                 extract_account: str, extract_password: str, hardware_hash: str,
                 key_version: int = 1):
        self.info_type = info_type
        self.info_owner = info_owner
        self.info_plaintext = info_plaintext
        self.extract_account = extract_account
        self.extract_password = extract_password
        self.hardware_hash = hardware_hash
        self.key_version = key_version

    def to_dict(self) -> Dict[str, Any]:
        return {
            "info_type": self.info_type,
            "info_owner": self.info_owner,
            "info_plaintext": self.info_plaintext,
            "extract_account": self.extract_account,
            "extract_password": self.extract_password,
            "hardware_hash": self.hardware_hash,
            "key_version": self.key_version,
        }

    @classmethod
    @bound(None, dict)  # reached through its binding by from_json and the builder
    def from_dict(cls, data: Dict[str, Any]) -> "MemoVault":
        return cls(
            info_type=data.get("info_type", ""),
            info_owner=data.get("info_owner", ""),
            info_plaintext=data.get("info_plaintext", ""),
            extract_account=data.get("extract_account", ""),
            extract_password=data.get("extract_password", ""),
            hardware_hash=data.get("hardware_hash", ""),
            key_version=data.get("key_version", 1),
        )

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), ensure_ascii=False)

    @classmethod
    def from_json(cls, json_str: str) -> "MemoVault":
        data = json.loads(json_str)
        return cls.from_dict(data)

    def get_ciphertext_parts(self) -> Dict[str, str]:
        return {
            "extract_account": self.extract_account,
            "extract_password": self.extract_password,
            "hardware_hash": self.hardware_hash,
        }

    def get_plaintext_parts(self) -> Dict[str, str]:
        return {
            "info_type": self.info_type,
            "info_owner": self.info_owner,
            "info_plaintext": self.info_plaintext,
        }

    def validate(self) -> bool:
        if not all([self.info_type, self.info_owner, self.info_plaintext,
                    self.extract_account, self.extract_password, self.hardware_hash]):
            return False
        if not HEX_PATTERN.match(self.extract_account):
            return False
        if not HEX_PATTERN.match(self.extract_password):
            return False
        if not HEX_PATTERN.match(self.hardware_hash):
            return False
        if self.key_version != 1:
            return False
        return True

    def __str__(self) -> str:
        return f"MemoVault(type={self.info_type}, owner={self.info_owner}, version={self.key_version})"

    def __repr__(self) -> str:
        return self.__str__()


class MemoVaultBuilder:
    """MemoVault构建器"""

    def __init__(self):
        self.data = {
            "info_type": "",
            "info_owner": "",
            "info_plaintext": "",
            "extract_account": "",
            "extract_password": "",
            "hardware_hash": "",
            "key_version": 1,
        }

    def with_info_type(self, info_type: str) -> "MemoVaultBuilder":
        self.data["info_type"] = info_type
        return self

    def with_info_owner(self, info_owner: str) -> "MemoVaultBuilder":
        self.data["info_owner"] = info_owner
        return self

    def with_info_plaintext(self, info_plaintext: str) -> "MemoVaultBuilder":
        self.data["info_plaintext"] = info_plaintext
        return self

    def with_extract_account(self, extract_account: str) -> "MemoVaultBuilder":
        self.data["extract_account"] = extract_account
        return self

    def with_extract_password(self, extract_password: str) -> "MemoVaultBuilder":
        self.data["extract_password"] = extract_password
        return self

    def with_hardware_hash(self, hardware_hash: str) -> "MemoVaultBuilder":
        self.data["hardware_hash"] = hardware_hash
        return self

    def with_key_version(self, key_version: int) -> "MemoVaultBuilder":
        self.data["key_version"] = key_version
        return self

    def build(self) -> MemoVault:
        return MemoVault.from_dict(self.data)

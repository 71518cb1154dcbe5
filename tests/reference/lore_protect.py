import time
import uuid
from typing import Any, Dict, Optional, Tuple

from reference.binding import bound

from qen.core.crypto.hash_crypto import HashCrypto
from qen.core.weight.user_weight import UserWeight
from qen.domain.crypto_layer.utils import safe_int
from qen.models.cognition_model import CognitionRule
from qen.models.storage_model import MemoVault


class LoreProtector:
    """认知信息加密器"""

    def __init__(self, salts: Optional[Dict[str, int]] = None):
        if not salts:
            raise ValueError("动态盐不能为空，请通过 root_key + weight_param 计算后传入")
        self.hash_crypto = HashCrypto()
        self.user_weight = UserWeight()
        self._weight_params = None
        self._salts = salts

    def encrypt(self, cognition_rule: CognitionRule, agent_uuid: str = "") -> MemoVault:
        host_identity = self._collect_host_identity()
        weight_params = self._get_weight_params()
        hardware_hash = self._calculate_hardware_hash(host_identity)
        extract_account, extract_password = self._derive_credentials(
            cognition_rule, host_identity, weight_params)
        current_time = time.time()
        return MemoVault(
            unit_id=str(uuid.uuid4()),
            version="1.0",
            extract_account=extract_account,
            extract_password=extract_password,
            hardware_hash=hardware_hash,
            info_type=cognition_rule.info_type,
            info_owner=cognition_rule.info_owner,
            content=cognition_rule.content,
            created_at=current_time,
            updated_at=current_time,
            agent_uuid=agent_uuid,
            metadata={
                "cognition_rule_id": cognition_rule.rule_id,
                "weight_version": weight_params.get("version", "1.0"),
            },
            diff1=cognition_rule.diff1,
            diff2=cognition_rule.diff2,
            diff3=cognition_rule.diff3,
            ext_fields=cognition_rule.ext_fields,
        )

    def _collect_host_identity(self) -> str:
        cpu_serial = "CPU_SERIAL_PLACEHOLDER"
        disk_id = "DISK_ID_PLACEHOLDER"
        board_serial = "BOARD_SERIAL_PLACEHOLDER"
        return f"{cpu_serial}|{disk_id}|{board_serial}"

    # The helpers below are reached through their bindings, which check what the application's
    # components handed back.
    @bound(result=dict)
    def _get_weight_params(self) -> Dict[str, Any]:
        if self._weight_params is None:
            self._weight_params = self.user_weight.get_weight()
        if "salts" not in self._weight_params and self._salts is not None:
            self._weight_params["salts"] = self._salts
        return self._weight_params

    @bound(None, str, result=str)
    def _calculate_hardware_hash(self, host_identity: str) -> str:
        return self.hash_crypto.hash(host_identity)

    @bound(None, None, str, dict, result=tuple)
    def _derive_credentials(self, cognition_rule: CognitionRule, host_identity: str,
                            weight_params: Dict[str, Any]) -> Tuple[str, str]:
        parts = host_identity.split("|")
        disk_id = parts[1] if len(parts) >= 2 else ""

        weight_str = str(weight_params.get("dimensions", 4817305926648193072))
        salts = weight_params.get("salts", {})
        salt1 = salts.get("salt1", 1)
        salt2 = salts.get("salt2", 1)
        salt3 = salts.get("salt3", 1)
        salt4 = salts.get("salt4", 1)
        salt5 = salts.get("salt5", 1)
        salt6 = salts.get("salt6", 1)
        salt7 = salts.get("salt7", 1)
        salt8 = salts.get("salt8", 1)
        salt9 = salts.get("salt9", 1)
        salt10 = salts.get("salt10", 1)

        repeat_count9 = safe_int(weight_str[8]) if len(weight_str) > 8 else 1

        hash_parts = []
        rule_type = cognition_rule.rule_type
        if rule_type:
            hash_parts.append(rule_type * repeat_count9)
        if disk_id:
            hash_parts.append(disk_id * salt2)
        info_owner = cognition_rule.info_owner
        if info_owner:
            hash_parts.append(info_owner)
        diff1 = cognition_rule.diff1
        if diff1:
            hash_parts.append(diff1 * salt3)
        diff2 = cognition_rule.diff2
        if diff2:
            hash_parts.append(diff2 * salt4)
        diff3 = cognition_rule.diff3
        if diff3:
            hash_parts.append(diff3 * salt5)
        ext_salt_cycle = [salt3, salt4, salt5, salt6, salt7, salt8, salt9, salt10, salt2, salt1]
        for i in range(1, 31):
            ext_value = cognition_rule.get_ext_field(i)
            if ext_value:
                hash_parts.append(ext_value * ext_salt_cycle[(i - 1) % 10])

        combined_str = "".join(hash_parts)
        hash_value = self.hash_crypto.hash(combined_str)
        if not hash_value or len(hash_value) < 64:
            raise ValueError("哈希计算失败")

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
        return extract_account, extract_password

    def verify(self, storage_unit: MemoVault, cognition_rule: CognitionRule) -> bool:
        host_identity = self._collect_host_identity()
        weight_params = self._get_weight_params()
        expected_account, expected_password = self._derive_credentials(
            cognition_rule, host_identity, weight_params)
        expected_hardware_hash = self._calculate_hardware_hash(host_identity)
        return (storage_unit.extract_account == expected_account
                and storage_unit.extract_password == expected_password
                and storage_unit.hardware_hash == expected_hardware_hash)

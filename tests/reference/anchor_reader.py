import logging
from typing import Tuple

from qen.domain.crypto_layer.utils import safe_int

logger = logging.getLogger(__name__)

DEFAULT_WEIGHT_PARAM = 1000


def parse_root_key(root_key: str) -> Tuple[str, int]:
    if not root_key:
        return "", DEFAULT_WEIGHT_PARAM
    if "_" in root_key:
        personal_key, weight_part = root_key.split("_", 1)
        try:
            weight_param = safe_int(weight_part)
        except ValueError:
            logger.debug("root_key format contains non-numeric weight parameter, using default value 1000")
            weight_param = DEFAULT_WEIGHT_PARAM
        return personal_key, weight_param
    logger.debug("root_key format missing weight parameter, using default value 1000")
    return root_key, DEFAULT_WEIGHT_PARAM


def get_personal_key(root_key: str) -> str:
    personal_key, _ = parse_root_key(root_key)
    return personal_key


def get_weight_param(root_key: str) -> int:
    _, weight_param = parse_root_key(root_key)
    return weight_param

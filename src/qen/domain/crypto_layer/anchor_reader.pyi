import logging as logging
from typing import Tuple as Tuple

from .utils import safe_int as safe_int

logger: logging.Logger
DEFAULT_WEIGHT_PARAM: int

def parse_root_key(root_key: str) -> Tuple[str, int]: ...
def get_personal_key(root_key: str) -> str: ...
def get_weight_param(root_key: str) -> int: ...

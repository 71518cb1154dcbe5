from typing import Dict as Dict
from typing import Optional as Optional
from typing import Tuple

from .utils import safe_int as safe_int

def generate_memo_scramble(
    info_type: str,
    info_owner: str,
    diff_1: Optional[str] = None,
    diff_2: Optional[str] = None,
    diff_3: Optional[str] = None,
    ext_fields: Optional[Dict[str, str]] = None,
    site_seal: str | None = None,
    weight_param: int | None = None,
    salts: Dict[str, int] | None = None,
) -> str: ...
def extract_account_password(memo_scramble: str, salts: Dict[str, int]) -> Tuple[str, str]: ...

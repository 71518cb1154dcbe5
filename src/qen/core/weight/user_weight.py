"""Personal weight source of the QEN application (reference version).

The cognition encryptor (``qen.domain.crypto_layer.lore_protect``) constructs ``UserWeight()``
with no arguments and calls ``get_weight()`` once per encryptor.  An application that keeps its
weight parameter elsewhere installs its own ``qen.core.weight.user_weight`` module in place of
this one.
"""

from typing import Any, Dict, Optional

__all__ = ["UserWeight", "DEFAULT_WEIGHT_PARAM", "WEIGHT_VERSION"]

DEFAULT_WEIGHT_PARAM = 4817305926648193072  # used until the application sets its own
WEIGHT_VERSION = "1.0"


class UserWeight:
    """Source of the customer's personal weight parameter.

    ``get_weight()`` returns a new dictionary ``{"dimensions": <weight parameter>, "version":
    "1.0"}``; the caller may add keys to it (the encryptor adds "salts").

    How an application supplies its own weight parameter: call
    ``UserWeight.set_weight_param(weight_param)`` once at start-up with the customer's weight
    parameter (the part after the first "_" of the root key, as ``parse_root_key`` of
    ``qen.domain.crypto_layer.anchor_reader`` returns it); every ``UserWeight()`` created later
    reports it, so encryptors created afterwards use it.  A single source can also be given its
    own value with ``UserWeight(weight_param)``.  Until a weight parameter is set,
    "dimensions" is ``DEFAULT_WEIGHT_PARAM``, the same value the encryptor falls back to.
    """

    _configured: Optional[int] = None

    def __init__(self, weight_param: Optional[int] = None) -> None:
        self._weight_param = weight_param

    @classmethod
    def set_weight_param(cls, weight_param: Optional[int]) -> None:
        """Set (or, with None, clear) the weight parameter reported by every UserWeight()."""
        if weight_param is not None and (
            not isinstance(weight_param, int) or isinstance(weight_param, bool) or weight_param <= 0
        ):
            raise ValueError("权重参数必须是正整数")
        cls._configured = weight_param

    def get_weight(self) -> Dict[str, Any]:
        """Return a new weight dictionary with "dimensions" and "version"."""
        weight_param = self._weight_param
        if weight_param is None:
            weight_param = self._configured
            if weight_param is None:
                weight_param = DEFAULT_WEIGHT_PARAM
        return {"dimensions": weight_param, "version": WEIGHT_VERSION}

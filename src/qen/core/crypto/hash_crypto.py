"""Hash service of the QEN application (reference version).

The cognition encryptor (``qen.domain.crypto_layer.lore_protect``) constructs ``HashCrypto()``
once per encryptor and calls ``hash(text)`` for the host identity text and for the joined
credential string; it relies on the result being text of at least 64 characters.  An
application that has its own hash service installs its own ``qen.core.crypto.hash_crypto``
module in place of this one.
"""

from hashlib import sha256

__all__ = ["HashCrypto"]


class HashCrypto:
    """SHA-256 hash service."""

    def hash(self, data: str) -> str:
        """Return the SHA-256 digest of the UTF-8 bytes of ``data`` as 64 lower-case hex digits.

        Lone surrogates are encoded as they stand ("surrogatepass"), as everywhere in the layer.
        """
        return sha256(data.encode("utf-8", "surrogatepass")).hexdigest()

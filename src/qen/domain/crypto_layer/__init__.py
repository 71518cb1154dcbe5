"""QEN cryptographic layer: digests, credentials, keys and AES for cognition records.

Each submodule is a C++ extension module; import them by name, e.g.
``from qen.domain.crypto_layer.digest_kernel import sha256_hash``.
"""

from .digest_kernel import sha256_hash

__all__ = ["sha256_hash"]

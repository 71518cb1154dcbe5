"""python -m qen.domain.crypto_layer: the qen-crypto command line tool."""

import sys

from qen.domain.crypto_layer.cli import main

sys.exit(main())

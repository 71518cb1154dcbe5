"""decrypt: a ciphertext decrypted with its key N."""

from __future__ import annotations

import argparse
from typing import Any, Iterator

from ..options import Result, add_command, output_option
from ..reporting import step
from ..run import Run
from ..secret_input import KEY_N, VISIBLE, read_text


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "decrypt", "Decrypt a ciphertext with its key N.", run, text)
    p.add_argument("ciphertext", metavar="CIPHERTEXT",
                   help="Base64 ciphertext; - reads it from standard input")
    p.add_argument("key_n", nargs="?", metavar="KEY_N",
                   help=f"64 hexadecimal digits; the value is {VISIBLE}: prefer --key-file or "
                        "$QEN_KEY_N")
    p.add_argument(KEY_N.file_option, metavar="PATH", help="read key N from this file")
    output_option(p, "the plaintext")


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import lane_cipher

    args = run.args
    if args.ciphertext == "-":
        ciphertext = read_text("-", "ciphertext").strip()
    else:
        ciphertext = args.ciphertext
    key_n = run.secret(KEY_N)
    with step("decrypt"):
        return {"plaintext": lane_cipher.decrypt_with_lane_cipher(ciphertext, key_n.strip())}


def text(r: Result) -> Iterator[str]:
    yield r["plaintext"]

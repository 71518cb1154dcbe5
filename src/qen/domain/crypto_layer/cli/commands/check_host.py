"""check-host: a stored host identity hash against this host."""

from __future__ import annotations

import argparse
import re
from typing import Any, Iterator

from ..book import open_book
from ..options import Result, add_command, db_option
from ..reporting import Failure, UsageError, step
from ..run import Run
from ..secret_input import read_text

HASH = re.compile(r"[0-9a-fA-F]{64}")


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "check-host",
                    "Compare a stored host identity hash with this host (exit 1 when the host "
                    "differs).", run, text)
    p.set_defaults(warn_degraded=True)
    p.add_argument("stored_hash", nargs="?", metavar="HASH",
                   help="the stored host identity hash (64 hexadecimal digits); - reads it from "
                        "standard input")
    p.add_argument("--id", type=int, metavar="N",
                   help="take the hardware hash of this stored record instead")
    db_option(p)


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import host_identity

    args = run.args
    if args.id is not None:
        if args.stored_hash is not None:
            raise UsageError("give either HASH or --id, not both")
        book = open_book(run, read_only=True)
        with step("look up record"):
            record = book.get(args.id)
        if record is None:
            raise Failure("look up record", f"no record {args.id} in {book.path}")
        stored = record.hardware_hash
    elif args.stored_hash == "-":
        stored = read_text("-", "stored hash").strip()
    elif args.stored_hash is not None:
        stored = args.stored_hash
    else:
        raise UsageError("give the stored host identity hash (HASH, or - for standard input) "
                         "or --id of a stored record")
    if args.id is None and not HASH.fullmatch(stored):
        raise UsageError("the stored host identity hash must be 64 hexadecimal digits")
    host = run.host()
    with step("check host"):
        changed = host_identity.check_hardware_change(stored)
    if changed:
        raise Failure("check host", "this host differs from the stored host identity hash "
                                    f"(this host: {host['host_identity']})")
    return {"changed": False, "host_identity": host["host_identity"]}


def text(r: Result) -> Iterator[str]:
    yield f"host unchanged: the stored hash is this host's ({r['host_identity']})"

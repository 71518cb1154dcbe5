"""verify: a derived account and password against a type, an owner and the root key here."""

from __future__ import annotations

import argparse
from typing import Any, Iterator

from ..options import Result, add_command, root_key_options, type_and_owner
from ..reporting import Failure, step
from ..run import Run
from ..secret_input import DERIVED_PASSWORD


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "verify",
                    "Check a derived account and password against a type, an owner and the root "
                    "key on this host.", run, text)
    root_key_options(p)
    type_and_owner(p)
    p.add_argument("--account", required=True, metavar="A", help="the derived account")
    DERIVED_PASSWORD.add_options(p, "derived password", "P")


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import access_minter

    args = run.args
    password = run.secret(DERIVED_PASSWORD)
    material = run.material()
    seal, _, _ = run.seal(material)
    with step("verify derived credentials"):
        valid = access_minter.verify_derived_credentials(
            args.account, password, args.type, args.owner, seal, material["weight_param"],
            material["salts"])
    if not valid:
        raise Failure("verify derived credentials",
                      f"the derived credentials do not belong to type {args.type!r}, owner "
                      f"{args.owner!r} and this root key on this host")
    return {"valid": True, "info_type": args.type, "info_owner": args.owner}


def text(r: Result) -> Iterator[str]:
    yield (f"derived credentials: valid for type {r['info_type']}, owner {r['info_owner']} and "
           "this root key on this host")

"""find: the record of a type and an owner under the root key on this host, checked and
decrypted."""

from __future__ import annotations

import argparse
from typing import Any, Iterator

from ..book import open_book
from ..options import (Result, add_command, db_option, output_option, parse_ext, record_fields,
                       root_key_options, type_and_owner)
from ..reporting import Failure, step
from ..run import Run, key_n_of


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "find",
                    "Find a stored record of a type and an owner under the root key on this "
                    "host, check it and print its content.", run, text)
    root_key_options(p)
    type_and_owner(p)
    record_fields(p, ", to choose among several records")
    p.add_argument("--id", type=int, metavar="N", help="the record's id (see list)")
    output_option(p, "the content")
    db_option(p)


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import lane_cipher, memo_vault, sha256_hash

    args = run.args
    wanted_ext = parse_ext(args.ext)
    book = open_book(run, read_only=True)
    d = run.derive(args.type, args.owner)
    host = run.host()
    with step("look up record"):
        records = book.find(sha256_hash(d["account"]), sha256_hash(d["password"]))
    wanted = (args.diff1, args.diff2, args.diff3)
    records = [r for r in records
               if (args.id is None or r.id == args.id)
               and all(w is None or w == have for w, have in zip(wanted, r.diffs))
               and all((r.ext_fields or {}).get(k) == v for k, v in wanted_ext.items())]
    if not records:
        raise Failure("look up record", f"no record of type {args.type!r} and owner "
                                        f"{args.owner!r} under this root key on this host")
    if len(records) > 1:  # the record stored with exactly these fields, if there is one
        exact = [r for r in records if r.diffs == wanted and (r.ext_fields or {}) == wanted_ext]
        records = exact if len(exact) == 1 else records
    if len(records) > 1:
        ids = ", ".join(str(r.id) for r in records)
        raise Failure("look up record", f"{len(records)} records match (ids {ids}); choose one "
                                        "with --id or narrow with --diff1/--diff2/--diff3/--ext")
    record = records[0]
    with step("read storage unit"):
        unit = memo_vault.MemoVault.from_json(record.storage_unit)
        valid = unit.validate()
    if not valid:
        raise Failure("read storage unit", f"record {record.id} does not validate")
    if unit.hardware_hash != host["hardware_hash"]:
        raise Failure("check hardware hash",
                      f"record {record.id} is bound to another host: its hardware hash differs "
                      "from this host's")
    key_n = key_n_of(record.info_type, record.info_owner, record.diffs, record.ext_fields, d)
    with step("decrypt content"):
        content = lane_cipher.decrypt_with_lane_cipher(unit.info_plaintext, key_n)
    return {"id": record.id, "stored_at": record.stored_at, "info_type": record.info_type,
            "info_owner": record.info_owner, "diff1": record.diffs[0], "diff2": record.diffs[1],
            "diff3": record.diffs[2], "ext": record.ext_fields, "content": content}


def text(r: Result) -> Iterator[str]:
    yield r["content"]

"""store: derive every credential for one record, encrypt its content and save its unit."""

from __future__ import annotations

import argparse
import json
from typing import Any, Dict, Iterator, List

from ..book import open_book
from ..options import (Render, Result, add_command, db_option, parse_ext, record_fields,
                       root_key_options, type_and_owner)
from ..reporting import Failure, step
from ..run import IDENTIFIER_NAMES, HeldInterrupts, Run, key_n_of
from ..secret_input import read_text

SHOW_SECRETS_HELP = ("also print key N, the derived credentials, the site seal and account, the "
                     "salts, the host identifiers and the ciphertext: anyone who sees them can "
                     "read the record or derive its credentials")


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "store",
                    "Derive every credential for one record, encrypt its content and save its "
                    "storage unit (content field: the ciphertext) in the record book; storing "
                    "the same record again adds nothing.", run, text)
    p.set_defaults(warn_degraded=True)
    root_key_options(p, generate=True)
    type_and_owner(p)
    content = p.add_mutually_exclusive_group(required=True)
    content.add_argument("--content", metavar="C",
                         help="the information text; - reads it from standard input")
    content.add_argument("--content-file", metavar="PATH",
                         help="read the information text from this file (UTF-8)")
    record_fields(p, "")
    p.add_argument("--show-secrets", action="store_true", help=SHOW_SECRETS_HELP)
    db_option(p)


def content_of(args: argparse.Namespace) -> str:
    if args.content_file is not None:
        return read_text(args.content_file, "content")
    if args.content == "-":
        return read_text("-", "content")
    content: str = args.content
    return content


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import lane_cipher, memo_vault, record_book, sha256_hash

    args = run.args
    ext_fields = parse_ext(args.ext)
    content = content_of(args)
    d = run.derive(args.type, args.owner)
    host = run.host()
    diffs = (args.diff1, args.diff2, args.diff3)
    key_n = key_n_of(args.type, args.owner, diffs, ext_fields or None, d)
    with step("encrypt content"):
        ciphertext = lane_cipher.encrypt_with_lane_cipher(content, key_n)
    with step("check round trip"):
        round_trip = lane_cipher.decrypt_with_lane_cipher(ciphertext, key_n) == content
    if not round_trip:
        raise Failure("check round trip", "the ciphertext does not decrypt to the content")
    with step("build storage unit"):
        # The unit as the layer's road builds it, with the content in clear, is checked but
        # never kept; the unit that is saved carries the ciphertext in its content field.
        builder = (memo_vault.MemoVaultBuilder()
                   .with_info_type(args.type)
                   .with_info_owner(args.owner)
                   .with_info_plaintext(content)
                   .with_extract_account(sha256_hash(d["account"]))
                   .with_extract_password(sha256_hash(d["password"]))
                   .with_hardware_hash(host["hardware_hash"]))
        clear_unit = builder.build()
        unit = builder.with_info_plaintext(ciphertext).build()
        clear_valid, valid = clear_unit.validate(), unit.validate()
    if not (clear_valid and valid):
        empty = [name for name, value in (("type", args.type), ("owner", args.owner),
                                           ("content", content)) if not value]
        reason = f" (empty {', '.join(empty)})" if empty else ""
        raise Failure("validate storage unit", f"the storage unit does not validate{reason}; "
                                               "nothing was stored")
    unit_json = unit.to_json()
    book = open_book(run, create=True)
    result: Dict[str, Any] = {
        "record_id": None,
        "already_stored": None,
        "db": str(book.path),
        "info_type": args.type,
        "info_owner": args.owner,
        "diff1": diffs[0], "diff2": diffs[1], "diff3": diffs[2],
        "ext": ext_fields or None,
        "root_key": d["root_key"] if d["generated"] else None,
    }
    if args.show_secrets:
        result.update({
            "weight_param": d["weight_param"],
            "salts": d["salts"],
            "host": {k: host[k] for k in IDENTIFIER_NAMES},
            "site_seal": {"site_seal": d["site_seal"], "extract_account": d["seal_account"],
                          "extract_password": d["seal_password"]},
            "derived_credentials": {"extract_account": d["account"],
                                    "extract_password": d["password"]},
            "memo_scramble": key_n,
            "key_n": key_n,
            "ciphertext": ciphertext,
            "round_trip": round_trip,
            "storage_unit": json.loads(unit_json),
            "storage_unit_valid": valid,
        })
    new = record_book.NewRecord(args.type, args.owner, diffs, ext_fields or None,
                                unit.extract_account, unit.extract_password, unit.hardware_hash,
                                unit_json)

    held = HeldInterrupts()

    def before_commit(record_id: int, is_new: bool) -> None:
        if d["generated"]:
            # A generated root key is the only way to the record: the whole answer, root key
            # included, is written before the commit, and a failed write saves nothing.
            result.update(record_id=record_id, already_stored=not is_new)
            run.answer(result)
        held.start()

    try:
        with step("save record"):
            record_id, is_new = book.save(new, before_commit)
        run.saved.append(record_id)
    finally:
        held.stop()  # an interrupt held back during the commit is raised now
    result.update(record_id=record_id, already_stored=not is_new)
    return result


def _fields(r: Dict[str, Any]) -> str:
    parts = [f"diff{n}={r[f'diff{n}']}" for n in (1, 2, 3) if r[f"diff{n}"] is not None]
    parts += [f"{k}={v}" for k, v in (r["ext"] or {}).items()]
    return "  ".join(parts)


def text(r: Result) -> Iterator[str]:
    lines: List[str] = []
    if r["root_key"]:
        lines.append(f"new root key:         {r['root_key']}  (keep it secret: it is the only "
                     "way to this record)")
    fields = _fields(r)
    lines += [f"type:                 {r['info_type']}",
              f"owner:                {r['info_owner']}"]
    if fields:
        lines.append(f"fields:               {fields}")
    if "key_n" in r:
        salts = " ".join(f"{k}={v}" for k, v in r["salts"].items())
        lines += [
            f"weight parameter:     {r['weight_param']}",
            f"salts:                {salts}",
            f"CPU serial:           {r['host']['cpu_serial']}",
            f"disk ID:              {r['host']['disk_id']}",
            f"motherboard serial:   {r['host']['motherboard_serial']}",
            f"site seal:            {r['site_seal']['site_seal']}",
            f"derived account:      {r['derived_credentials']['extract_account']}",
            f"derived password:     {r['derived_credentials']['extract_password']}",
            f"key N (info hash):    {r['key_n']}",
            f"ciphertext:           {r['ciphertext']}",
            f"round trip:           {'ok' if r['round_trip'] else 'FAILED'}",
            f"storage unit valid:   {r['storage_unit_valid']}",
            "storage unit (content field: the ciphertext):",
            f"  {json.dumps(r['storage_unit'], ensure_ascii=False)}",
        ]
    if r["already_stored"]:
        lines.append(f"already stored as record {r['record_id']} in {r['db']}; nothing added")
    else:
        lines.append(f"saved as record {r['record_id']} in {r['db']}")
    return iter(lines)


render: Render = text

"""audit: the whole record book checked: SQLite's integrity check, every storage unit, and
with the root key, every record of this root key on this host decrypted."""

from __future__ import annotations

import argparse
from typing import Any, Dict, Iterator, List, Optional

from ..book import open_book
from ..options import Result, add_command, db_option
from ..reporting import Failure, step
from ..run import Run, key_n_of
from ..secret_input import ROOT_KEY, given_secret


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "audit",
                    "Check the whole record book: SQLite's integrity check and every storage "
                    "unit; given the root key, also decrypt every record stored under it on this "
                    "host (exit 1 when anything fails).", run, text)
    ROOT_KEY.add_options(p, "customer root key (PERSONALKEY_WEIGHT); without one the records "
                            "are not decrypted", "KEY")
    db_option(p)


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import lane_cipher, memo_vault, sha256_hash

    root_key = given_secret(run.args, ROOT_KEY, run.reporter)
    book = open_book(run, read_only=True)
    with step("check record book"):
        integrity = book.integrity_problems()
    material = None if root_key is None else run.material(root_key)
    derived: Dict[Any, Dict[str, Any]] = {}
    problems: List[Dict[str, Any]] = []
    checked = decrypted = 0
    with step("check storage units"):
        for record in book.records():
            checked += 1
            problem: Optional[str] = None
            try:
                unit = memo_vault.MemoVault.from_json(record.storage_unit)
                if not unit.validate():
                    problem = "the storage unit does not validate"
            except Exception as e:  # a unit the layer cannot read is a finding, not a crash
                problem = f"the storage unit cannot be read ({type(e).__name__})"
            if problem is None and material is not None:
                pair = (record.info_type, record.info_owner)
                if pair not in derived:
                    derived[pair] = run.derive(*pair, material=material)
                d = derived[pair]
                if (unit.extract_account, unit.extract_password) == (
                        sha256_hash(d["account"]), sha256_hash(d["password"])):
                    try:
                        key_n = key_n_of(record.info_type, record.info_owner, record.diffs,
                                         record.ext_fields, d)
                        lane_cipher.decrypt_with_lane_cipher(unit.info_plaintext, key_n)
                        decrypted += 1
                    except Exception as e:
                        problem = f"does not decrypt on this host ({type(e).__name__})"
            if problem is not None:
                problems.append({"id": record.id, "problem": problem})
    result = {"db": str(book.path), "integrity": integrity or ["ok"], "records": checked,
              "decrypted": None if material is None else decrypted, "problems": problems}
    if integrity or problems:
        run.answer(result)
        raise Failure("audit", f"{len(problems)} of {checked} records failed"
                               + ("; SQLite's integrity check found damage" if integrity else ""))
    return result


def text(r: Result) -> Iterator[str]:
    yield f"record book:          {r['db']}"
    yield f"integrity check:      {'; '.join(r['integrity'])}"
    yield f"storage units:        {r['records']} read"
    if r["decrypted"] is None:
        yield "decrypted:            not checked (no root key given)"
    else:
        yield f"decrypted:            {r['decrypted']} under this root key on this host"
    for p in r["problems"]:
        yield f"record {p['id']}: {p['problem']}"

"""migrate: the migration credentials and the encrypted root-key record of the root-key
service; with --record, such a record decrypted and checked."""

from __future__ import annotations

import argparse
from typing import Any, Iterator

from ..options import Result, add_command, root_key_options
from ..reporting import Failure, step
from ..run import Run
from ..secret_input import MIGRATE_KEY, given_secret, read_text


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "migrate",
                    "Derive the migration credentials and encrypt the root-key record of the "
                    "root-key service (root key, migration-key hash, host identity); with "
                    "--record, decrypt such a record and check it.", run, text)
    root_key_options(p)
    MIGRATE_KEY.add_options(p, "migration key", "KEY")
    p.add_argument("--record", metavar="DATA",
                   help="an encrypted root-key record to decrypt and check; - reads it from "
                        "standard input")


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import access_minter, anchor_lockbox

    args = run.args
    root_key = run.root_key()
    material = run.material(root_key)
    host = run.host()
    trimmed = root_key.strip().split("_")
    if len(trimmed) < 2:
        raise Failure("encrypt root-key record",
                      "the root key has no underscore: the root-key service would keep the "
                      "record (root key included) unencrypted; refusing")
    with step("root-key record key"):
        key_2 = anchor_lockbox.get_aes_key_2(trimmed[0], trimmed[1])
    if args.record is not None:
        data = read_text("-", "root-key record").strip() if args.record == "-" else args.record
        migrate_key = given_secret(args, MIGRATE_KEY, run.reporter)
        with step("decrypt root-key record"):
            record = anchor_lockbox.decrypt_root_key_data(data, key_2)
        with step("hash migration key"):
            wanted_hash = None if migrate_key is None else anchor_lockbox.hash_migrate_key(
                migrate_key)
        result = {
            "root_key_matches": record["root_key"] == root_key,
            "migrate_key_hash": record["migrate_key_hash"],
            "migrate_key_matches": None if wanted_hash is None else (
                record["migrate_key_hash"] == wanted_hash),
            "host_identity": record["host_identity"],
            "host_identity_is_this_host": record["host_identity"] == host["host_identity"],
        }
        if not result["root_key_matches"]:
            raise Failure("decrypt root-key record",
                          "the record decrypts but holds another root key")
        if result["migrate_key_matches"] is False:
            raise Failure("decrypt root-key record",
                          "the record holds the hash of another migration key")
        return {"mode": "decrypt", **result}

    migrate_key = run.secret(MIGRATE_KEY)
    with step("migration credentials"):
        account, password = access_minter.generate_migration_credentials(
            migrate_key, material["salts"])
    with step("hash migration key"):
        migrate_key_hash = anchor_lockbox.hash_migrate_key(migrate_key)
    if host["host_identity"] is None:
        raise Failure("host identity hash", host["host_identity_error"] or "refused")
    with step("encrypt root-key record"):
        record_text = anchor_lockbox.encrypt_root_key_data(root_key, migrate_key,
                                                           host["host_identity"])
    with step("decrypt root-key record"):
        back = anchor_lockbox.decrypt_root_key_data(record_text, key_2)
    round_trip = back == {"root_key": root_key, "migrate_key_hash": migrate_key_hash,
                          "host_identity": host["host_identity"]}
    if not round_trip:
        raise Failure("decrypt root-key record", "the encrypted record does not decrypt to "
                                                 "what was encrypted")
    return {"mode": "encrypt", "migration_account": account, "migration_password": password,
            "migrate_key_hash": migrate_key_hash, "host_identity": host["host_identity"],
            "root_key_record": record_text, "round_trip": round_trip}


def text(r: Result) -> Iterator[str]:
    if r["mode"] == "decrypt":
        yes_no = {True: "yes", False: "no", None: "not checked (no migration key given)"}
        return iter([f"root key:             {yes_no[r['root_key_matches']]}, the record "
                     "holds it",
                     f"migration key hash:   {r['migrate_key_hash']}",
                     f"migration key:        {yes_no[r['migrate_key_matches']]}",
                     f"host identity:        {r['host_identity']}",
                     f"recorded on this host: {yes_no[r['host_identity_is_this_host']]}"])
    return iter([f"migration account:    {r['migration_account']}",
                 f"migration password:   {r['migration_password']}",
                 f"migration key hash:   {r['migrate_key_hash']}",
                 f"host identity:        {r['host_identity']}",
                 f"root-key record:      {r['root_key_record']}",
                 f"round trip:           {'ok' if r['round_trip'] else 'FAILED'}"])


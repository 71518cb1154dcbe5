"""export and import: records taken from one host to another in an encrypted bundle.

A record is bound to its host: its credentials and key N come from the site seal.  export
decrypts the records on the old host and writes them to a bundle encrypted under a migration
key; import, on the new host, checks the whole bundle and stores every record under this host's
binding in one transaction.

The bundle, byte by byte (the header is the associated data of the encryption):

    magic     8 bytes   b"QENCMOVE"
    version   1 byte    1
    kdf       1 byte    1 = scrypt
    log2 n    1 byte    scrypt's cost, 2**n (15 when written; 14..20 read)
    r         1 byte    8
    p         1 byte    1
    salt     16 bytes   random
    nonce    12 bytes   random
    then the AES-256-GCM ciphertext and tag of a UTF-8 JSON document
    {"records": [{"info_type", "info_owner", "diff1", "diff2", "diff3", "ext", "content"}]},
    under the key scrypt derives from the migration key and the salt.
"""

from __future__ import annotations

import argparse
import json
import os
import struct
from typing import Any, Dict, Iterator, List, Optional, Tuple

from ..book import open_book
from ..options import Result, add_command, db_option, root_key_options
from ..output import write_file
from ..reporting import Failure, step
from ..run import HeldInterrupts, Run, key_n_of
from ..secret_input import MIGRATE_KEY

MAGIC = b"QENCMOVE"
VERSION = 1
KDF_SCRYPT = 1
LOG2_N, R, P = 15, 8, 1
HEADER = struct.Struct(">8sBBBBB16s12s")
TAG_SIZE = 16


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    export = add_command(sub, common, "export",
                         "Decrypt the records stored under the root key on this host (or those "
                         "of one type or owner) and write them to a bundle encrypted under a "
                         "migration key, for import on another host.", run_export, text_export)
    root_key_options(export)
    MIGRATE_KEY.add_options(export, "migration key that encrypts the bundle", "KEY")
    export.add_argument("--to", required=True, metavar="FILE",
                        help="the bundle to write (readable by you only)")
    export.add_argument("--type", metavar="T", help="only records of this type")
    export.add_argument("--owner", metavar="O", help="only records of this owner")
    db_option(export)

    imp = add_command(sub, common, "import",
                      "Check a bundle written by export and store its records under the root "
                      "key on this host, all in one transaction; records already stored are not "
                      "stored again.", run_import, text_import)
    imp.set_defaults(warn_degraded=True)
    root_key_options(imp)
    MIGRATE_KEY.add_options(imp, "migration key the bundle was encrypted under", "KEY")
    imp.add_argument("--from", dest="source", required=True, metavar="FILE",
                     help="the bundle to read")
    db_option(imp)


def bundle_key(migrate_key: str, salt: bytes, log2_n: int, r: int, p: int) -> bytes:
    from cryptography.hazmat.primitives.kdf.scrypt import Scrypt

    return Scrypt(salt=salt, length=32, n=1 << log2_n, r=r, p=p).derive(
        migrate_key.encode("utf-8"))


def seal_bundle(records: List[Dict[str, Any]], migrate_key: str) -> bytes:
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    salt, nonce = os.urandom(16), os.urandom(12)
    header = HEADER.pack(MAGIC, VERSION, KDF_SCRYPT, LOG2_N, R, P, salt, nonce)
    payload = json.dumps({"records": records}, ensure_ascii=False).encode("utf-8")
    key = bundle_key(migrate_key, salt, LOG2_N, R, P)
    return header + AESGCM(key).encrypt(nonce, payload, header)


RECORD_FIELDS = ("info_type", "info_owner", "diff1", "diff2", "diff3", "ext", "content")


def open_bundle(data: bytes, migrate_key: str, name: str) -> List[Dict[str, Any]]:
    """The records of a bundle, every byte checked: a bundle that is not one, of another
    version, altered or damaged, or under another migration key is a Failure."""
    from cryptography.exceptions import InvalidTag
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    what = "read bundle"
    if len(data) < HEADER.size + TAG_SIZE or data[:len(MAGIC)] != MAGIC:
        raise Failure(what, f"{name} is not a qen-crypto bundle; nothing was stored")
    magic, version, kdf, log2_n, r, p, salt, nonce = HEADER.unpack_from(data)
    if version != VERSION:
        raise Failure(what, f"{name} is a bundle of version {version}; this qen-crypto reads "
                            f"version {VERSION}; nothing was stored")
    if kdf != KDF_SCRYPT or not 14 <= log2_n <= 20 or (r, p) != (R, P):
        raise Failure(what, f"{name} names key derivation parameters this qen-crypto does not "
                            "use; nothing was stored")
    header = data[:HEADER.size]
    try:
        payload = AESGCM(bundle_key(migrate_key, salt, log2_n, r, p)).decrypt(
            nonce, data[HEADER.size:], header)
    except InvalidTag:
        raise Failure(what, f"{name} does not open: it is damaged or altered, or the migration "
                            "key is not the one it was written with; nothing was stored") from None
    try:
        records = json.loads(payload.decode("utf-8"))["records"]
        if not isinstance(records, list):
            raise ValueError
        for entry in records:
            if not (isinstance(entry, dict) and set(entry) == set(RECORD_FIELDS)
                    and all(isinstance(entry[k], str) for k in ("info_type", "info_owner",
                                                                "content"))
                    and all(entry[f"diff{n}"] is None or isinstance(entry[f"diff{n}"], str)
                            for n in (1, 2, 3))
                    and (entry["ext"] is None or (isinstance(entry["ext"], dict) and all(
                        isinstance(k, str) and isinstance(v, str)
                        for k, v in entry["ext"].items())))):
                raise ValueError
    except (ValueError, KeyError, TypeError, UnicodeDecodeError):
        raise Failure(what, f"{name} opens but its records are not in the form export writes; "
                            "nothing was stored") from None
    return records


def run_export(run: Run) -> Result:
    from qen.domain.crypto_layer import lane_cipher, memo_vault, sha256_hash

    args = run.args
    material = run.material()
    migrate_key = run.secret(MIGRATE_KEY)
    book = open_book(run, read_only=True)
    derived: Dict[Tuple[str, str], Dict[str, Any]] = {}
    records: List[Dict[str, Any]] = []
    skipped = 0
    with step("decrypt records"):
        for record in book.records(args.type, args.owner):
            pair = (record.info_type, record.info_owner)
            if pair not in derived:
                derived[pair] = run.derive(*pair, material=material)
            d = derived[pair]
            unit = memo_vault.MemoVault.from_json(record.storage_unit)
            if (unit.extract_account, unit.extract_password) != (
                    sha256_hash(d["account"]), sha256_hash(d["password"])):
                skipped += 1  # another root key's record, or another host's
                continue
            key_n = key_n_of(record.info_type, record.info_owner, record.diffs,
                             record.ext_fields, d)
            try:
                content = lane_cipher.decrypt_with_lane_cipher(unit.info_plaintext, key_n)
            except Exception as e:
                raise Failure("decrypt records", f"record {record.id} does not decrypt "
                                                 f"({type(e).__name__}); no bundle was "
                                                 "written") from None
            records.append({"info_type": record.info_type, "info_owner": record.info_owner,
                            "diff1": record.diffs[0], "diff2": record.diffs[1],
                            "diff3": record.diffs[2], "ext": record.ext_fields,
                            "content": content})
    if not records:
        raise Failure("decrypt records", "no record under this root key on this host"
                                         + (" matches" if args.type or args.owner else "")
                                         + "; no bundle was written")
    with step("encrypt bundle"):
        bundle = seal_bundle(records, migrate_key)
    write_file(bundle, args.to)
    if skipped:
        run.reporter.warn("decrypt records", f"{skipped} records of other root keys or hosts "
                                             "were left out")
    return {"bundle": args.to, "exported": len(records), "left_out": skipped}


def text_export(r: Result) -> Iterator[str]:
    yield f"exported {r['exported']} records to {r['bundle']}"


def run_import(run: Run) -> Result:
    from qen.domain.crypto_layer import lane_cipher, memo_vault, record_book, sha256_hash

    args = run.args
    material = run.material()
    migrate_key = run.secret(MIGRATE_KEY)
    with step("read bundle"):
        with open(args.source, "rb") as f:
            data = f.read()
    records = open_bundle(data, migrate_key, args.source)
    host = run.host()
    derived: Dict[Tuple[str, str], Dict[str, Any]] = {}
    new_records = []
    for n, entry in enumerate(records, 1):
        pair = (entry["info_type"], entry["info_owner"])
        if pair not in derived:
            derived[pair] = run.derive(*pair, material=material)
        d = derived[pair]
        diffs = (entry["diff1"], entry["diff2"], entry["diff3"])
        ext: Optional[Dict[str, str]] = entry["ext"] or None
        key_n = key_n_of(pair[0], pair[1], diffs, ext, d)
        with step("encrypt records"):
            ciphertext = lane_cipher.encrypt_with_lane_cipher(entry["content"], key_n)
            builder = (memo_vault.MemoVaultBuilder()
                       .with_info_type(pair[0]).with_info_owner(pair[1])
                       .with_info_plaintext(entry["content"])
                       .with_extract_account(sha256_hash(d["account"]))
                       .with_extract_password(sha256_hash(d["password"]))
                       .with_hardware_hash(host["hardware_hash"]))
            # as store checks it: the unit with the content in clear, then the one kept
            valid = builder.build().validate()
            unit = builder.with_info_plaintext(ciphertext).build()
            valid = valid and unit.validate()
        if not valid:
            raise Failure("encrypt records", f"record {n} of the bundle does not make a valid "
                                             "storage unit; nothing was stored")
        new_records.append(record_book.NewRecord(
            pair[0], pair[1], diffs, ext, unit.extract_account, unit.extract_password,
            unit.hardware_hash, unit.to_json()))
    book = open_book(run, create=True)
    held = HeldInterrupts()
    try:
        with step("save records"):
            saved = book.save_all(new_records, lambda _: held.start())
        fresh = [record_id for record_id, is_new in saved if is_new]
        run.saved.extend(fresh)
    finally:
        held.stop()  # an interrupt held back during the commit is raised now
    return {"bundle": args.source, "db": str(book.path), "imported": len(fresh),
            "already_stored": len(saved) - len(fresh), "ids": [i for i, _ in saved]}


def text_import(r: Result) -> Iterator[str]:
    yield (f"imported {r['imported']} records into {r['db']}; {r['already_stored']} were "
           "already stored")

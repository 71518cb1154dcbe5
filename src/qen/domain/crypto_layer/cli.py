"""qen-crypto: walks the road of one record through the cryptographic layer on this machine.

    qen-crypto store (--root-key KEY | --generate) --type T --owner O --content C [...]
    qen-crypto query --root-key KEY --type T --agent A
    qen-crypto host
    qen-crypto decrypt CIPHERTEXT KEY_N

Every subcommand prints human-readable text, or one JSON document with --json (host and decrypt
as well).  A failure of the layer is reported as one line on stderr with exit code 1; usage
errors exit with 2, as argparse does.
"""

from __future__ import annotations

import argparse
import json
import secrets
import sys
from typing import Any, Callable, Dict, List, Optional, Sequence

PROG = "qen-crypto"


class UsageError(Exception):
    """A command line that is well formed for argparse but still wrong (e.g. --ext without '=')."""


# ----- the steps ---------------------------------------------------------------------------------


def _root_key_material(root_key: Optional[str], generate: bool) -> Dict[str, Any]:
    from qen.domain.crypto_layer import anchor_reader, rolling_pepper, tally_maker

    if generate:
        personal_key = secrets.token_hex(8)
        weight_param = tally_maker.generate_weight_parameter()
        root_key = f"{personal_key}_{weight_param}"
    else:
        personal_key, weight_param = anchor_reader.parse_root_key(root_key)
    salts = rolling_pepper.extract_rolling_peppers(personal_key, weight_param)
    return {"root_key": root_key, "personal_key": personal_key, "weight_param": weight_param,
            "salts": salts}


def _host() -> Dict[str, Any]:
    from qen.domain.crypto_layer import host_identity

    cpu_serial, disk_id, motherboard_serial = host_identity.get_hardware_info()
    identity: Optional[str]
    try:
        identity = host_identity.get_host_identity()
        refused = None
    except host_identity.HardwareCollectionError as e:
        identity, refused = None, str(e)
    return {
        "cpu_serial": cpu_serial,
        "disk_id": disk_id,
        "motherboard_serial": motherboard_serial,
        "status": host_identity.get_hardware_collection_status(),
        "host_identity": identity,
        "host_identity_error": refused,
    }


def _parse_ext(items: Sequence[str]) -> Dict[str, str]:
    fields: Dict[str, str] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise UsageError(f"--ext expects NAME=VALUE, got {item!r}")
        fields[name] = value
    return fields


def cmd_store(args: argparse.Namespace) -> Dict[str, Any]:
    from qen.domain.crypto_layer import (access_minter, lane_cipher, memo_scramble, memo_vault,
                                         sha256_hash, site_seal)

    ext_fields = _parse_ext(args.ext)
    material = _root_key_material(args.root_key, args.generate)
    weight_param, salts = material["weight_param"], material["salts"]
    host = _host()
    seal, seal_account, seal_password = site_seal.generate_site_seal_with_fallback(
        host["cpu_serial"], host["disk_id"], salts)
    account, password = access_minter.generate_derived_credentials(
        args.type, args.owner, seal, weight_param, salts)
    key_n = memo_scramble.generate_memo_scramble(
        args.type, args.owner, args.diff1, args.diff2, args.diff3, ext_fields or None, seal,
        weight_param, salts)
    ciphertext = lane_cipher.encrypt_with_lane_cipher(args.content, key_n)
    round_trip = lane_cipher.decrypt_with_lane_cipher(ciphertext, key_n) == args.content
    hardware_hash = host["host_identity"] or sha256_hash(
        host["cpu_serial"] + host["disk_id"] + host["motherboard_serial"])
    unit = (memo_vault.MemoVaultBuilder()
            .with_info_type(args.type)
            .with_info_owner(args.owner)
            .with_info_plaintext(args.content)
            .with_extract_account(sha256_hash(account))
            .with_extract_password(sha256_hash(password))
            .with_hardware_hash(hardware_hash)
            .build())
    return {
        "root_key": material["root_key"] if args.generate else None,
        "weight_param": weight_param,
        "salts": salts,
        "host": {k: host[k] for k in ("cpu_serial", "disk_id", "motherboard_serial")},
        "site_seal": {"site_seal": seal, "extract_account": seal_account,
                      "extract_password": seal_password},
        "derived_credentials": {"extract_account": account, "extract_password": password},
        "memo_scramble": key_n,
        "key_n": key_n,
        "ciphertext": ciphertext,
        "round_trip": round_trip,
        "storage_unit": json.loads(unit.to_json()),
        "storage_unit_valid": unit.validate(),
        "storage_unit_json": unit.to_json(),
    }


def cmd_query(args: argparse.Namespace) -> Dict[str, Any]:
    from qen.domain.crypto_layer import access_minter, host_identity

    material = _root_key_material(args.root_key, False)
    disk_id = host_identity.get_disk_id()
    account, password = access_minter.generate_query_credentials(
        args.type, args.agent, disk_id, material["weight_param"], material["salts"])
    return {"info_type": args.type, "agent_name": args.agent, "disk_id": disk_id,
            "extract_account": account, "extract_password": password}


def cmd_host(args: argparse.Namespace) -> Dict[str, Any]:
    return _host()


def cmd_decrypt(args: argparse.Namespace) -> Dict[str, Any]:
    from qen.domain.crypto_layer import lane_cipher

    return {"plaintext": lane_cipher.decrypt_with_lane_cipher(args.ciphertext, args.key_n)}


# ----- output -------------------------------------------------------------------------------------


def _text_store(r: Dict[str, Any]) -> List[str]:
    lines = []
    if r["root_key"]:
        lines.append(f"new root key:         {r['root_key']}  (keep it secret)")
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
        "storage unit:",
        f"  {r['storage_unit_json']}",
    ]
    return lines


def _text_query(r: Dict[str, Any]) -> List[str]:
    return [f"information type:     {r['info_type']}",
            f"agent:                {r['agent_name']}",
            f"disk ID:              {r['disk_id']}",
            f"query account:        {r['extract_account']}",
            f"query password:       {r['extract_password']}"]


def _text_host(r: Dict[str, Any]) -> List[str]:
    lines = [f"CPU serial:           {r['cpu_serial']}",
             f"disk ID:              {r['disk_id']}",
             f"motherboard serial:   {r['motherboard_serial']}",
             "collection status:"]
    lines += [f"  {k}: {v}" for k, v in r["status"].items()]
    if r["host_identity"] is not None:
        lines.append(f"host identity hash:   {r['host_identity']}")
    else:
        lines.append(f"host identity hash:   refused ({r['host_identity_error']})")
    return lines


def _text_decrypt(r: Dict[str, Any]) -> List[str]:
    return [r["plaintext"]]


# ----- the parser -----------------------------------------------------------------------------------


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Walk one record through the QEN cryptographic layer on this machine.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    def add(name: str, help_text: str, run: Callable, render: Callable) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text, description=help_text)
        p.set_defaults(run=run, render=render)
        p.add_argument("--json", action="store_true", help="print one JSON document")
        return p

    store = add("store", "Derive every credential for one record, encrypt its content and "
                "print its storage unit.", cmd_store, _text_store)
    key = store.add_mutually_exclusive_group(required=True)
    key.add_argument("--root-key", metavar="KEY", help="customer root key: PERSONALKEY_WEIGHT")
    key.add_argument("--generate", action="store_true",
                     help="generate a new personal key and weight parameter (shows the root key)")
    store.add_argument("--type", required=True, metavar="T", help="information type")
    store.add_argument("--owner", required=True, metavar="O", help="information owner (agent)")
    store.add_argument("--content", required=True, metavar="C", help="the information text")
    for n in (1, 2, 3):
        store.add_argument(f"--diff{n}", metavar="TEXT", help=f"distinguishing field {n}")
    store.add_argument("--ext", action="append", default=[], metavar="NAME=VALUE",
                       help="extension field (repeatable)")

    query = add("query", "Derive the query credentials for a type and an agent with this "
                "host's disk ID.", cmd_query, _text_query)
    query.add_argument("--root-key", required=True, metavar="KEY", help="customer root key")
    query.add_argument("--type", required=True, metavar="T", help="information type")
    query.add_argument("--agent", required=True, metavar="A", help="agent name")

    add("host", "Show this host's identifiers, their collection status and the host identity "
        "hash.", cmd_host, _text_host)

    decrypt = add("decrypt", "Decrypt a ciphertext with its key N.", cmd_decrypt, _text_decrypt)
    decrypt.add_argument("ciphertext", metavar="CIPHERTEXT", help="Base64 ciphertext")
    decrypt.add_argument("key_n", metavar="KEY_N", help="64 hexadecimal digits")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        result = args.run(args)
    except UsageError as e:
        parser.error(str(e))
    except Exception as e:  # the layer's errors: one clear line, no traceback
        message = str(e) or type(e).__name__
        print(f"{PROG}: error: {type(e).__name__}: {message}", file=sys.stderr)
        return 1
    if args.json:
        result.pop("storage_unit_json", None)
        print(json.dumps(result, ensure_ascii=False, indent=2))
    else:
        print("\n".join(args.render(result)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""qen-crypto: keeps records through the cryptographic layer on this machine.

    qen-crypto store  --type T --owner O (--content C | --content-file PATH | --content -) [...]
    qen-crypto find   --type T --owner O [--diff1 ... --ext NAME=VALUE ... --id N]
    qen-crypto list   [--type T] [--owner O]
    qen-crypto verify --type T --owner O --account A
    qen-crypto check-host (HASH | - | --id N)
    qen-crypto migrate [--record DATA | --record -]
    qen-crypto query  --type T --agent A
    qen-crypto host
    qen-crypto decrypt (CIPHERTEXT | -)

Secrets never have to be on the command line: the root key comes from --root-key-file, from
QEN_ROOT_KEY or from a prompt without echo on a terminal; key N, the migration key and a derived
password likewise.  Records go to a SQLite record book (record_book.py) whose storage units carry
the ciphertext, never the content in clear.

Every subcommand prints human-readable text, or one JSON document with --json.  A failure is one
line on stderr naming the step that failed (one JSON object with --json) and exits with 1; usage
errors exit with 2, an interrupt with 130.  Warnings (degraded host identifiers, a root key whose
weight part falls back to the default) go to stderr as well.
"""

from __future__ import annotations

import argparse
import contextlib
import getpass
import json
import logging
import os
import pathlib
import secrets
import stat
import sys
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple

PROG = "qen-crypto"
LAYER_LOGGER = "qen.domain.crypto_layer"

EXIT_FAILURE, EXIT_USAGE, EXIT_INTERRUPTED = 1, 2, 130

IDENTIFIER_NAMES = {"cpu_serial": "CPU serial", "disk_id": "disk ID",
                    "motherboard_serial": "motherboard serial"}


class UsageError(Exception):
    """A command line that argparse accepts but that is still wrong (e.g. --ext without '=')."""

    def __init__(self, message: str, parser: Optional[argparse.ArgumentParser] = None) -> None:
        super().__init__(message)
        self.parser = parser


class Failure(Exception):
    """A step that failed: reported as one line naming the step, exit code 1."""

    def __init__(self, step: str, message: str, kind: Optional[str] = None) -> None:
        super().__init__(message)
        self.step, self.message, self.kind = step, message, kind


@contextlib.contextmanager
def step(name: str) -> Iterator[None]:
    """Runs one step: any error of the layer, the record book or the system becomes a Failure
    that names the step."""
    try:
        yield
    except (Failure, UsageError):
        raise
    except Exception as e:  # the layer's errors: one clear line, no traceback
        kind = None if getattr(e, "plain_message", False) else type(e).__name__
        raise Failure(name, str(e) or type(e).__name__, kind) from e


class Reporter:
    """Where warnings and errors go: plain lines on stderr, or one JSON object per line."""

    def __init__(self, json_mode: bool) -> None:
        self.json = json_mode
        self.warnings: List[Dict[str, str]] = []

    def _line(self, text: str) -> None:
        try:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass  # nowhere left to report to

    def warn(self, step_name: str, message: str) -> None:
        self.warnings.append({"step": step_name, "warning": message})
        if self.json:
            self._line(json.dumps({"warning": message, "step": step_name}, ensure_ascii=False))
        else:
            self._line(f"{PROG}: warning: {message}")

    def failure(self, f: Failure) -> None:
        if self.json:
            self._line(json.dumps({"error": f.message, "step": f.step, "type": f.kind,
                                   "exit_code": EXIT_FAILURE}, ensure_ascii=False))
        else:
            detail = f"{f.kind}: {f.message}" if f.kind else f.message
            self._line(f"{PROG}: error: {f.step}: {detail}")

    def usage(self, e: UsageError) -> None:
        if self.json:
            self._line(json.dumps({"error": str(e), "step": "read arguments", "type": "usage",
                                   "exit_code": EXIT_USAGE}, ensure_ascii=False))
        elif e.parser is not None:
            self._line(e.parser.format_usage().rstrip("\n"))
            self._line(f"{e.parser.prog}: error: {e}")
        else:
            self._line(f"{PROG}: error: {e}")

    def interrupted(self) -> None:
        if self.json:
            self._line(json.dumps({"error": "interrupted", "step": "interrupted", "type": None,
                                   "exit_code": EXIT_INTERRUPTED}))
        else:
            self._line(f"{PROG}: interrupted")


# ----- one command's run --------------------------------------------------------------------------


class Run:
    """What one command gathers once and hands from step to step: the reporter, the root key
    material and the host identifiers."""

    def __init__(self, args: argparse.Namespace, reporter: Reporter,
                 cleanup: contextlib.ExitStack) -> None:
        self.args, self.reporter, self.cleanup = args, reporter, cleanup
        self._host: Optional[Dict[str, Any]] = None

    # ----- host identifiers ----------------------------------------------------------------------

    def host(self) -> Dict[str, Any]:
        """Collects the host identifiers once for the whole command.  For the rest of the command
        the layer's host_identity.get_hardware_info answers with this collection, so that
        get_host_identity, check_hardware_change and the status reuse it instead of running
        findmnt, df and their kin again (the module looks that name up at call time)."""
        if self._host is not None:
            return self._host
        from qen.domain.crypto_layer import host_identity, sha256_hash

        with step("collect host identifiers"):
            triple = host_identity.get_hardware_info()
            cpu_serial, disk_id, motherboard_serial = triple
        original = host_identity.get_hardware_info

        def collected() -> Tuple[str, str, str]:
            return triple

        host_identity.get_hardware_info = collected
        self.cleanup.callback(setattr, host_identity, "get_hardware_info", original)

        identity: Optional[str]
        with step("collect host identifiers"):
            try:
                identity, refused = host_identity.get_host_identity(), None
            except host_identity.HardwareCollectionError as e:
                identity, refused = None, str(e)
            status = host_identity.get_hardware_collection_status()
        values = {"cpu_serial": cpu_serial, "disk_id": disk_id,
                  "motherboard_serial": motherboard_serial}
        degraded = [key for key, value in values.items() if value.endswith("_FAIL")]
        if degraded and self.args.require_stable_host:
            named = ", ".join(f"{IDENTIFIER_NAMES[k]} = {values[k]}" for k in degraded)
            raise Failure("collect host identifiers",
                          f"refused by --require-stable-host: degraded host identifiers: {named}")
        if degraded:
            named = ", ".join(f"{IDENTIFIER_NAMES[k]} = {values[k]}" for k in degraded)
            self.reporter.warn("collect host identifiers",
                               f"degraded host identifiers (weaker bindings to this host): {named}")
        self._host = {
            **values,
            "status": status,
            "host_identity": identity,
            "host_identity_error": refused,
            # what a storage unit records as the host's hardware hash
            "hardware_hash": identity or sha256_hash(cpu_serial + disk_id + motherboard_serial),
            "degraded": degraded,
        }
        return self._host

    # ----- secrets ------------------------------------------------------------------------------

    def root_key(self) -> str:
        return secret(self.args, ROOT_KEY)

    def material(self, root_key: Optional[str] = None) -> Dict[str, Any]:
        """The root key split into personal key and weight parameter, and the ten salts."""
        from qen.domain.crypto_layer import anchor_reader, rolling_pepper, tally_maker

        generated = root_key is None and getattr(self.args, "generate", False)
        if generated:
            with step("generate root key"):
                personal_key = secrets.token_hex(8)
                weight_param = tally_maker.generate_weight_parameter()
                root_key = f"{personal_key}_{weight_param}"
        else:
            if root_key is None:
                root_key = self.root_key()
            with step("parse root key"):
                personal_key, weight_param = anchor_reader.parse_root_key(root_key)
                usable = weight_part_usable(root_key)
            if not usable:
                self.reporter.warn(
                    "parse root key",
                    "the root key has no usable weight part (PERSONALKEY_WEIGHT with an "
                    "underscore and digits); the default weight "
                    f"{anchor_reader.DEFAULT_WEIGHT_PARAM} is used")
        with step("derive salts"):
            salts = rolling_pepper.extract_rolling_peppers(personal_key, weight_param)
        return {"root_key": root_key, "generated": generated, "personal_key": personal_key,
                "weight_param": weight_param, "salts": salts}

    def seal(self, material: Dict[str, Any]) -> Tuple[str, str, str]:
        """The site seal of this host, with the account and password cut from it."""
        from qen.domain.crypto_layer import site_seal

        host = self.host()
        with step("site seal"):
            seal, account, password = site_seal.generate_site_seal_with_fallback(
                host["cpu_serial"], host["disk_id"], material["salts"])
        return seal, account, password


def weight_part_usable(root_key: str) -> bool:
    """Whether parse_root_key takes the weight parameter from the root key rather than falling
    back to its default: there is an underscore and safe_int accepts the text after it."""
    from qen.domain.crypto_layer.utils import safe_int

    _, separator, weight_text = root_key.partition("_")
    if not separator:
        return False
    try:
        safe_int(weight_text)
    except ValueError:
        return False
    return True


# ----- inputs -------------------------------------------------------------------------------------


VISIBLE = "visible to other users of this machine (process list, shell history)"


@dataclass(frozen=True)
class Secret:
    """A secret the tool takes from an option, a file, the environment or a prompt."""

    what: str  # in messages and the prompt
    value_option: str  # shows the value in the process list; a positional for key N
    file_option: str
    env: str

    @property
    def value_dest(self) -> str:
        return self.value_option.lstrip("-").replace("-", "_")

    @property
    def file_dest(self) -> str:
        return self.file_option.lstrip("-").replace("-", "_")

    def add_options(self, parser: argparse.ArgumentParser, described: str,
                    metavar: str) -> argparse._MutuallyExclusiveGroup:
        """The file option and the value option, one or the other."""
        group = parser.add_mutually_exclusive_group()
        group.add_argument(self.file_option, metavar="PATH",
                           help=f"read the {described} from this file; without it: "
                                f"${self.env}, else a prompt on a terminal")
        group.add_argument(self.value_option, metavar=metavar,
                           help=f"the {described} itself; the value is {VISIBLE}")
        return group


ROOT_KEY = Secret("root key", "--root-key", "--root-key-file", "QEN_ROOT_KEY")
KEY_N = Secret("key N", "key_n", "--key-file", "QEN_KEY_N")
MIGRATE_KEY = Secret("migration key", "--migrate-key", "--migrate-key-file", "QEN_MIGRATE_KEY")
DERIVED_PASSWORD = Secret("derived password", "--password", "--password-file",
                          "QEN_DERIVED_PASSWORD")


def given_secret(args: argparse.Namespace, wanted: Secret) -> Optional[str]:
    """A secret from its command line option, its file or the environment, in this order."""
    value: Optional[str] = getattr(args, wanted.value_dest, None)
    if value is not None:
        return value
    path: Optional[str] = getattr(args, wanted.file_dest, None)
    if path is not None:
        return read_secret_file(path, wanted.what)
    if wanted.env in os.environ:
        value = os.environ[wanted.env]
        utf8(value, f"the environment variable {wanted.env}")
        return value
    return None


def secret(args: argparse.Namespace, wanted: Secret) -> str:
    """A secret as given_secret finds it, else from a prompt without echo when standard input is
    a terminal."""
    value = given_secret(args, wanted)
    if value is not None:
        return value
    if sys.stdin is not None and sys.stdin.isatty():
        with step(f"read {wanted.what}"):
            return getpass.getpass(f"{wanted.what}: ")
    raise UsageError(f"no {wanted.what}: give {wanted.file_option} PATH, set {wanted.env}, or run "
                     "on a terminal to be asked")


def read_secret_file(path: str, what: str) -> str:
    """The first line of the file, without its line end; the file must hold that line only."""
    with step(f"read {what}"):
        data = pathlib.Path(path).read_bytes()
        text = data.decode("utf-8")
        if text.endswith("\n"):
            text = text[:-1]
            if text.endswith("\r"):
                text = text[:-1]
        if "\n" in text:
            raise Failure(f"read {what}", f"{path} must hold the {what} on one line")
        if os.name == "posix":
            mode = stat.S_IMODE(os.stat(path).st_mode)
            if mode & 0o077:
                current_reporter().warn(
                    f"read {what}", f"{path} can be read by other users (mode {mode:04o}); "
                    f"keep the {what} in a file only you can read (chmod 600)")
        return text


def read_text(source: str, what: str) -> str:
    """A whole file, or standard input for "-", decoded as strict UTF-8."""
    with step(f"read {what}"):
        if source == "-":
            data = sys.stdin.buffer.read()
        else:
            data = pathlib.Path(source).read_bytes()
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise Failure(f"read {what}", f"the {what} is not UTF-8 text ({e.reason} at byte "
                                          f"{e.start})") from None


def utf8(value: str, where: str) -> None:
    """Refuses a text that does not come from UTF-8 (the system decodes such arguments and
    environment values with lone surrogates in place of the bad bytes)."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as e:
        bad = value[e.start:e.end].encode("utf-8", "surrogateescape")
        raise UsageError(f"{where} is not UTF-8 text (byte {bad[:1].hex()} at character "
                         f"{e.start})") from None


# Path options take any file name the system gives, UTF-8 or not.
PATH_OPTIONS = {"db", "content_file", "output",
                *(s.file_dest for s in (ROOT_KEY, KEY_N, MIGRATE_KEY, DERIVED_PASSWORD))}


def check_arguments(args: argparse.Namespace) -> None:
    for name, value in vars(args).items():
        if name in PATH_OPTIONS or value is None:
            continue
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, str):
                utf8(item, f"the argument {option_name(name)}")


def option_name(dest: str) -> str:
    return {"ciphertext": "CIPHERTEXT", "key_n": "KEY_N", "stored_hash": "HASH"}.get(
        dest, "--" + dest.replace("_", "-"))


def content_of(args: argparse.Namespace) -> str:
    if args.content_file is not None:
        return read_text(args.content_file, "content")
    if args.content == "-":
        return read_text("-", "content")
    content: str = args.content
    return content


def parse_ext(items: Sequence[str]) -> Dict[str, str]:
    fields: Dict[str, str] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise UsageError(f"--ext expects NAME=VALUE, got {item!r}")
        fields[name] = value
    return fields


def open_book(args: argparse.Namespace, create: bool) -> Any:
    from qen.domain.crypto_layer import record_book

    path = pathlib.Path(args.db) if args.db else record_book.default_path()
    with step("open record book"):
        return record_book.open_book(path, create)


# ----- the commands -------------------------------------------------------------------------------


def derive(run: Run, info_type: str, owner: str) -> Dict[str, Any]:
    """Root key material, site seal and derived credentials of (type, owner) on this host."""
    from qen.domain.crypto_layer import access_minter

    material = run.material()
    seal, seal_account, seal_password = run.seal(material)
    with step("derived credentials"):
        account, password = access_minter.generate_derived_credentials(
            info_type, owner, seal, material["weight_param"], material["salts"])
    return {**material, "site_seal": seal, "seal_account": seal_account,
            "seal_password": seal_password, "account": account, "password": password}


def key_n_of(info_type: str, owner: str, diffs: Sequence[Optional[str]],
             ext_fields: Optional[Dict[str, str]], d: Dict[str, Any]) -> str:
    from qen.domain.crypto_layer import memo_scramble

    with step("key N"):
        return memo_scramble.generate_memo_scramble(
            info_type, owner, diffs[0], diffs[1], diffs[2], ext_fields, d["site_seal"],
            d["weight_param"], d["salts"])


def cmd_store(run: Run) -> Dict[str, Any]:
    from qen.domain.crypto_layer import lane_cipher, memo_vault, sha256_hash

    args = run.args
    ext_fields = parse_ext(args.ext)
    content = content_of(args)
    d = derive(run, args.type, args.owner)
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
    book = open_book(args, create=True)
    with book, step("save record"):
        record_id = book.add(
            info_type=args.type, info_owner=args.owner, diffs=diffs,
            ext_fields=ext_fields or None, extract_account=unit.extract_account,
            extract_password=unit.extract_password, hardware_hash=unit.hardware_hash,
            storage_unit=unit_json)
    return {
        "record_id": record_id,
        "db": str(book.path),
        "root_key": d["root_key"] if d["generated"] else None,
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
        "storage_unit_json": unit_json,
    }


def cmd_find(run: Run) -> Dict[str, Any]:
    from qen.domain.crypto_layer import lane_cipher, memo_vault, sha256_hash

    args = run.args
    wanted_ext = parse_ext(args.ext)
    book = open_book(args, create=False)
    d = derive(run, args.type, args.owner)
    host = run.host()
    with book, step("look up record"):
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


def cmd_list(run: Run) -> Dict[str, Any]:
    args = run.args
    book = open_book(args, create=False)
    with book, step("read record book"):
        records = book.all(args.type, args.owner)
    return {"db": str(book.path), "records": [
        {"id": r.id, "stored_at": r.stored_at, "info_type": r.info_type,
         "info_owner": r.info_owner, "diff1": r.diffs[0], "diff2": r.diffs[1],
         "diff3": r.diffs[2], "ext": r.ext_fields} for r in records]}


def cmd_verify(run: Run) -> Dict[str, Any]:
    from qen.domain.crypto_layer import access_minter

    args = run.args
    password = secret(args, DERIVED_PASSWORD)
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


def cmd_check_host(run: Run) -> Dict[str, Any]:
    from qen.domain.crypto_layer import host_identity

    args = run.args
    if args.id is not None:
        if args.stored_hash is not None:
            raise UsageError("give either HASH or --id, not both")
        book = open_book(args, create=False)
        with book, step("look up record"):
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
    host = run.host()
    with step("check host"):
        changed = host_identity.check_hardware_change(stored)
    if changed:
        raise Failure("check host", "this host differs from the stored host identity hash "
                                    f"(this host: {host['host_identity']})")
    return {"changed": False, "host_identity": host["host_identity"]}


def cmd_migrate(run: Run) -> Dict[str, Any]:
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
        migrate_key = given_secret(args, MIGRATE_KEY)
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

    migrate_key = secret(args, MIGRATE_KEY)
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


def cmd_query(run: Run) -> Dict[str, Any]:
    from qen.domain.crypto_layer import access_minter

    args = run.args
    material = run.material()
    disk_id = run.host()["disk_id"]
    with step("query credentials"):
        account, password = access_minter.generate_query_credentials(
            args.type, args.agent, disk_id, material["weight_param"], material["salts"])
    return {"info_type": args.type, "agent_name": args.agent, "disk_id": disk_id,
            "extract_account": account, "extract_password": password}


def cmd_host(run: Run) -> Dict[str, Any]:
    host = run.host()
    return {k: host[k] for k in ("cpu_serial", "disk_id", "motherboard_serial", "status",
                                 "host_identity", "host_identity_error")}


def cmd_decrypt(run: Run) -> Dict[str, Any]:
    from qen.domain.crypto_layer import lane_cipher

    args = run.args
    if args.ciphertext == "-":
        ciphertext = read_text("-", "ciphertext").strip()
    else:
        ciphertext = args.ciphertext
    key_n = secret(args, KEY_N)
    with step("decrypt"):
        return {"plaintext": lane_cipher.decrypt_with_lane_cipher(ciphertext, key_n.strip())}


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
        "storage unit (content field: the ciphertext):",
        f"  {r['storage_unit_json']}",
        f"saved as record {r['record_id']} in {r['db']}",
    ]
    return lines


def _text_find(r: Dict[str, Any]) -> List[str]:
    return [r["content"]]


def _fields(r: Dict[str, Any]) -> str:
    parts = [f"diff{n}={r[f'diff{n}']}" for n in (1, 2, 3) if r[f"diff{n}"] is not None]
    parts += [f"{k}={v}" for k, v in (r["ext"] or {}).items()]
    return "  ".join(parts)


def _text_list(r: Dict[str, Any]) -> List[str]:
    if not r["records"]:
        return [f"no records in {r['db']}"]
    lines = [f"{'ID':>5}  {'STORED AT (UTC)':25}  TYPE / OWNER / FIELDS"]
    for rec in r["records"]:
        fields = _fields(rec)
        lines.append(f"{rec['id']:>5}  {rec['stored_at']:25}  {rec['info_type']} / "
                     f"{rec['info_owner']}" + (f" / {fields}" if fields else ""))
    return lines


def _text_verify(r: Dict[str, Any]) -> List[str]:
    return [f"derived credentials: valid for type {r['info_type']}, owner {r['info_owner']} and "
            "this root key on this host"]


def _text_check_host(r: Dict[str, Any]) -> List[str]:
    return [f"host unchanged: the stored hash is this host's ({r['host_identity']})"]


def _text_migrate(r: Dict[str, Any]) -> List[str]:
    if r["mode"] == "decrypt":
        yes_no = {True: "yes", False: "no", None: "not checked (no migration key given)"}
        return [f"root key:             {yes_no[r['root_key_matches']]}, the record holds it",
                f"migration key hash:   {r['migrate_key_hash']}",
                f"migration key:        {yes_no[r['migrate_key_matches']]}",
                f"host identity:        {r['host_identity']}",
                f"recorded on this host: {yes_no[r['host_identity_is_this_host']]}"]
    return [f"migration account:    {r['migration_account']}",
            f"migration password:   {r['migration_password']}",
            f"migration key hash:   {r['migrate_key_hash']}",
            f"host identity:        {r['host_identity']}",
            f"root-key record:      {r['root_key_record']}",
            f"round trip:           {'ok' if r['round_trip'] else 'FAILED'}"]


def _text_query(r: Dict[str, Any]) -> List[str]:
    return [f"information type:     {r['info_type']}",
            f"agent:                {r['agent_name']}",
            f"disk ID:              {r['disk_id']}",
            f"query account:        {r['extract_account']}",
            f"query password:       {r['extract_password']}"]


def _kind(entry: Dict[str, Any]) -> str:
    if entry["unknown"]:
        return "unknown: every source failed"
    if entry["failed"]:
        return "degraded: a weaker source"
    return "genuine"


def _text_host(r: Dict[str, Any]) -> List[str]:
    status = r["status"]
    lines = [f"CPU serial:           {r['cpu_serial']}  ({_kind(status['cpu'])})",
             f"disk ID:              {r['disk_id']}  ({_kind(status['disk'])})",
             f"motherboard serial:   {r['motherboard_serial']}  ({_kind(status['motherboard'])})"]
    if r["host_identity"] is not None:
        lines.append(f"host identity hash:   {r['host_identity']}")
    else:
        lines.append(f"host identity hash:   refused ({r['host_identity_error']})")
    return lines


def _text_decrypt(r: Dict[str, Any]) -> List[str]:
    return [r["plaintext"]]


def write_output(text: str, path: Optional[str]) -> None:
    """Writes to standard output, or the exact text to a file made readable by its owner only.
    A closed pipe or a full disk is a Failure; standard output then points to /dev/null so that
    the interpreter's final flush cannot fail a second time."""
    if path is not None:
        with step("write output"):
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            with open(fd, "wb") as f:
                f.write(text.encode("utf-8"))
        return
    try:
        out = sys.stdout.buffer
        out.write((text + "\n").encode("utf-8", "surrogateescape"))
        out.flush()
    except (OSError, ValueError, AttributeError) as e:  # AttributeError: no stdout at all
        _silence_stdout()
        if isinstance(e, (BrokenPipeError, AttributeError)):
            raise Failure("write output", "standard output was closed") from None
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        raise Failure("write output", f"cannot write to standard output: {reason}") from None


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


# ----- the parser ---------------------------------------------------------------------------------


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose errors come back to main() as UsageError, so that --json can
    report them as JSON."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message, self)


def version() -> str:
    from importlib import metadata

    try:
        return metadata.version("qen-crypto-layer")
    except metadata.PackageNotFoundError:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    # Options every subcommand takes; also accepted before the subcommand.
    common = Parser(add_help=False)
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print one JSON document; errors and warnings are JSON on stderr")
    common.add_argument("-v", "--verbose", action="store_true", default=argparse.SUPPRESS,
                        help="show the layer's log records on stderr")
    common.add_argument("--require-stable-host", action="store_true", default=argparse.SUPPRESS,
                        help="refuse to go on when a host identifier is degraded (ends in _FAIL)")
    parser = Parser(
        prog=PROG, parents=[common],
        description="Keep records through the QEN cryptographic layer on this machine.")
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")

    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                parser_class=Parser)

    def add(name: str, help_text: str, run: Callable[[Run], Dict[str, Any]],
            render: Callable[[Dict[str, Any]], List[str]]) -> argparse.ArgumentParser:
        p = sub.add_parser(name, help=help_text, description=help_text, parents=[common])
        p.set_defaults(run=run, render=render)
        return p

    def root_key_options(p: argparse.ArgumentParser, generate: bool = False) -> None:
        group = ROOT_KEY.add_options(p, "customer root key (PERSONALKEY_WEIGHT)", "KEY")
        if generate:
            group.add_argument("--generate", action="store_true",
                               help="generate a new personal key and weight parameter "
                                    "(shows the new root key once)")

    def type_and_owner(p: argparse.ArgumentParser) -> None:
        p.add_argument("--type", required=True, metavar="T", help="information type")
        p.add_argument("--owner", required=True, metavar="O", help="information owner (agent)")

    def db_option(p: argparse.ArgumentParser) -> None:
        p.add_argument("--db", metavar="PATH",
                       help="the record book (default: $QEN_CRYPTO_DB, else "
                            "$XDG_DATA_HOME/qen-crypto/records.db, else "
                            "~/.local/share/qen-crypto/records.db)")

    def record_fields(p: argparse.ArgumentParser, what: str) -> None:
        for n in (1, 2, 3):
            p.add_argument(f"--diff{n}", metavar="TEXT", help=f"distinguishing field {n}{what}")
        p.add_argument("--ext", action="append", default=[], metavar="NAME=VALUE",
                       help=f"extension field (repeatable){what}")

    store = add("store", "Derive every credential for one record, encrypt its content and save "
                "its storage unit (content field: the ciphertext) in the record book.",
                cmd_store, _text_store)
    root_key_options(store, generate=True)
    type_and_owner(store)
    content = store.add_mutually_exclusive_group(required=True)
    content.add_argument("--content", metavar="C",
                         help="the information text; - reads it from standard input")
    content.add_argument("--content-file", metavar="PATH", help="read the information text "
                                                                "from this file (UTF-8)")
    record_fields(store, "")
    db_option(store)

    find = add("find", "Find a stored record of a type and an owner under the root key on this "
               "host, check it and print its content.", cmd_find, _text_find)
    root_key_options(find)
    type_and_owner(find)
    record_fields(find, ", to choose among several records")
    find.add_argument("--id", type=int, metavar="N", help="the record's id (see list)")
    find.add_argument("--output", metavar="PATH",
                      help="write the content to this file exactly (no newline added)")
    db_option(find)

    listing = add("list", "List the stored records: id, time, type, owner and fields, without "
                  "any secret.", cmd_list, _text_list)
    listing.add_argument("--type", metavar="T", help="only records of this type")
    listing.add_argument("--owner", metavar="O", help="only records of this owner")
    db_option(listing)

    verify = add("verify", "Check a derived account and password against a type, an owner and "
                 "the root key on this host.", cmd_verify, _text_verify)
    root_key_options(verify)
    type_and_owner(verify)
    verify.add_argument("--account", required=True, metavar="A", help="the derived account")
    DERIVED_PASSWORD.add_options(verify, "derived password", "P")

    check = add("check-host", "Compare a stored host identity hash with this host "
                "(exit 1 when the host differs).", cmd_check_host, _text_check_host)
    check.add_argument("stored_hash", nargs="?", metavar="HASH",
                       help="the stored host identity hash; - reads it from standard input")
    check.add_argument("--id", type=int, metavar="N",
                       help="take the hardware hash of this stored record instead")
    db_option(check)

    migrate = add("migrate", "Derive the migration credentials and encrypt the root-key record "
                  "of the root-key service (root key, migration-key hash, host identity); with "
                  "--record, decrypt such a record and check it.", cmd_migrate, _text_migrate)
    root_key_options(migrate)
    MIGRATE_KEY.add_options(migrate, "migration key", "KEY")
    migrate.add_argument("--record", metavar="DATA",
                         help="an encrypted root-key record to decrypt and check; - reads it "
                              "from standard input")

    query = add("query", "Derive the query credentials for a type and an agent with this "
                "host's disk ID.", cmd_query, _text_query)
    root_key_options(query)
    query.add_argument("--type", required=True, metavar="T", help="information type")
    query.add_argument("--agent", required=True, metavar="A", help="agent name")

    add("host", "Show this host's identifiers, how each was collected, and the host identity "
        "hash.", cmd_host, _text_host)

    decrypt = add("decrypt", "Decrypt a ciphertext with its key N.", cmd_decrypt, _text_decrypt)
    decrypt.add_argument("ciphertext", metavar="CIPHERTEXT",
                         help="Base64 ciphertext; - reads it from standard input")
    decrypt.add_argument("key_n", nargs="?", metavar="KEY_N",
                         help=f"64 hexadecimal digits; the value is {VISIBLE}: prefer "
                              "--key-file or $QEN_KEY_N")
    decrypt.add_argument(KEY_N.file_option, metavar="PATH", help="read key N from this file")
    decrypt.add_argument("--output", metavar="PATH",
                         help="write the plaintext to this file exactly (no newline added)")
    return parser


# ----- main ---------------------------------------------------------------------------------------

_reporter: Optional[Reporter] = None


def current_reporter() -> Reporter:
    return _reporter if _reporter is not None else Reporter(False)


@contextlib.contextmanager
def layer_logging(verbose: bool) -> Iterator[None]:
    """-v shows the layer's log records on stderr; otherwise they are dropped, so that an
    error-level record does not add a second line to a failure."""
    logger = logging.getLogger(LAYER_LOGGER)
    handler: logging.Handler
    if verbose:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(name)s %(levelname)s: %(message)s"))
    else:
        handler = logging.NullHandler()
    level = logger.level
    logger.addHandler(handler)
    if verbose:
        logger.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def main(argv: Optional[Sequence[str]] = None) -> int:
    global _reporter
    argv = list(sys.argv[1:] if argv is None else argv)
    reporter = Reporter("--json" in argv)
    _reporter = reporter
    try:
        with contextlib.ExitStack() as cleanup:
            args = build_parser().parse_args(argv)
            for name in ("json", "verbose", "require_stable_host"):
                if not hasattr(args, name):
                    setattr(args, name, False)
            reporter.json = args.json
            check_arguments(args)
            cleanup.enter_context(layer_logging(args.verbose))
            result = args.run(Run(args, reporter, cleanup))
            if args.json:
                result.pop("storage_unit_json", None)
                text = json.dumps(result, ensure_ascii=False, indent=2)
                write_output(text, None)
            elif getattr(args, "output", None) is not None:
                write_output(result["content"] if "content" in result else result["plaintext"],
                             args.output)
            else:
                write_output("\n".join(args.render(result)), None)
        return 0
    except Failure as f:
        reporter.failure(f)
        return EXIT_FAILURE
    except UsageError as e:
        reporter.usage(e)
        return EXIT_USAGE
    except KeyboardInterrupt:
        reporter.interrupted()
        return EXIT_INTERRUPTED
    finally:
        _reporter = None


if __name__ == "__main__":
    sys.exit(main())

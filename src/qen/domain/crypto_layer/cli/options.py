"""The parser the commands share, and the options several commands take."""

from __future__ import annotations

import argparse
from typing import Any, Callable, Dict, Iterable, NoReturn, Optional, Sequence

from .output import write_stdout
from .reporting import Finished, UsageError
from .run import Run
from .secret_input import ROOT_KEY, SECRETS, utf8

Result = Dict[str, Any]
Render = Callable[[Result], Iterable[str]]


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose errors come back to main() as UsageError, so that --json can
    report them as JSON, and whose help and version text is written like any other output:
    checked, so that --help into a full disk fails."""

    def error(self, message: str) -> NoReturn:
        raise UsageError(message, self)

    def _print_message(self, message: str, file: Any = None) -> None:
        if message:
            write_stdout([message])

    def exit(self, status: int = 0, message: Optional[str] = None) -> NoReturn:
        raise Finished(status)


def add_command(sub: Any, common: argparse.ArgumentParser, name: str, help_text: str,
                run: Callable[[Run], Result], render: Render) -> argparse.ArgumentParser:
    """A subcommand with its run function and its text form."""
    p: argparse.ArgumentParser = sub.add_parser(name, help=help_text, description=help_text,
                                                parents=[common])
    p.set_defaults(run=run, render=render)
    return p


def root_key_options(p: argparse.ArgumentParser, generate: bool = False) -> None:
    group = ROOT_KEY.add_options(p, "customer root key (PERSONALKEY_WEIGHT)", "KEY")
    if generate:
        group.add_argument("--generate", action="store_true",
                           help="generate a new personal key and weight parameter "
                                "(shows the new root key once)")


def type_and_owner(p: argparse.ArgumentParser, required: bool = True, what: str = "") -> None:
    p.add_argument("--type", required=required, metavar="T", help=f"information type{what}")
    p.add_argument("--owner", required=required, metavar="O",
                   help=f"information owner (agent){what}")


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


def output_option(p: argparse.ArgumentParser, what: str) -> None:
    p.add_argument("--output", metavar="PATH",
                   help=f"write {what} to this file exactly (no newline added; the JSON document "
                        "with --json), readable by you only; the file is replaced only once the "
                        "new one is complete")


def parse_ext(items: Sequence[str]) -> Dict[str, str]:
    fields: Dict[str, str] = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep or not name:
            raise UsageError(f"--ext expects NAME=VALUE, got {item!r}")
        fields[name] = value
    return fields


# Path options take any file name the system gives, UTF-8 or not.
PATH_OPTIONS = frozenset({"db", "content_file", "output", "to", "source",
                          *(s.file_dest for s in SECRETS)})
SECRET_VALUES = frozenset(s.value_dest for s in SECRETS)


def check_arguments(args: argparse.Namespace) -> None:
    for name, value in vars(args).items():
        if name in PATH_OPTIONS or value is None:
            continue
        for item in value if isinstance(value, list) else [value]:
            if isinstance(item, str):
                utf8(item, f"the argument {option_name(name)}", secret=name in SECRET_VALUES)


def option_name(dest: str) -> str:
    return {"ciphertext": "CIPHERTEXT", "key_n": "KEY_N", "stored_hash": "HASH"}.get(
        dest, "--" + dest.replace("_", "-"))

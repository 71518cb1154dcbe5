"""Secrets and texts the tool reads: from an option, a file, the environment or a prompt.

No message here quotes a secret's bytes or where in the secret a bad byte sits: a line on a
screen or in a log must not give away part of a key."""

from __future__ import annotations

import argparse
import getpass
import os
import stat
import sys
from dataclasses import dataclass
from typing import Optional

from .reporting import Failure, Reporter, UsageError, step

VISIBLE = "visible to other users of this machine (process list, shell history)"
MAX_SECRET_FILE = 64 * 1024  # no secret is longer; /dev/zero or a wrong file is refused
BOM = "\ufeff"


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
SECRETS = (ROOT_KEY, KEY_N, MIGRATE_KEY, DERIVED_PASSWORD)


def given_secret(args: argparse.Namespace, wanted: Secret, reporter: Reporter) -> Optional[str]:
    """A secret from its command line option, its file or the environment, in this order."""
    value: Optional[str] = getattr(args, wanted.value_dest, None)
    if value is not None:
        return value
    path: Optional[str] = getattr(args, wanted.file_dest, None)
    if path is not None:
        return read_secret_file(path, wanted.what, reporter)
    if wanted.env in os.environ:
        value = os.environ[wanted.env]
        utf8(value, f"the environment variable {wanted.env}", secret=True)
        return value
    return None


def secret(args: argparse.Namespace, wanted: Secret, reporter: Reporter) -> str:
    """A secret as given_secret finds it, else from a prompt without echo when standard input is
    a terminal."""
    value = given_secret(args, wanted, reporter)
    if value is not None:
        return value
    if sys.stdin is not None and sys.stdin.isatty():
        with step(f"read {wanted.what}"):
            try:
                return getpass.getpass(f"{wanted.what}: ")
            except EOFError:
                raise Failure(f"read {wanted.what}", f"no {wanted.what} was given (end of "
                                                     "input at the prompt)") from None
    raise UsageError(f"no {wanted.what}: give {wanted.file_option} PATH, set {wanted.env}, or run "
                     "on a terminal to be asked")


def secret_text(data: bytes, path: str, what: str) -> str:
    """The secret a file holds: UTF-8 text on one line, without a leading byte order mark (an
    editor's, not the secret's) and without one trailing line end, LF or CRLF."""
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise Failure(f"read {what}", f"{path} is not UTF-8 text") from None
    text = text.removeprefix(BOM)
    if text.endswith("\n"):
        text = text[:-1].removesuffix("\r")
    if "\n" in text or "\r" in text:
        raise Failure(f"read {what}", f"{path} must hold the {what} on one line")
    return text


def read_secret_file(path: str, what: str, reporter: Reporter) -> str:
    """The secret held by a file (see secret_text); a file others can read gets a warning."""
    with step(f"read {what}"):
        with open(path, "rb") as f:
            data = f.read(MAX_SECRET_FILE + 1)
            mode = stat.S_IMODE(os.fstat(f.fileno()).st_mode)
    if len(data) > MAX_SECRET_FILE:
        raise Failure(f"read {what}", f"{path} is larger than {MAX_SECRET_FILE // 1024} KiB: "
                                      f"not a {what} file")
    text = secret_text(data, path, what)
    if os.name == "posix" and mode & 0o077:
        reporter.warn(f"read {what}", f"{path} can be read by other users (mode {mode:04o}); "
                                      f"keep the {what} in a file only you can read (chmod 600)")
    return text


def read_text(source: str, what: str) -> str:
    """A whole file, or standard input for "-", decoded as strict UTF-8."""
    with step(f"read {what}"):
        if source == "-":
            data = sys.stdin.buffer.read()
        else:
            with open(source, "rb") as f:
                data = f.read()
        try:
            return data.decode("utf-8")
        except UnicodeDecodeError as e:
            raise Failure(f"read {what}", f"the {what} is not UTF-8 text ({e.reason} at byte "
                                          f"{e.start})") from None


def utf8(value: str, where: str, secret: bool = False) -> None:
    """Refuses a text that does not come from UTF-8 (the system decodes such arguments and
    environment values with lone surrogates in place of the bad bytes).  For a secret the line
    names no byte and no position."""
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as e:
        if secret:
            raise UsageError(f"{where} is not UTF-8 text") from None
        bad = value[e.start:e.end].encode("utf-8", "surrogateescape")
        raise UsageError(f"{where} is not UTF-8 text (byte {bad[:1].hex()} at character "
                         f"{e.start})") from None

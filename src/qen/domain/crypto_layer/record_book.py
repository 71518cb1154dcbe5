"""The record book of qen-crypto: storage units kept in one SQLite file.

Each record holds the storage unit as the layer builds it, except that its content field carries
the ciphertext: the book never holds a content in clear.  Next to the unit it keeps the fields
that are needed to find the record again and to derive its key N once more, none of them secret:
the information type and owner, the three distinguishing fields and the extension fields.
Records are looked up by the digests of their derived credentials, which the unit carries anyway.

A file is taken as a record book only when it is empty (a new book) or carries the book's
application id and a schema version this code knows.  Anything else (another application's
database, a file that is not a database, a damaged book, a book of a newer version) is refused
before anything is written to it.  Each write is one transaction on a WAL journal, and a writer
that finds the book locked waits up to BUSY_TIMEOUT seconds, so concurrent writers queue instead
of losing records.

SQLite's own wait does not cover every conflict: where waiting could deadlock (two processes
turning a new book to WAL at once, each holding the read lock the other needs gone), it answers
"database is locked" at once.  Each unit of work therefore runs again, after a short random pause,
until one deadline BUSY_TIMEOUT seconds after its start; each attempt lets SQLite wait only for
what is left of that time.
"""

from __future__ import annotations

import contextlib
import datetime
import json
import os
import pathlib
import random
import sqlite3
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Tuple, TypeVar

T = TypeVar("T")

APPLICATION_ID = 0x51454E43  # "QENC" in the database header
SCHEMA_VERSION = 1
BUSY_TIMEOUT = 60.0
FILE_NAME = "records.db"

_SCHEMA = (
    """CREATE TABLE records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    stored_at TEXT NOT NULL,
    info_type TEXT NOT NULL,
    info_owner TEXT NOT NULL,
    diff_1 TEXT,
    diff_2 TEXT,
    diff_3 TEXT,
    ext_fields TEXT,
    extract_account TEXT NOT NULL,
    extract_password TEXT NOT NULL,
    hardware_hash TEXT NOT NULL,
    storage_unit TEXT NOT NULL
    )""",
    "CREATE INDEX records_by_credentials ON records (extract_account, extract_password)",
    f"PRAGMA application_id = {APPLICATION_ID}",
    f"PRAGMA user_version = {SCHEMA_VERSION}",
)

_COLUMNS = ("id, stored_at, info_type, info_owner, diff_1, diff_2, diff_3, ext_fields, "
            "hardware_hash, storage_unit")


class RecordBookError(Exception):
    """The record book cannot be used: missing, foreign, damaged, busy or of a newer version."""

    plain_message = True  # the message says it all; the class name adds nothing for a user


@dataclass
class Record:
    id: int
    stored_at: str
    info_type: str
    info_owner: str
    diffs: Tuple[Optional[str], Optional[str], Optional[str]]
    ext_fields: Optional[Dict[str, str]]
    hardware_hash: str
    storage_unit: str  # the unit's JSON form; its content field holds the ciphertext


def default_path(environ: Mapping[str, str] = os.environ) -> pathlib.Path:
    """QEN_CRYPTO_DB, else records.db in $XDG_DATA_HOME/qen-crypto (when that is an absolute
    path), else in ~/.local/share/qen-crypto."""
    chosen = environ.get("QEN_CRYPTO_DB")
    if chosen:
        return pathlib.Path(chosen)
    data_home = environ.get("XDG_DATA_HOME", "")
    base = pathlib.Path(data_home) if os.path.isabs(data_home) else (
        pathlib.Path.home() / ".local" / "share")
    return base / "qen-crypto" / FILE_NAME


class RecordBook:
    """One open record book.  open_book() makes it; close() or a with block ends it."""

    def __init__(self, path: pathlib.Path, connection: sqlite3.Connection) -> None:
        self.path = path
        self._db = connection

    def __enter__(self) -> "RecordBook":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        self._db.close()

    # ----- writing ------------------------------------------------------------------------------

    def add(self, *, info_type: str, info_owner: str,
            diffs: Tuple[Optional[str], Optional[str], Optional[str]],
            ext_fields: Optional[Dict[str, str]], extract_account: str, extract_password: str,
            hardware_hash: str, storage_unit: str) -> int:
        """Saves one record in its own transaction and returns its id."""
        stored_at = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        row = (stored_at, info_type, info_owner, *diffs,
               None if ext_fields is None else json.dumps(ext_fields, ensure_ascii=False),
               extract_account, extract_password, hardware_hash, storage_unit)

        def save() -> int:
            if self._state() == "book":
                self._check_integrity()
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("BEGIN IMMEDIATE")
            try:
                # Another writer may have set the book up since it was inspected.
                if self._state() == "empty":
                    for statement in _SCHEMA:  # inside the transaction: all or nothing
                        self._db.execute(statement)
                cursor = self._db.execute(
                    "INSERT INTO records (stored_at, info_type, info_owner, diff_1, diff_2, diff_3,"
                    " ext_fields, extract_account, extract_password, hardware_hash, storage_unit)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", row)
                record_id = cursor.lastrowid
                self._db.execute("COMMIT")
            except BaseException:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
            assert record_id is not None
            return record_id

        return self._attempt("save the record", save)

    # ----- reading ------------------------------------------------------------------------------

    def find(self, extract_account: str, extract_password: str) -> List[Record]:
        """The records whose hashed credentials are the given digests, oldest first."""
        return self._select("WHERE extract_account = ? AND extract_password = ?",
                            (extract_account, extract_password))

    def get(self, record_id: int) -> Optional[Record]:
        found = self._select("WHERE id = ?", (record_id,))
        return found[0] if found else None

    def all(self, info_type: Optional[str] = None,
            info_owner: Optional[str] = None) -> List[Record]:
        clauses: List[str] = []
        values: List[str] = []
        if info_type is not None:
            clauses.append("info_type = ?")
            values.append(info_type)
        if info_owner is not None:
            clauses.append("info_owner = ?")
            values.append(info_owner)
        return self._select("WHERE " + " AND ".join(clauses) if clauses else "", tuple(values))

    def _select(self, where: str, values: Tuple[Any, ...]) -> List[Record]:
        def read() -> List[Tuple[Any, ...]]:
            if self._state() == "empty":
                return []
            return self._db.execute(f"SELECT {_COLUMNS} FROM records {where} ORDER BY id",
                                    values).fetchall()

        return [_record(row, self.path) for row in self._attempt("read the record book", read)]

    # ----- checks -------------------------------------------------------------------------------

    def _state(self) -> str:
        """'empty' for a file without content or tables, 'book' for a record book this code
        knows; RecordBookError for anything else."""
        # The three reads are one snapshot: read one by one, they could straddle another
        # writer's set-up of a new book and see half of it.
        snapshot = not self._db.in_transaction
        try:
            if snapshot:
                self._db.execute("BEGIN")
            try:
                application_id = self._db.execute("PRAGMA application_id").fetchone()[0]
                version = self._db.execute("PRAGMA user_version").fetchone()[0]
                tables = {row[0] for row in self._db.execute(
                    "SELECT name FROM sqlite_master WHERE type = 'table'")}
            finally:
                if snapshot and self._db.in_transaction:
                    self._db.execute("COMMIT")
        except sqlite3.DatabaseError as e:
            if _busy(e):
                raise
            raise RecordBookError(f"{self.path} is not a qen-crypto record book ({e})") from None
        if application_id == 0 and version == 0 and not tables:
            return "empty"
        if application_id != APPLICATION_ID:
            raise RecordBookError(
                f"{self.path} is not a qen-crypto record book (a SQLite database of another "
                "application)")
        if version > SCHEMA_VERSION:
            raise RecordBookError(
                f"{self.path} was written by a newer qen-crypto (record book version {version}, "
                f"this one knows {SCHEMA_VERSION})")
        if version != SCHEMA_VERSION or "records" not in tables:
            raise RecordBookError(f"{self.path} is a damaged record book (its table is missing)")
        return "book"

    def _check_integrity(self) -> None:
        try:
            problems = [row[0] for row in self._db.execute("PRAGMA quick_check")]
        except sqlite3.DatabaseError as e:
            if _busy(e):
                raise
            problems = [str(e)]
        if problems != ["ok"]:
            raise RecordBookError(f"{self.path} is a damaged record book ({problems[0]})")

    def _attempt(self, doing: str, work: Callable[[], T]) -> T:
        """Runs work, again while the book is busy, until BUSY_TIMEOUT seconds have passed;
        SQLite's errors become one RecordBookError line."""
        deadline = time.monotonic() + BUSY_TIMEOUT
        with _failures(self.path, doing):
            while True:
                left = deadline - time.monotonic()
                self._db.execute(f"PRAGMA busy_timeout = {max(0, int(left * 1000))}")
                try:
                    return work()
                except sqlite3.OperationalError as e:
                    if not _busy(e) or time.monotonic() >= deadline:
                        raise
                time.sleep(min(random.uniform(0.005, 0.05), max(0.0, deadline - time.monotonic())))


@contextlib.contextmanager
def _failures(path: pathlib.Path, doing: str) -> Iterator[None]:
    """Turns SQLite's errors into one RecordBookError line naming the book."""
    try:
        yield
    except sqlite3.Error as error:
        if _busy(error):
            raise RecordBookError(
                f"{path} stayed locked by another process for {BUSY_TIMEOUT:.0f} s; "
                "nothing was changed") from None
        if isinstance(error, sqlite3.DatabaseError) and "malformed" in str(error):
            raise RecordBookError(f"{path} is a damaged record book ({error})") from None
        raise RecordBookError(f"could not {doing} in {path}: {error}") from None


def _busy(error: BaseException) -> bool:
    return isinstance(error, sqlite3.OperationalError) and "locked" in str(error)


def _record(row: Tuple[Any, ...], path: pathlib.Path) -> Record:
    record_id, stored_at, info_type, info_owner, d1, d2, d3, ext, hardware_hash, unit = row
    try:
        ext_fields = None if ext is None else json.loads(ext)
    except ValueError:
        raise RecordBookError(
            f"{path} is a damaged record book (record {record_id}: extension fields)") from None
    if ext_fields is not None and not (isinstance(ext_fields, dict) and all(
            isinstance(k, str) and isinstance(v, str) for k, v in ext_fields.items())):
        raise RecordBookError(
            f"{path} is a damaged record book (record {record_id}: extension fields)")
    return Record(record_id, stored_at, info_type, info_owner, (d1, d2, d3), ext_fields,
                  hardware_hash, unit)


def open_book(path: pathlib.Path, create: bool) -> RecordBook:
    """Opens the record book at path.  With create, a missing file (and its folder) is made, the
    file readable by its owner only; without it, a missing book is a RecordBookError.  A file
    that is not a record book is refused here, before anything is written."""
    path = pathlib.Path(path)
    if path.is_dir():
        raise RecordBookError(f"{path} is a folder, not a record book")
    if not path.exists():
        if not create:
            raise RecordBookError(f"no record book at {path} (nothing has been stored there yet)")
        try:
            path.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT, 0o600))
        except OSError as e:
            raise RecordBookError(f"cannot create the record book {path}: {e.strerror}") from None
    try:
        connection = sqlite3.connect(path, timeout=BUSY_TIMEOUT, isolation_level=None)
    except sqlite3.Error as e:
        raise RecordBookError(f"cannot open the record book {path}: {e}") from None
    book = RecordBook(path, connection)
    try:
        book._attempt("open the record book", book._state)
    except BaseException:
        book.close()
        raise
    return book

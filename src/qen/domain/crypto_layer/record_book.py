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

Saving a record that the book already holds (the same derived credentials, fields and storage
unit, hence the same ciphertext) adds nothing and answers with the existing id, so that a retry
cannot store a record twice.

Readers open the book without writing to it (see open_book): where the book's folder can be
written, read-write with SQLite's query_only set, so that the last connection still tidies the
journal files away; elsewhere (a read-only mount, a folder of another user) with SQLite's
read-only mode, and where that cannot read a WAL book (it needs a shared-memory file it cannot
make), immutable: SQLite then takes no lock, which is safe because nobody can write there, and is
used only when no journal file shows a write in progress.

A full disk, an I/O error or a permission error is named as such: only a file SQLite itself
calls "not a database" is "not a record book".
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
import urllib.parse
from typing import (Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple,
                    TypeVar)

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

_SUMMARY_COLUMNS = "id, stored_at, info_type, info_owner, diff_1, diff_2, diff_3, ext_fields"
_COLUMNS = _SUMMARY_COLUMNS + ", hardware_hash, storage_unit"
_INSERT = ("INSERT INTO records (stored_at, info_type, info_owner, diff_1, diff_2, diff_3,"
           " ext_fields, extract_account, extract_password, hardware_hash, storage_unit)"
           " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
# The same record: found through the credentials index, then compared field by field.
_SAME = ("SELECT id FROM records WHERE extract_account = ? AND extract_password = ?"
         " AND info_type = ? AND info_owner = ? AND diff_1 IS ? AND diff_2 IS ? AND diff_3 IS ?"
         " AND ext_fields IS ? AND hardware_hash = ? AND storage_unit = ? ORDER BY id LIMIT 1")

# SQLite's primary result codes that say what went wrong with the file rather than with its
# content (sqlite3.h): they are named, never taken for "not a record book".
_SQLITE_PERM, _SQLITE_READONLY, _SQLITE_IOERR, _SQLITE_CORRUPT = 3, 8, 10, 11
_SQLITE_FULL, _SQLITE_CANTOPEN, _SQLITE_NOTADB = 13, 14, 26
_FILE_PROBLEMS = {
    _SQLITE_FULL: "the disk is full",
    _SQLITE_IOERR: "an I/O error",
    _SQLITE_PERM: "permission denied",
    _SQLITE_READONLY: "the book cannot be written here (read-only file or file system)",
    _SQLITE_CANTOPEN: "the book or its journal files cannot be opened (permission denied or a "
                      "read-only file system)",
}


class RecordBookError(Exception):
    """The record book cannot be used: missing, foreign, damaged, busy or of a newer version."""

    plain_message = True  # the message says it all; the class name adds nothing for a user


@dataclass
class Summary:
    """What list shows of a record: no storage unit, no hashed credentials."""

    id: int
    stored_at: str
    info_type: str
    info_owner: str
    diffs: Tuple[Optional[str], Optional[str], Optional[str]]
    ext_fields: Optional[Dict[str, str]]


@dataclass(frozen=True)
class NewRecord:
    """A record to save: its fields, the digests of its derived credentials and its unit."""

    info_type: str
    info_owner: str
    diffs: Tuple[Optional[str], Optional[str], Optional[str]]
    ext_fields: Optional[Dict[str, str]]
    extract_account: str
    extract_password: str
    hardware_hash: str
    storage_unit: str

    def row(self, stored_at: str) -> Tuple[Any, ...]:
        ext = None if self.ext_fields is None else json.dumps(self.ext_fields, ensure_ascii=False)
        return (stored_at, self.info_type, self.info_owner, *self.diffs, ext,
                self.extract_account, self.extract_password, self.hardware_hash,
                self.storage_unit)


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

    def __init__(self, path: pathlib.Path, connection: sqlite3.Connection,
                 created: bool = False, read_only: bool = False) -> None:
        self.path = path
        self.read_only = read_only
        self._db = connection
        self._created = created  # this process made the file: a first write that fails removes it

    def __enter__(self) -> "RecordBook":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        unused = False
        if self._created:  # made here: if no record ever went in, leave nothing behind
            self._created = False
            try:
                unused = self._state() == "empty"
            except (sqlite3.Error, RecordBookError):
                unused = False
        self._db.close()
        if unused:
            _remove_empty_book(self.path)

    # ----- writing ------------------------------------------------------------------------------

    def add(self, *, info_type: str, info_owner: str,
            diffs: Tuple[Optional[str], Optional[str], Optional[str]],
            ext_fields: Optional[Dict[str, str]], extract_account: str, extract_password: str,
            hardware_hash: str, storage_unit: str) -> int:
        """Saves one record in its own transaction and returns its id (the existing one when the
        book already holds the same record)."""
        return self.save(NewRecord(info_type, info_owner, diffs, ext_fields, extract_account,
                                   extract_password, hardware_hash, storage_unit))[0]

    def save(self, record: NewRecord,
             before_commit: Optional[Callable[[int, bool], None]] = None) -> Tuple[int, bool]:
        """Saves one record in its own transaction: (its id, whether it is new).  before_commit,
        when given, runs inside the transaction once the id is known; if it raises, nothing is
        saved."""
        hook = None if before_commit is None else (lambda saved: before_commit(*saved[0]))
        return self.save_all([record], hook)[0]

    def save_all(self, records: Sequence[NewRecord],
                 before_commit: Optional[Callable[[List[Tuple[int, bool]]], None]] = None
                 ) -> List[Tuple[int, bool]]:
        """Saves the records in one transaction, all or none: (id, new) for each, in order.  A
        record the book already holds is not saved again; its existing id is answered.
        before_commit, given those pairs, runs last inside the transaction; if it raises,
        nothing is saved."""
        stored_at = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        rows = [r.row(stored_at) for r in records]

        def save() -> List[Tuple[int, bool]]:
            # A new book gets its WAL journal; a book's journal mode is never changed after, so
            # that a store that fails (a damaged book, a full disk) leaves the file as it was.
            if self._state() == "empty":
                self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("BEGIN IMMEDIATE")
            try:
                # Another writer may have set the book up since it was inspected.
                if self._state() == "empty":
                    for statement in _SCHEMA:  # inside the transaction: all or nothing
                        self._db.execute(statement)
                saved: List[Tuple[int, bool]] = []
                for row in rows:
                    same = self._db.execute(_SAME, (*row[7:9], *row[1:7], *row[9:])).fetchone()
                    if same is not None:
                        saved.append((same[0], False))
                        continue
                    record_id = self._db.execute(_INSERT, row).lastrowid
                    assert record_id is not None
                    saved.append((record_id, True))
                if before_commit is not None:
                    before_commit(saved)
                self._db.execute("COMMIT")
            except BaseException:
                if self._db.in_transaction:
                    self._db.execute("ROLLBACK")
                raise
            self._created = False  # the book holds its schema now: it stays
            return saved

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
        return self._select(*_where(info_type, info_owner))

    def records(self, info_type: Optional[str] = None,
                info_owner: Optional[str] = None) -> Iterator[Record]:
        """The records one by one, oldest first: memory stays flat however large the book."""
        where, values = _where(info_type, info_owner)
        for row in self._rows(f"SELECT {_COLUMNS} FROM records {where} ORDER BY id", values):
            yield _record(row, self.path)

    def summaries(self, info_type: Optional[str] = None,
                  info_owner: Optional[str] = None) -> Iterator[Summary]:
        """What list shows, record by record: the storage units are never read."""
        where, values = _where(info_type, info_owner)
        for row in self._rows(f"SELECT {_SUMMARY_COLUMNS} FROM records {where} ORDER BY id",
                              values):
            record_id, stored_at, info_type_, info_owner_, d1, d2, d3, ext = row
            yield Summary(record_id, stored_at, info_type_, info_owner_, (d1, d2, d3),
                          _ext_fields(ext, record_id, self.path))

    def integrity_problems(self) -> List[str]:
        """SQLite's integrity_check of the whole file: [] when it finds nothing wrong."""
        def check() -> List[str]:
            return [row[0] for row in self._db.execute("PRAGMA integrity_check")]

        try:
            problems = self._attempt("check the record book", check)
        except RecordBookError as e:
            return [str(e)]
        return [] if problems == ["ok"] else problems

    def _rows(self, query: str, values: Tuple[Any, ...]) -> Iterator[Tuple[Any, ...]]:
        """The rows of a query read in one snapshot, a batch at a time."""
        with _failures(self.path, "read the record book"):
            self._db.execute(f"PRAGMA busy_timeout = {int(BUSY_TIMEOUT * 1000)}")
            if self._state() == "empty":
                return
            self._db.execute("BEGIN")
            try:
                cursor = self._db.execute(query, values)
                while True:
                    batch = cursor.fetchmany(256)
                    if not batch:
                        break
                    yield from batch
            finally:
                if self._db.in_transaction:
                    self._db.execute("COMMIT")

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
            if _busy(e) or _file_problem(e, self.path):
                raise
            if _code(e) == _SQLITE_CORRUPT:
                raise RecordBookError(f"{self.path} is a damaged record book ({e})") from None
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


def _where(info_type: Optional[str], info_owner: Optional[str]) -> Tuple[str, Tuple[str, ...]]:
    clauses: List[str] = []
    values: List[str] = []
    if info_type is not None:
        clauses.append("info_type = ?")
        values.append(info_type)
    if info_owner is not None:
        clauses.append("info_owner = ?")
        values.append(info_owner)
    return ("WHERE " + " AND ".join(clauses) if clauses else ""), tuple(values)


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
        problem = _file_problem(error, path)
        if problem:
            raise RecordBookError(f"could not {doing} in {path}: {problem} ({error})") from None
        if isinstance(error, sqlite3.DatabaseError) and (
                "malformed" in str(error) or _code(error) == _SQLITE_CORRUPT):
            raise RecordBookError(f"{path} is a damaged record book ({error})") from None
        raise RecordBookError(f"could not {doing} in {path}: {error}") from None


def _code(error: BaseException) -> Optional[int]:
    code = getattr(error, "sqlite_errorcode", None)
    return None if code is None else code & 0xFF


def _file_problem(error: BaseException, path: Optional[pathlib.Path] = None) -> Optional[str]:
    """What SQLite's error says about the file (a full disk, an I/O or permission error), or
    None when it is about the content.  SQLite reports a full disk met while it sizes its
    shared-memory file as an I/O error: the free space of the book's file system tells."""
    code = _code(error)
    if code == _SQLITE_IOERR and path is not None and _disk_full(path):
        code = _SQLITE_FULL
    if code in (_SQLITE_CANTOPEN, _SQLITE_READONLY, _SQLITE_PERM) and path is not None:
        if _read_only_mount(path):
            return "the file system is mounted read-only"
        if not _writable_here(path.absolute()):
            return "permission denied (the book or its folder cannot be written)"
    return None if code is None else _FILE_PROBLEMS.get(code)


def _read_only_mount(path: pathlib.Path) -> bool:
    try:
        return bool(os.statvfs(path.absolute().parent).f_flag & os.ST_RDONLY)
    except (OSError, AttributeError):
        return False


def _disk_full(path: pathlib.Path) -> bool:
    try:
        return os.statvfs(path.absolute().parent).f_bavail == 0
    except (OSError, AttributeError):  # AttributeError: no statvfs on this system
        return False


def _busy(error: BaseException) -> bool:
    return isinstance(error, sqlite3.OperationalError) and "locked" in str(error)


def _record(row: Tuple[Any, ...], path: pathlib.Path) -> Record:
    record_id, stored_at, info_type, info_owner, d1, d2, d3, ext, hardware_hash, unit = row
    ext_fields = _ext_fields(ext, record_id, path)
    return Record(record_id, stored_at, info_type, info_owner, (d1, d2, d3), ext_fields,
                  hardware_hash, unit)


def _ext_fields(ext: Optional[str], record_id: int, path: pathlib.Path) -> Optional[Dict[str, str]]:
    try:
        ext_fields = None if ext is None else json.loads(ext)
    except ValueError:
        raise RecordBookError(
            f"{path} is a damaged record book (record {record_id}: extension fields)") from None
    if ext_fields is not None and not (isinstance(ext_fields, dict) and all(
            isinstance(k, str) and isinstance(v, str) for k, v in ext_fields.items())):
        raise RecordBookError(
            f"{path} is a damaged record book (record {record_id}: extension fields)")
    return ext_fields


def _make_folders(folder: pathlib.Path) -> None:
    """Makes the missing folders of the path, each readable by its owner only (0700, whatever
    the umask)."""
    missing = []
    while not folder.exists():
        missing.append(folder)
        if folder.parent == folder:
            break
        folder = folder.parent
    for made in reversed(missing):
        os.mkdir(made, 0o700)
        os.chmod(made, 0o700)


def _remove_empty_book(path: pathlib.Path) -> None:
    """Removes a book file this process made and that holds no record, with its journal files;
    a write-ahead log with content in it means another store is setting the book up: then the
    files stay."""
    journals = [pathlib.Path(f"{path}{suffix}") for suffix in ("-wal", "-shm", "-journal")]
    try:
        if journals[0].exists() and journals[0].stat().st_size:
            return
    except OSError:
        return
    for leftover in (path, *journals):
        try:
            leftover.unlink()
        except OSError:
            pass


def _writable_here(path: pathlib.Path) -> bool:
    """Whether this process can write the book and make its journal files beside it."""
    return os.access(path, os.W_OK) and os.access(path.parent, os.W_OK | os.X_OK)


def _connect(path: pathlib.Path, mode: str) -> sqlite3.Connection:
    uri = "file:" + urllib.parse.quote(str(path.absolute())) + "?" + mode
    return sqlite3.connect(uri, uri=True, timeout=BUSY_TIMEOUT, isolation_level=None)


def open_book(path: pathlib.Path, create: bool, read_only: bool = False) -> RecordBook:
    """Opens the record book at path.  With create, a missing file (and its folders) is made, the
    file readable by its owner only; without it, a missing book is a RecordBookError.  A file
    that is not a record book is refused here, before anything is written.  A symbolic link
    that points nowhere is refused: following it would make a book somewhere else.

    read_only opens the book for reading only (see the module's notes)."""
    path = pathlib.Path(path)
    if path.is_symlink() and not path.exists():
        raise RecordBookError(f"{path} is a symbolic link to nothing ({os.readlink(path)}); "
                              "nothing was created")
    if path.is_dir():
        raise RecordBookError(f"{path} is a folder, not a record book")
    created = False
    if not path.exists():
        if not create:
            raise RecordBookError(f"no record book at {path} (nothing has been stored there yet)")
        try:
            _make_folders(path.parent)
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            created = True
        except FileExistsError:
            pass  # another store made it a moment ago
        except OSError as e:
            raise RecordBookError(f"cannot create the record book {path}: {e.strerror}") from None
    if not read_only:
        modes = ["mode=rw"]
    elif _writable_here(path):
        modes = ["mode=rw", "mode=ro"]  # query_only below; mode=ro if the disk is full
    else:
        modes = ["mode=ro"]
    if read_only and not os.path.exists(f"{path}-wal"):
        modes.append("immutable=1")  # nobody is writing: the last resort on read-only media
    journals = [pathlib.Path(f"{path}-wal"), pathlib.Path(f"{path}-shm")]
    existed = [j.exists() for j in journals]
    try:
        return _open(path, modes, created, read_only)
    except BaseException:
        # An open that failed (a full disk, a read-only folder) may have left the journal files
        # it began to make; they hold nothing (an empty log), so they go again.
        try:
            if not any(existed) and not journals[0].stat().st_size:
                for journal in journals:
                    journal.unlink(missing_ok=True)
        except OSError:
            pass
        raise


def _open(path: pathlib.Path, modes: List[str], created: bool, read_only: bool) -> RecordBook:
    error: Optional[BaseException] = None
    for mode in modes:
        book: Optional[RecordBook] = None
        try:
            connection = _connect(path, mode)
            book = RecordBook(path, connection, created, read_only)
            if read_only:
                connection.execute("PRAGMA query_only = ON")
            book._attempt("open the record book", book._state)
            return book
        except sqlite3.Error as e:
            error = e
        except RecordBookError as e:
            if book is not None:
                book.close()
            if not read_only or "could not open" not in str(e) or mode == modes[-1]:
                raise
            error = e
            continue
        except BaseException:
            if book is not None:
                book.close()
            raise
        if book is not None:
            book.close()
    if isinstance(error, RecordBookError):
        raise error
    problem = _file_problem(error, path) if error is not None else None
    raise RecordBookError(f"cannot open the record book {path}: {problem or error}") from None

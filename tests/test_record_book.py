"""The record book on its own, in process: transactions, the same record twice, the default path,
read-only opening and the failures of the file system it lives on."""

import contextlib
import os
import pathlib
import sqlite3
import subprocess

import pytest

from qen.domain.crypto_layer import record_book
from qen.domain.crypto_layer.record_book import NewRecord, RecordBookError, open_book


def new_record(account="a", unit="{}", **fields):
    values = dict(info_type="t", info_owner="o", diffs=("1", None, None), ext_fields=None,
                  extract_account=account, extract_password="p", hardware_hash="h",
                  storage_unit=unit)
    values.update(fields)
    return NewRecord(**values)


def ids(path):
    with contextlib.closing(sqlite3.connect(path)) as c:
        return [row[0] for row in c.execute("SELECT id FROM records ORDER BY id")]


def files(folder):
    return sorted(p.name for p in folder.iterdir())


def test_a_failed_add_leaves_no_open_transaction(tmp_path):
    path = tmp_path / "book.db"
    with open_book(path, create=True) as book:
        assert book.save(new_record("first"))[0] == 1
        with pytest.raises(RecordBookError, match="NOT NULL"):
            book.save(new_record("second", unit=None))  # fails inside the transaction
        assert book.save(new_record("third")) == (2, True)  # the next add starts afresh
        with pytest.raises(RecordBookError):  # a batch is all or nothing
            book.save_all([new_record("fourth"), new_record("fifth", unit=None)])
        assert book.save(new_record("sixth"))[0] == 3
    assert ids(path) == [1, 2, 3]


def test_the_same_record_is_stored_once(tmp_path):
    path = tmp_path / "book.db"
    with open_book(path, create=True) as book:
        assert book.save(new_record()) == (1, True)
        assert book.save(new_record()) == (1, False)
        assert book.add(**vars(new_record())) == 1
        # any difference in fields, credentials or unit is another record
        assert book.save(new_record(diffs=("2", None, None))) == (2, True)
        assert book.save(new_record(ext_fields={"k": "v"})) == (3, True)
        assert book.save(new_record(unit='{"x": 1}')) == (4, True)
        assert book.save_all([new_record(), new_record("b"), new_record("b")]) == [
            (1, False), (5, True), (5, False)]
    assert ids(path) == [1, 2, 3, 4, 5]


def test_a_hook_that_fails_before_the_commit_saves_nothing(tmp_path):
    path = tmp_path / "new" / "book.db"

    def refuse(record_id, is_new):
        assert (record_id, is_new) == (1, True)
        raise OSError("no space left")

    with open_book(path, create=True) as book:
        with pytest.raises(OSError):
            book.save(new_record(), refuse)
    assert files(path.parent) == []  # the new book it made is gone again
    with open_book(path, create=True) as book:
        book.save(new_record())

        def full(record_id, is_new):
            raise OSError("no space left")

        with pytest.raises(OSError):
            book.save(new_record("b"), full)
    assert ids(path) == [1]


@pytest.mark.parametrize("environ, expected", [
    ({"QEN_CRYPTO_DB": "/books/mine.db", "XDG_DATA_HOME": "/data"}, "/books/mine.db"),
    ({"XDG_DATA_HOME": "/data"}, "/data/qen-crypto/records.db"),
    ({"XDG_DATA_HOME": "data"}, "{home}/.local/share/qen-crypto/records.db"),  # relative: ignored
    ({"XDG_DATA_HOME": "./data"}, "{home}/.local/share/qen-crypto/records.db"),
    ({"XDG_DATA_HOME": ""}, "{home}/.local/share/qen-crypto/records.db"),
    ({"QEN_CRYPTO_DB": ""}, "{home}/.local/share/qen-crypto/records.db"),
    ({}, "{home}/.local/share/qen-crypto/records.db"),
])
def test_default_path(environ, expected, monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    assert record_book.default_path(environ) == pathlib.Path(expected.format(home=tmp_path))


def test_list_reads_no_storage_unit(tmp_path):
    path = tmp_path / "book.db"
    with open_book(path, create=True) as book:
        book.save(new_record(ext_fields={"k": "v"}))
        book.save(new_record("b"))
    read = []

    def watch(action, table, column, *_):
        if action == sqlite3.SQLITE_READ and table == "records":
            read.append(column)
        return sqlite3.SQLITE_OK

    with open_book(path, create=False, read_only=True) as book:
        book._db.set_authorizer(watch)
        listed = list(book.summaries())
    assert [(s.id, s.ext_fields) for s in listed] == [(1, {"k": "v"}), (2, None)]
    assert read and not {"storage_unit", "extract_account", "extract_password"} & set(read)


def test_files_and_folders(tmp_path):
    # A dangling symbolic link is refused: following it would make a book elsewhere.
    link = tmp_path / "link.db"
    link.symlink_to(tmp_path / "elsewhere" / "book.db")
    with pytest.raises(RecordBookError, match="symbolic link to nothing"):
        open_book(link, create=True)
    assert not (tmp_path / "elsewhere").exists()

    # Folders it makes are its owner's alone, whatever the umask.
    previous = os.umask(0)
    try:
        with open_book(tmp_path / "a" / "b" / "book.db", create=True) as book:
            book.save(new_record())
    finally:
        os.umask(previous)
    for folder in (tmp_path / "a", tmp_path / "a" / "b"):
        assert folder.stat().st_mode & 0o777 == 0o700, folder
    assert (tmp_path / "a" / "b" / "book.db").stat().st_mode & 0o777 == 0o600


def test_reading_leaves_no_files_behind(tmp_path):
    path = tmp_path / "book.db"
    with open_book(path, create=True) as book:
        book.save(new_record())
    assert files(tmp_path) == ["book.db"]
    with open_book(path, create=False, read_only=True) as book:
        assert [r.id for r in book.all()] == [1]
        with pytest.raises(RecordBookError, match="could not save the record"):
            book.save(new_record("b"))  # read-only means read-only
    assert files(tmp_path) == ["book.db"]
    assert ids(path) == [1]


def mounted(kind, folder, *options):
    """Mounts a tmpfs or a read-only bind mount on folder, or skips when the machine refuses."""
    if kind == "tmpfs":
        command = ["mount", "-t", "tmpfs", "-o", ",".join(options), "tmpfs", str(folder)]
        steps = [command]
    else:
        steps = [["mount", "--bind", options[0], str(folder)],
                 ["mount", "-o", "remount,ro,bind", str(folder)]]
    done = []
    for command in steps:
        r = subprocess.run(command, capture_output=True, text=True)
        if r.returncode != 0:
            for _ in done:
                subprocess.run(["umount", str(folder)], capture_output=True)
            pytest.skip(f"cannot mount here ({' '.join(command[:3])}: {r.stderr.strip()})")
        done.append(command)
    return folder


@pytest.fixture
def mount(tmp_path):
    """mount(kind, *options) -> a mounted folder, unmounted after the test."""
    made = []

    def make(kind, *options):
        folder = tmp_path / f"mount{len(made)}"
        folder.mkdir()
        mounted(kind, folder, *options)
        made.append(folder)
        return folder

    yield make
    for folder in reversed(made):
        subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def test_a_book_on_a_read_only_mount_is_read(tmp_path, mount):
    source = tmp_path / "source"
    source.mkdir()
    with open_book(source / "book.db", create=True) as book:
        book.save(new_record())
    readonly = mount("bind", str(source))
    with open_book(readonly / "book.db", create=False, read_only=True) as book:
        assert [r.id for r in book.all()] == [1]
        assert [s.id for s in book.summaries()] == [1]
        assert book.integrity_problems() == []
    with pytest.raises(RecordBookError) as refused:
        with open_book(readonly / "book.db", create=True) as book:
            book.save(new_record("b"))
    assert "read-only" in str(refused.value) and "not a qen-crypto" not in str(refused.value)
    assert files(source) == ["book.db"]


def fill(folder):
    """Fills the file system of folder to the last byte."""
    with open(folder / "filler", "wb", buffering=0) as f:
        for size in (65536, 1):
            with contextlib.suppress(OSError):
                while True:
                    f.write(b"\0" * size)


def test_a_full_disk_is_named_and_leaves_nothing(mount):
    disk = mount("tmpfs", "size=1m")
    with open_book(disk / "book.db", create=True) as book:
        book.save(new_record())
    fill(disk)
    before = {name: (disk / name).read_bytes() for name in files(disk) if name != "filler"}
    with pytest.raises(RecordBookError) as full:
        with open_book(disk / "book.db", create=True) as book:
            book.save(new_record("b", unit="x" * 200_000))
    assert "the disk is full" in str(full.value)
    with pytest.raises(RecordBookError) as full:
        with open_book(disk / "new.db", create=True) as book:
            book.save(new_record())
    assert "not a qen-crypto" not in str(full.value)
    after = {name: (disk / name).read_bytes() for name in files(disk) if name != "filler"}
    assert after == before  # no new book, no journal left, the old book unchanged
    with open_book(disk / "book.db", create=False, read_only=True) as book:
        assert [r.id for r in book.all()] == [1]

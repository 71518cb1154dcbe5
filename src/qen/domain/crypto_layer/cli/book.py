"""The record book as the commands open it: its path, read-only opening for the commands that
only read, and a warning when other users can reach it."""

from __future__ import annotations

import os
import stat
from typing import Any

from .reporting import step
from .run import Run


def open_book(run: Run, create: bool = False, read_only: bool = False) -> Any:
    """The record book of --db, $QEN_CRYPTO_DB or the default path, opened for this command."""
    import pathlib

    from qen.domain.crypto_layer import record_book

    path = pathlib.Path(run.args.db) if run.args.db else record_book.default_path()
    with step("open record book"):
        book = record_book.open_book(path, create, read_only=read_only)
    run.cleanup.callback(book.close)
    warn_if_open_to_others(run, book.path)
    return book


def warn_if_open_to_others(run: Run, path: Any) -> None:
    """A book that other users can read or write, or a folder they can write to (and so swap the
    book), gets a warning.  The folder's read bits are left alone: they show file names only."""
    if os.name != "posix":
        return
    try:
        book_mode = stat.S_IMODE(os.stat(path).st_mode)
        folder = os.path.dirname(os.path.abspath(path))
        folder_mode = os.stat(folder).st_mode
    except OSError:
        return
    if book_mode & 0o077:
        run.reporter.warn("open record book",
                          f"{path} can be read or written by other users (mode {book_mode:04o}); "
                          "chmod 600 it")
    if stat.S_IMODE(folder_mode) & 0o022 and not folder_mode & stat.S_ISVTX:
        run.reporter.warn("open record book",
                          f"other users can write to the folder {folder} (mode "
                          f"{stat.S_IMODE(folder_mode):04o}) and so replace the record book; "
                          "chmod go-w it")

"""The cost of one `qen-crypto store` into a large record book against a new one: a store must
not read the whole book (it used to run quick_check over every page)."""

from __future__ import annotations

import contextlib
import io
import os
import statistics
import sys
import tempfile
import time
from typing import Iterator

from run import Report

ROOT_KEY = "Qk7vR2mX9pLs4TnW_1733985296417583"
HOST = ("BFEBFBFF000906EA", "S4EWNX0R123456W", "BOARD-0001")  # no commands run while timing


def cases():
    return []


def fill_book(path: str, megabytes: int) -> None:
    """A book of about that size: records with 100 KB storage units, saved in a few batches."""
    from qen.domain.crypto_layer import record_book

    unit = "x" * 100_000
    with record_book.open_book(path, create=True) as book:
        for batch in range(megabytes // 10):
            book.save_all([record_book.NewRecord(
                "t", "o", (str(batch), str(n), None), None, f"a{batch}-{n}", "p", "h", unit)
                for n in range(100)])


@contextlib.contextmanager
def quiet() -> Iterator[None]:
    saved = sys.stdout, sys.stderr
    sys.stdout = sys.stderr = io.TextIOWrapper(io.BytesIO(), encoding="utf-8")
    try:
        yield
    finally:
        sys.stdout, sys.stderr = saved


def store_seconds(db: str, rounds: int) -> float:
    """Median seconds of one in-process store into db, each of new content."""
    from qen.domain.crypto_layer import host_identity
    from qen.domain.crypto_layer.cli import main

    original = host_identity.get_hardware_info
    host_identity.get_hardware_info = lambda: HOST
    os.environ["QEN_ROOT_KEY"] = ROOT_KEY
    times = []
    try:
        for n in range(rounds):
            started = time.perf_counter()
            with quiet():
                code = main(["store", "--db", db, "--type", "t", "--owner", "o", "--content",
                             f"content {n} {time.time_ns()}"])
            times.append(time.perf_counter() - started)
            if code != 0:
                raise AssertionError(f"store into {db} failed with {code}")
    finally:
        host_identity.get_hardware_info = original
        del os.environ["QEN_ROOT_KEY"]
    return statistics.median(times)


def reports(quick: bool):
    megabytes, rounds = (10, 3) if quick else (100, 15)
    with tempfile.TemporaryDirectory() as folder:
        large = os.path.join(folder, "large.db")
        fill_book(large, megabytes)
        size = os.path.getsize(large) / 1e6
        fresh = [os.path.join(folder, f"new{n}.db") for n in range(2)]
        store_seconds(fresh[0], 1)  # warm up imports
        new_book = store_seconds(fresh[1], rounds)
        large_book = store_seconds(large, rounds)
        import sqlite3

        with contextlib.closing(sqlite3.connect(large)) as c:
            started = time.perf_counter()
            c.execute("PRAGMA quick_check").fetchall()
            quick_check = time.perf_counter() - started
    ratio = large_book / new_book
    yield Report(f"store into a {size:.0f} MB book vs a new book",
                 f"{large_book * 1e3:.1f} ms vs {new_book * 1e3:.1f} ms = {ratio:.2f}x",
                 ok=ratio <= 1.5, target="<= 1.50x")
    yield Report(f"quick_check of that {size:.0f} MB book (no longer per store)",
                 f"{quick_check * 1e3:.1f} ms")

"""list: the stored records, without any secret; the storage units are never read."""

from __future__ import annotations

import argparse
from typing import Any, Dict, Iterator

from ..book import open_book
from ..options import Result, add_command, db_option
from ..reporting import step
from ..run import Run


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "list",
                    "List the stored records: id, time, type, owner and fields, without any "
                    "secret.", run, text)
    p.add_argument("--type", metavar="T", help="only records of this type")
    p.add_argument("--owner", metavar="O", help="only records of this owner")
    db_option(p)


def run(run: Run) -> Result:
    args = run.args
    book = open_book(run, read_only=True)

    def records() -> Iterator[Dict[str, Any]]:
        # Read while the answer is written, record by record: memory stays flat.
        with step("read record book"):
            for r in book.summaries(args.type, args.owner):
                yield {"id": r.id, "stored_at": r.stored_at, "info_type": r.info_type,
                       "info_owner": r.info_owner, "diff1": r.diffs[0], "diff2": r.diffs[1],
                       "diff3": r.diffs[2], "ext": r.ext_fields}

    return {"db": str(book.path), "records": records()}


def fields(r: Dict[str, Any]) -> str:
    parts = [f"diff{n}={r[f'diff{n}']}" for n in (1, 2, 3) if r[f"diff{n}"] is not None]
    parts += [f"{k}={v}" for k, v in (r["ext"] or {}).items()]
    return "  ".join(parts)


def text(r: Result) -> Iterator[str]:
    empty = True
    for rec in r["records"]:
        if empty:
            yield f"{'ID':>5}  {'STORED AT (UTC)':25}  TYPE / OWNER / FIELDS"
            empty = False
        shown = fields(rec)
        yield (f"{rec['id']:>5}  {rec['stored_at']:25}  {rec['info_type']} / {rec['info_owner']}"
               + (f" / {shown}" if shown else ""))
    if empty:
        yield f"no records in {r['db']}"

"""host: this host's identifiers, how each was collected, and the host identity hash."""

from __future__ import annotations

import argparse
from typing import Any, Dict, Iterator

from ..options import Result, add_command
from ..run import Run


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    add_command(sub, common, "host", "Show this host's identifiers, how each was collected, and "
                "the host identity hash.", run, text)


def run(run: Run) -> Result:
    host = run.host()
    return {k: host[k] for k in ("cpu_serial", "disk_id", "motherboard_serial", "status",
                                 "host_identity", "host_identity_error")}


def _kind(entry: Dict[str, Any]) -> str:
    if entry["unknown"]:
        return "unknown: every source failed"
    if entry["failed"]:
        return "degraded: a weaker source"
    return "genuine"


def text(r: Result) -> Iterator[str]:
    status = r["status"]
    yield f"CPU serial:           {r['cpu_serial']}  ({_kind(status['cpu'])})"
    yield f"disk ID:              {r['disk_id']}  ({_kind(status['disk'])})"
    yield (f"motherboard serial:   {r['motherboard_serial']}  "
           f"({_kind(status['motherboard'])})")
    if r["host_identity"] is not None:
        yield f"host identity hash:   {r['host_identity']}"
    else:
        yield f"host identity hash:   refused ({r['host_identity_error']})"

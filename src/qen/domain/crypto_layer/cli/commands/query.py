"""query: the query credentials of a type and an agent with this host's disk ID."""

from __future__ import annotations

import argparse
from typing import Any, Iterator

from ..options import Result, add_command, root_key_options
from ..reporting import step
from ..run import Run


def add(sub: Any, common: argparse.ArgumentParser) -> None:
    p = add_command(sub, common, "query",
                    "Derive the query credentials for a type and an agent with this host's disk "
                    "ID.", run, text)
    root_key_options(p)
    p.add_argument("--type", required=True, metavar="T", help="information type")
    p.add_argument("--agent", required=True, metavar="A", help="agent name")


def run(run: Run) -> Result:
    from qen.domain.crypto_layer import access_minter

    args = run.args
    material = run.material()
    disk_id = run.host()["disk_id"]
    with step("query credentials"):
        account, password = access_minter.generate_query_credentials(
            args.type, args.agent, disk_id, material["weight_param"], material["salts"])
    return {"info_type": args.type, "agent_name": args.agent, "disk_id": disk_id,
            "extract_account": account, "extract_password": password}


def text(r: Result) -> Iterator[str]:
    yield f"information type:     {r['info_type']}"
    yield f"agent:                {r['agent_name']}"
    yield f"disk ID:              {r['disk_id']}"
    yield f"query account:        {r['extract_account']}"
    yield f"query password:       {r['extract_password']}"

"""The entry point: parse, run one command, write its answer, report its outcome."""

from __future__ import annotations

import argparse
import contextlib
import json
import logging
import sys
from typing import Any, Iterator, List, Optional, Sequence

from .commands import COMMANDS
from .options import Parser, Result, check_arguments
from .output import write_file, write_stdout
from .reporting import EXIT_OK, PROG, Failure, Finished, Reporter, UsageError
from .run import Run

LAYER_LOGGER = "qen.domain.crypto_layer"


def version() -> str:
    from importlib import metadata

    try:
        return metadata.version("qen-crypto-layer")
    except metadata.PackageNotFoundError:
        return "unknown"


def build_parser() -> argparse.ArgumentParser:
    # Options every subcommand takes; also accepted before the subcommand.
    common = Parser(add_help=False)
    common.add_argument("--json", action="store_true", default=argparse.SUPPRESS,
                        help="print one JSON document; errors and warnings are JSON on stderr")
    common.add_argument("-v", "--verbose", action="store_true", default=argparse.SUPPRESS,
                        help="show the layer's log records and every warning on stderr")
    common.add_argument("--require-stable-host", action="store_true", default=argparse.SUPPRESS,
                        help="refuse to go on when a host identifier is degraded (ends in _FAIL)")
    parser = Parser(
        prog=PROG, parents=[common],
        description="Keep records through the QEN cryptographic layer on this machine.")
    parser.add_argument("--version", action="version", version=f"{PROG} {version()}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND",
                                parser_class=Parser)
    for command in COMMANDS:
        command.add(sub, common)
    return parser


@contextlib.contextmanager
def layer_logging(verbose: bool) -> Iterator[None]:
    """-v shows the layer's log records on stderr; otherwise they are dropped, so that an
    error-level record does not add a second line to a failure."""
    logger = logging.getLogger(LAYER_LOGGER)
    handler: logging.Handler
    if verbose:
        handler = logging.StreamHandler(sys.stderr)
        handler.setFormatter(logging.Formatter("%(name)s %(levelname)s: %(message)s"))
    else:
        handler = logging.NullHandler()
    level = logger.level
    logger.addHandler(handler)
    if verbose:
        logger.setLevel(logging.DEBUG)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


def json_chunks(value: Any, indent: int = 2, level: int = 0) -> Iterator[str]:
    """The JSON text of value, piece by piece; a list given as an iterator is read while it is
    written, so that a long listing never sits whole in memory."""
    if isinstance(value, dict):
        if not value:
            yield "{}"
            return
        pad, inner = " " * (indent * level), " " * (indent * (level + 1))
        yield "{"
        for i, (key, item) in enumerate(value.items()):
            yield ("," if i else "") + "\n" + inner + json.dumps(key, ensure_ascii=False) + ": "
            yield from json_chunks(item, indent, level + 1)
        yield "\n" + pad + "}"
    elif isinstance(value, (list, tuple)) or isinstance(value, Iterator):
        pad, inner = " " * (indent * level), " " * (indent * (level + 1))
        empty = True
        for item in value:
            yield ("[" if empty else ",") + "\n" + inner
            empty = False
            yield from json_chunks(item, indent, level + 1)
        yield "[]" if empty else "\n" + pad + "]"
    else:
        yield json.dumps(value, ensure_ascii=False)


def answer(args: argparse.Namespace, result: Result) -> None:
    """Writes a command's answer: its text form, or the JSON document with --json; to standard
    output, or with --output to that file."""
    output: Optional[str] = getattr(args, "output", None)
    if args.json:
        chunks: Iterator[str] = json_chunks(result)
        if output is not None:
            write_file(("".join(chunks) + "\n").encode("utf-8"), output)
        else:
            write_stdout(_then_newline(chunks))
    elif output is not None:
        text = result["content"] if "content" in result else result["plaintext"]
        write_file(text.encode("utf-8"), output)
    else:
        write_stdout(line + "\n" for line in args.render(result))


def _then_newline(chunks: Iterator[str]) -> Iterator[str]:
    yield from chunks
    yield "\n"


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    reporter = Reporter("--json" in argv)
    saved: List[int] = []
    try:
        with contextlib.ExitStack() as cleanup:
            args = build_parser().parse_args(argv)
            for name in ("json", "verbose", "require_stable_host"):
                if not hasattr(args, name):
                    setattr(args, name, False)
            reporter.json = args.json
            check_arguments(args)
            cleanup.enter_context(layer_logging(args.verbose))
            run = Run(args, reporter, cleanup, lambda result: answer(args, result))
            saved = run.saved
            result = args.run(run)
            if not run.answered:
                answer(args, result)
        return EXIT_OK
    except Finished as f:
        return f.status
    except Failure as f:
        return reporter.failure(f, saved)
    except UsageError as e:
        return reporter.usage(e)
    except KeyboardInterrupt:
        return reporter.interrupted(saved)

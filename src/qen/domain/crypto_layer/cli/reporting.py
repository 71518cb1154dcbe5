"""How the tool reports: exit statuses, the errors a command raises, and the Reporter that
writes failures and warnings to stderr (plain lines, or one JSON object per line)."""

from __future__ import annotations

import argparse
import contextlib
import json
import sys
from typing import Dict, Iterator, List, Optional

PROG = "qen-crypto"

EXIT_OK = 0
EXIT_FAILURE = 1  # a step failed; nothing was saved
EXIT_USAGE = 2  # a command line that cannot be run
EXIT_SAVED = 3  # a failure or an interrupt after records were saved: they are kept
EXIT_INTERRUPTED = 130  # an interrupt before anything was saved


class UsageError(Exception):
    """A command line that argparse accepts but that is still wrong (e.g. --ext without '=')."""

    def __init__(self, message: str, parser: Optional[argparse.ArgumentParser] = None) -> None:
        super().__init__(message)
        self.parser = parser


class Failure(Exception):
    """A step that failed: reported as one line naming the step, exit code 1."""

    def __init__(self, step: str, message: str, kind: Optional[str] = None) -> None:
        super().__init__(message)
        self.step, self.message, self.kind = step, message, kind


class Finished(Exception):
    """--help or --version was printed: the command ends with this status."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


@contextlib.contextmanager
def step(name: str) -> Iterator[None]:
    """Runs one step: any error of the layer, the record book or the system becomes a Failure
    that names the step."""
    try:
        yield
    except (Failure, UsageError):
        raise
    except Exception as e:  # the layer's errors: one clear line, no traceback
        kind = None if getattr(e, "plain_message", False) else type(e).__name__
        raise Failure(name, str(e) or type(e).__name__, kind) from e


def saved_note(saved: List[int]) -> str:
    """What a failure after a commit adds to its line: which records are kept."""
    if len(saved) == 1:
        return f"record {saved[0]} was saved"
    return f"{len(saved)} records were saved (ids {saved[0]} to {saved[-1]})"


class Reporter:
    """Where warnings and errors go: plain lines on stderr, or one JSON object per line."""

    def __init__(self, json_mode: bool) -> None:
        self.json = json_mode
        self.warnings: List[Dict[str, str]] = []

    def _line(self, text: str) -> None:
        try:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass  # nowhere left to report to

    def _error(self, message: str, step_name: str, kind: Optional[str], code: int) -> None:
        self._line(json.dumps({"error": message, "step": step_name, "type": kind,
                               "exit_code": code}, ensure_ascii=False))

    def warn(self, step_name: str, message: str) -> None:
        self.warnings.append({"step": step_name, "warning": message})
        if self.json:
            self._line(json.dumps({"warning": message, "step": step_name}, ensure_ascii=False))
        else:
            self._line(f"{PROG}: warning: {message}")

    def failure(self, f: Failure, saved: List[int]) -> int:
        """Reports the failure; returns its exit status (EXIT_SAVED once records were saved)."""
        detail = f"{f.kind}: {f.message}" if f.kind else f.message
        code = EXIT_FAILURE
        if saved:
            detail, code = f"{detail}; {saved_note(saved)}", EXIT_SAVED
        if self.json:
            self._error(f"{f.message}; {saved_note(saved)}" if saved else f.message, f.step,
                        f.kind, code)
        else:
            self._line(f"{PROG}: error: {f.step}: {detail}")
        return code

    def usage(self, e: UsageError) -> int:
        if self.json:
            self._error(str(e), "read arguments", "usage", EXIT_USAGE)
        elif e.parser is not None:
            self._line(e.parser.format_usage().rstrip("\n"))
            self._line(f"{e.parser.prog}: error: {e}")
        else:
            self._line(f"{PROG}: error: {e}")
        return EXIT_USAGE

    def interrupted(self, saved: List[int]) -> int:
        message = f"interrupted after {saved_note(saved)}" if saved else "interrupted"
        code = EXIT_SAVED if saved else EXIT_INTERRUPTED
        if self.json:
            self._error(message, "interrupted", None, code)
        else:
            self._line(f"{PROG}: {message}")
        return code

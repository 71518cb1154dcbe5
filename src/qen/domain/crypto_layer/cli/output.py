"""Where a command's answer goes: standard output, checked to the last byte, or a file that is
replaced only once the new one is complete."""

from __future__ import annotations

import os
import select
import stat
import struct
import sys
import tempfile
import time
from typing import Any, Iterable

from .reporting import Failure

CHUNK = 1 << 16
STALL = 2.0  # seconds without a byte read before the wait for a pipe's reader ends


def write_stdout(chunks: Iterable[str]) -> None:
    """Writes the texts to standard output and waits until a pipe's reader has taken every byte.

    A write error, a closed pipe or a reader that goes away with bytes still unread in the pipe is
    a Failure: the output was cut short.  Standard output then points to /dev/null so that the
    interpreter's final flush cannot fail a second time."""
    try:
        out = sys.stdout.buffer
        pending = []
        size = 0
        for text in chunks:
            data = text.encode("utf-8", "surrogateescape")
            pending.append(data)
            size += len(data)
            if size >= CHUNK:
                out.write(b"".join(pending))
                pending, size = [], 0
        out.write(b"".join(pending))
        out.flush()
        _wait_for_reader(out)
    except (OSError, ValueError, AttributeError) as e:  # AttributeError: no stdout at all
        _silence_stdout()
        if isinstance(e, (BrokenPipeError, AttributeError)):
            raise Failure("write output", "standard output was closed; the output was cut "
                                          "short") from None
        reason = e.strerror if isinstance(e, OSError) and e.strerror else str(e)
        raise Failure("write output", f"cannot write to standard output: {reason}") from None


def _wait_for_reader(out: Any) -> None:
    """On a pipe, waits until its reader has read every byte written to it.  A reader that closes
    the pipe first (`| head -c 100`) has cut the output short: BrokenPipeError.

    A reader that is still there but reads nothing for STALL seconds may be waiting for this
    process to end before it reads (a parent that waits for its child first): the wait ends
    there rather than hang both."""
    try:
        import fcntl
        import termios

        fd = out.fileno()
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            return
        poller = select.poll()
        poller.register(fd, select.POLLERR)
    except (ImportError, OSError, ValueError, AttributeError):
        return  # not a descriptor this check can watch
    last, since = -1, time.monotonic()
    while True:
        try:
            unread = struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]
        except OSError:
            return  # a system that cannot say how much is unread
        if unread == 0:
            return
        if unread != last:
            last, since = unread, time.monotonic()
        elif time.monotonic() - since > STALL:
            return
        for _, events in poller.poll(50):
            if events & select.POLLERR:
                raise BrokenPipeError


def _silence_stdout() -> None:
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def write_file(data: bytes, path: str) -> None:
    """Writes data to a new file (mode 0600) next to the target and renames it over the target
    once it is complete and on disk: whatever fails, the target is either the old file or the
    whole new one.  A symbolic link is followed to the file it names; a dangling one is refused."""
    if os.path.islink(path) and not os.path.exists(path):
        raise Failure("write output", f"{path} is a symbolic link to nothing; nothing was written")
    target = os.path.realpath(path)
    if os.path.isdir(target):
        raise Failure("write output", f"{path} is a folder; nothing was written")
    folder = os.path.dirname(target)
    try:
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=f".{os.path.basename(target)}.",
                                         suffix=".part")
    except OSError as e:
        raise Failure("write output", f"cannot write {path}: {e.strerror or e}; nothing was "
                                      "written") from None
    try:
        with open(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, target)
    except BaseException as e:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise Failure("write output", f"cannot write {path}: {e.strerror or e}; "
                                          f"{path} was left as it was") from None
        raise

"""Files of the command line: inputs opened for reading, outputs written without clobbering.

In:  paths as the command line gives them ("-" for standard input or output), and for an output a
     function that writes its bytes to a binary file.
Out: an open Input (a regular file or a pipe, with its size where known); an output written
     through a temporary file beside it, synced and renamed into place; or a CliError that says in
     plain words why not.

An output is only ever a new file or a replaced regular file (with `force`): a symbolic link, a
directory, a FIFO, a device or a socket is refused, as is a file that is one of the run's inputs.
Nothing is left behind: the temporary file is removed on every exit this process can catch (an
exception, SIGINT, SIGTERM, SIGHUP), and the leftovers of a run that was killed are recognised by
their name and their lock and removed by the next run that writes into the same directory.
"""

from __future__ import annotations

import contextlib
import errno
import os
import re
import secrets
import signal
import stat
import sys
import time
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from pathlib import Path
from types import FrameType
from typing import BinaryIO

try:
    import fcntl
except ImportError:  # no POSIX locks: stale files are judged by their PID and age alone
    fcntl = None  # type: ignore[assignment]

STDIO = "-"
STALE_AGE = 24 * 3600.0  # seconds untouched after which a temporary file is stale whoever made it
WRITE_CHUNK = 1 << 24  # bytes per write: a signal is handled between two of them
TEMP_MARK = ".morvex-tmp-"
_TEMP_NAME = re.compile(r"\..*" + re.escape(TEMP_MARK) + r"(\d+)-[0-9a-f]{8}", re.DOTALL)

Identity = tuple[int, int]  # st_dev, st_ino


class CliError(Exception):
    """A problem with one input or output, reported as one line."""


class Stopped(BaseException):
    """SIGTERM or SIGHUP arrived (SIGINT stays KeyboardInterrupt); the command ends with 128 + signum."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# ---- signals and the temporary files they must not leave behind ---------------------------------

_live: set[str] = set()  # temporary files of this process, removed on any exit
_defer_depth = 0
_pending: int | None = None


def _on_signal(signum: int, frame: FrameType | None) -> None:
    global _pending
    if _defer_depth:
        _pending = _pending or signum
        return
    if signum == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(signum)


@contextlib.contextmanager
def _deferred() -> Iterator[None]:
    """Holds a signal back while a temporary file is created, renamed or removed, so that its name
    is always in `_live` while it exists; the signal takes effect at the end of the block."""
    global _defer_depth, _pending
    _defer_depth += 1
    try:
        yield
    finally:
        _defer_depth -= 1
        if not _defer_depth and _pending is not None:
            signum, _pending = _pending, None
            _on_signal(signum, None)


@contextlib.contextmanager
def signals_handled() -> Iterator[None]:
    """Turns SIGINT, SIGTERM and SIGHUP into exceptions for the time of a command, so that the
    command unwinds and removes its temporary files, and removes any left at the end. A signal
    that is ignored (nohup, a background job) stays ignored; outside the main thread (an embedding
    program) nothing is installed."""
    saved: dict[int, object] = {}
    try:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            current = signal.getsignal(sig)
            if current in (signal.SIG_DFL, signal.default_int_handler):
                saved[sig] = current
                signal.signal(sig, _on_signal)
    except ValueError:  # not the main thread
        pass
    try:
        yield
    finally:
        with _deferred():
            remove_temporaries()
        for signum, handler in saved.items():
            signal.signal(signum, handler)  # type: ignore[arg-type]


def remove_temporaries() -> None:
    for path in list(_live):
        with contextlib.suppress(OSError):
            os.unlink(path)
        _live.discard(path)


# ---- kinds of files ------------------------------------------------------------------------------


_KINDS = {
    stat.S_IFREG: "a regular file",
    stat.S_IFDIR: "a directory",
    stat.S_IFLNK: "a symbolic link",
    stat.S_IFIFO: "a FIFO (named pipe)",
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFSOCK: "a socket",
}


def _kind(mode: int) -> str:
    return _KINDS.get(stat.S_IFMT(mode), "not a regular file")


def label(arg: str) -> str:
    """The name of an input in messages."""
    return "standard input" if arg == STDIO else arg


def identity(arg: str) -> Identity | None:
    """What a same-file check compares: the file an input argument reads, links followed."""
    try:
        st = os.fstat(0) if arg == STDIO else os.stat(arg)
    except OSError:
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


# ---- inputs --------------------------------------------------------------------------------------


@dataclass
class Input:
    name: str  # for messages
    file: BinaryIO
    size: int | None  # a regular file's size from the position it was opened at; None for a pipe


def _refuse_input(name: str, mode: int) -> None:
    """Refuses what is not a regular file or a pipe; the caller names the input."""
    if stat.S_ISREG(mode) or stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode):
        return
    what = "a terminal" if name == "standard input" and os.isatty(0) else _kind(mode)
    raise CliError(f"cannot read {what} (only regular files and pipes)")


@contextlib.contextmanager
def open_input(arg: str) -> Iterator[Input]:
    """Opens an input argument: "-" is standard input. Only regular files and pipes are read: a
    device such as a terminal or an endless generator, or a directory, is refused before it is
    opened. A named pipe waits for its writer, as it does for any reader."""
    if arg == STDIO:
        st = os.fstat(0)
        _refuse_input("standard input", st.st_mode)
        f: BinaryIO = os.fdopen(0, "rb", closefd=False)
    else:
        _refuse_input(arg, os.stat(arg).st_mode)
        f = open(arg, "rb")  # noqa: SIM115 - closed below
        st = os.fstat(f.fileno())
        _refuse_input(arg, st.st_mode)  # what was opened, should the name have changed meanwhile
    try:
        size = None
        if stat.S_ISREG(st.st_mode):
            size = max(st.st_size - f.tell(), 0)
        yield Input(label(arg), f, size)
    finally:
        f.close()


def read_exactly(f: BinaryIO, out: memoryview) -> int:
    """Fills `out` from `f` in pieces, so that a signal is handled between two of them; returns
    the bytes read (fewer only at the end of the file)."""
    got = 0
    while got < len(out):
        n = f.readinto(out[got : got + WRITE_CHUNK])  # type: ignore[attr-defined]
        if not n:
            break
        got += n
    return got


def write_chunks(f: BinaryIO, data: bytes | memoryview) -> None:
    """Writes all of `data` in pieces (a signal is handled between two of them). A buffered
    writer may take fewer bytes than it is given without an error (a pipe whose reader went
    away: the error comes with the next write), so the count is followed."""
    view = memoryview(data).cast("B")
    pos = 0
    while pos < len(view):
        n = f.write(view[pos : pos + WRITE_CHUNK])
        if not n:
            raise OSError(errno.EIO, "the output took no bytes")
        pos += n


# ---- outputs -------------------------------------------------------------------------------------


def _space_problem(exc: OSError, what: str) -> CliError:
    if exc.errno == errno.ENOSPC:
        return CliError(f"no space left on device while writing {what}")
    if exc.errno == errno.EDQUOT:
        return CliError(f"disk quota exceeded while writing {what}")
    return CliError(f"cannot write {what}: {exc.strerror or exc}")


class Outputs:
    """Writes the outputs of one command. `inputs`: the files the command reads, by identity, so
    that none of them is written over; `notice`: where the removal of a stale temporary file is
    told."""

    def __init__(self, force: bool, inputs: dict[Identity, str], notice: Callable[[str], None]) -> None:
        self.force = force
        self.inputs = inputs
        self.notice = notice
        self._swept: set[str] = set()

    def check(self, dst: str) -> None:
        """Refuses an output that may not be written, before any work is done for it."""
        if dst == STDIO:
            self._check_stdout()
        else:
            self._check_path(dst)

    def write(self, dst: str, write: Callable[[BinaryIO], object]) -> None:
        """Writes an output: "-" streams to standard output; a path is written through a
        temporary file in its directory, synced, and renamed over the target (or linked to it,
        when the target must not exist yet), and its directory is synced after."""
        if dst == STDIO:
            self._write_stdout(write)
        else:
            self._write_path(dst, write)

    # standard output

    def _check_stdout(self) -> None:
        if os.isatty(1):
            raise CliError("standard output is a terminal; redirect it to a file or a pipe")
        st = os.fstat(1)
        src = self.inputs.get((st.st_dev, st.st_ino)) if stat.S_ISREG(st.st_mode) else None
        if src is not None:
            raise CliError(f"standard output is the input {src} (the same file)")

    def _write_stdout(self, write: Callable[[BinaryIO], object]) -> None:
        self._check_stdout()
        sys.stdout.flush()
        out = sys.stdout.buffer
        try:
            write(out)
            out.flush()
        except BrokenPipeError:
            # Nothing more can reach the reader; send what is still buffered nowhere, so that the
            # interpreter does not fail again while flushing standard output at exit.
            with contextlib.suppress(OSError):
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, 1)
                os.close(devnull)
            raise CliError("standard output was closed before the output was complete") from None
        except OSError as exc:
            raise _space_problem(exc, "standard output") from None

    # paths

    def _check_path(self, dst: str) -> os.stat_result | None:
        """The status of the regular file that `dst` replaces, or None where there is none."""
        try:
            st = os.lstat(dst)
        except FileNotFoundError:
            return None
        except OSError as exc:
            raise CliError(f"cannot write {dst}: {exc.strerror}") from None
        mode = st.st_mode
        if stat.S_ISLNK(mode):
            raise CliError(f"{dst} is a symbolic link; morvex does not write through links (name the file it points to)")
        if stat.S_ISFIFO(mode):
            raise CliError(
                f"{dst} is a FIFO (named pipe), not a regular file; to write into it, give - as the "
                "output and redirect standard output to it"
            )
        if stat.S_ISDIR(mode):
            raise CliError(f"{dst} is a directory (use -o DIR to write into it)")
        if not stat.S_ISREG(mode):
            raise CliError(f"{dst} is {_kind(mode)}, not a regular file; morvex replaces regular files only")
        src = self.inputs.get((st.st_dev, st.st_ino))
        if src is not None:
            raise CliError(f"{dst} is the same file as the input {src}; choose another output")
        if not self.force:
            raise CliError(f"{dst} exists (use --force to overwrite)")
        return st

    def _write_path(self, dst: str, write: Callable[[BinaryIO], object]) -> None:
        replaced = self._check_path(dst)
        target = Path(dst)
        directory = str(target.parent)
        self._sweep(directory)
        # The output's name shows in the temporary one, cut so that the whole stays a valid name.
        short = os.fsdecode(os.fsencode(target.name)[:180])
        tmp = os.path.join(directory, f".{short}{TEMP_MARK}{os.getpid()}-{secrets.token_hex(4)}")
        with _deferred():
            try:
                fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except OSError as exc:
                raise CliError(f"cannot write {dst}: {exc.strerror}") from None
            _live.add(tmp)
            if fcntl is not None:
                with contextlib.suppress(OSError):  # no locks here: the PID in the name still tells
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        try:
            try:
                if replaced is not None:  # a replaced file keeps its permissions (a private one stays private)
                    os.fchmod(fd, stat.S_IMODE(replaced.st_mode) & 0o777)
                with os.fdopen(fd, "wb") as f:
                    write(f)
                    f.flush()
                    os.fsync(f.fileno())
            except OSError as exc:
                raise _space_problem(exc, dst) from None
            with _deferred():
                self._commit(tmp, dst)
        except BaseException:
            with _deferred():
                with contextlib.suppress(OSError):
                    os.unlink(tmp)
                _live.discard(tmp)
            raise
        _sync_directory(directory)

    def _commit(self, tmp: str, dst: str) -> None:
        self._check_path(dst)  # again: the target may have changed while the output was made
        try:
            if self.force:
                os.replace(tmp, dst)
            else:
                self._link(tmp, dst)
        except OSError as exc:
            raise CliError(f"cannot write {dst}: {exc.strerror}") from None
        _live.discard(tmp)

    def _link(self, tmp: str, dst: str) -> None:
        """Puts the finished file at `dst` only if nothing is there: a hard link fails if the
        name exists, where a rename would replace whatever was made there meanwhile."""
        try:
            os.link(tmp, dst)
        except FileExistsError:
            raise CliError(f"{dst} exists (use --force to overwrite)") from None
        except OSError as exc:
            if exc.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.ENOTSUP, errno.EMLINK, errno.EXDEV):
                raise
            os.replace(tmp, dst)  # a file system without hard links: checked just before
            return
        os.unlink(tmp)

    def _sweep(self, directory: str) -> None:
        """Removes the temporary files of runs that were killed, once per directory and command."""
        key = os.path.realpath(directory)
        if key in self._swept:
            return
        self._swept.add(key)
        for path in stale_temporaries(directory):
            with contextlib.suppress(OSError):
                os.unlink(path)
                self.notice(f"removed {path}, a temporary file left by an interrupted run")


def _sync_directory(directory: str) -> None:
    """Makes the rename durable. File systems that cannot sync a directory say EINVAL."""
    try:
        fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError as exc:
        if exc.errno not in (errno.EINVAL, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EBADF):
            raise CliError(f"cannot sync {directory}: {exc.strerror}") from None
    finally:
        os.close(fd)


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except OSError:  # EPERM: it exists, under another user
        return True
    return True


def stale_temporaries(directory: str) -> list[str]:
    """Temporary files of this command in `directory` whose writer is gone: nobody holds their
    lock (the writer's lock ends with its process, whatever kills it), and either the PID in their
    name is not running or they have not been touched for STALE_AGE (the PID was reused). The PID
    alone would not do: a writer in another PID namespace (a container sharing the directory) looks
    dead from here, but holds its lock."""
    found: list[str] = []
    try:
        entries = list(os.scandir(directory))
    except OSError:
        return found
    for entry in entries:
        m = _TEMP_NAME.fullmatch(entry.name)
        if m is None or entry.path in _live:
            continue
        try:
            fd = os.open(entry.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode):
                continue
            if fcntl is not None:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    continue  # its writer is at work
                except OSError:
                    pass
            if _pid_alive(int(m.group(1))) and time.time() - st.st_mtime < STALE_AGE:
                continue
            now = os.lstat(entry.path)
            if (now.st_dev, now.st_ino) == (st.st_dev, st.st_ino):
                found.append(entry.path)
        except OSError:
            continue
        finally:
            os.close(fd)
    return found

"""Outputs that are never half-written: each file is written to a temporary
file in its target directory and renamed into place only when complete; on
any failure the temporary file is removed and an existing output is left as
it was. Outputs written within `one_outcome` are renamed together, all or
none. A symbolic link is written through (its target is replaced, the link
kept); a device, a FIFO or a socket is refused, never replaced.
"""

import contextlib
import os
import secrets
import signal
import stat
import tempfile
import threading
from collections.abc import Iterable, Iterator
from contextvars import ContextVar
from pathlib import Path

from .errors import OutputError

# A temporary output is ".<name>.<random>.part" beside its target.
TEMPORARY_SUFFIX = ".part"
HELD_SIGNALS = (signal.SIGINT, signal.SIGTERM)


def check_output_path(output: str | os.PathLike[str], inputs: Iterable[str | os.PathLike[str]] = ()) -> Path:
    """Refuses, before any work, an output that is one of the inputs (also
    through a symbolic link or another spelling of the path), a directory
    (also a path that ends in /), a device, FIFO or socket, or a path whose
    directory is missing or not writable. Returns the path; a symbolic link
    is written through, so its target is what is checked."""
    if str(output).endswith(("/", os.sep)):
        raise OutputError(f"{output}: ends in /, a directory: name the output file")
    output = Path(output)
    for source in inputs:
        if output.resolve() == Path(source).resolve() or _same_file(output, Path(source)):
            raise OutputError(f"{output}: the output would overwrite the input {source}")
    if output.is_dir():
        raise OutputError(f"{output}: is a directory")
    target = _written_path(output)
    directory = target.parent
    if not directory.is_dir():
        raise OutputError(f"{output}: the directory {directory} does not exist")
    if not os.access(directory, os.W_OK | os.X_OK):
        raise OutputError(f"{output}: the directory {directory} is not writable")
    return output


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist
        return False


SPECIAL_FILES = {
    stat.S_IFCHR: "a character device",
    stat.S_IFBLK: "a block device",
    stat.S_IFIFO: "a FIFO",
    stat.S_IFSOCK: "a socket",
}


def _written_path(path: Path) -> Path:
    """The file an output at `path` replaces: `path`, or the target of the
    symbolic link(s) it is. `OutputError` for a device, FIFO or socket: it
    would be replaced by a regular file, and streaming into it cannot be
    undone on failure."""
    if any(hop.parts[:2] == ("/", "proc") for hop in _link_chain(path)):
        raise OutputError(
            f"{path}: is a file descriptor of the process (such as /dev/stdout), a stream, not a file: korval writes "
            "its outputs as files"
        )
    target = Path(os.path.realpath(path)) if path.is_symlink() else path
    try:
        kind = stat.S_IFMT(os.stat(target).st_mode)
    except OSError:  # absent: written anew
        return target
    if kind in SPECIAL_FILES:
        raise OutputError(
            f"{path}: is {SPECIAL_FILES[kind]}, not a regular file: korval writes its outputs as files "
            "(leave the option out to write none)"
        )
    return target


def _link_chain(path: Path) -> Iterator[Path]:
    """The paths the symbolic links from `path` lead through, in turn."""
    for _ in range(40):  # the kernel's own limit on a chain of links
        if not path.is_symlink():
            return
        path = path.parent / os.readlink(path)
        yield path


# The renames `atomic_output` leaves to the `one_outcome` block it runs in.
_PENDING: ContextVar[list[tuple[Path, Path]] | None] = ContextVar("pending_outputs", default=None)


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[Path]:
    """Yields a temporary path beside `path` (beside the target of a
    symbolic link) to write to; renames it onto that file when the block
    completes (or, within `one_outcome`, when that completes), removes it
    when the block raises. An `OSError` of the block is an `OutputError`."""
    path = Path(path)
    target = _written_path(path)
    try:
        handle, name = tempfile.mkstemp(prefix=f".{target.name}.", suffix=TEMPORARY_SUFFIX, dir=target.parent)
    except OSError as error:
        raise OutputError(f"{path}: cannot write in {target.parent} ({error.strerror})") from error
    os.close(handle)
    temporary = Path(name)
    try:
        yield temporary
        # mkstemp makes the file private; the output gets the usual mode.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
    except BaseException as error:
        temporary.unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise OutputError(f"{path}: cannot write it ({error.strerror or error})") from error
        raise
    pending = _PENDING.get()
    if pending is None:
        _commit([(temporary, target)], [])
    else:
        pending.append((temporary, target))


@contextlib.contextmanager
def one_outcome(written: list[Path]) -> Iterator[None]:
    """The outputs of `atomic_output` within the block are one outcome: all
    are renamed into place when the block completes, or none is (each
    earlier file of their names left as it was). Their paths are appended
    to `written` once all are in place, so that an interruption can tell
    whether they exist."""
    pending: list[tuple[Path, Path]] = []
    token = _PENDING.set(pending)
    try:
        yield
    except BaseException:
        for temporary, _ in pending:
            temporary.unlink(missing_ok=True)
        raise
    finally:
        _PENDING.reset(token)
    _commit(pending, written)


def _commit(renames: list[tuple[Path, Path]], written: list[Path]) -> None:
    """Renames each temporary onto its target, SIGINT and SIGTERM held back
    meanwhile so that `written` tells the truth when they arrive; when a
    rename fails, the targets already replaced get their earlier files back."""
    if not renames:
        return
    with _signals_held():
        _rename_all(renames, written)


def _rename_all(renames: list[tuple[Path, Path]], written: list[Path]) -> None:
    done: list[tuple[Path, Path | None]] = []
    target = renames[0][1]
    try:
        for temporary, target in renames:
            earlier = _keep_earlier(target) if len(renames) > 1 else None
            try:
                os.replace(temporary, target)
            except BaseException:
                if earlier is not None:
                    earlier.unlink()
                raise
            done.append((target, earlier))
        written += [target for _, target in renames]
    except BaseException as error:
        for replaced, earlier in reversed(done):
            if earlier is None:
                replaced.unlink(missing_ok=True)
            else:
                os.replace(earlier, replaced)
        for temporary, _ in renames:
            temporary.unlink(missing_ok=True)
        if isinstance(error, OSError):
            raise OutputError(f"{target}: cannot write it ({error.strerror or error})") from error
        raise
    for _, earlier in done:
        if earlier is not None:
            earlier.unlink()


@contextlib.contextmanager
def _signals_held() -> Iterator[None]:
    """SIGINT and SIGTERM wait until the block is done, then act as they
    would have (handlers run in the main thread only: elsewhere, nothing to hold)."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    arrived: list[int] = []
    handlers = {s: signal.signal(s, lambda signum, _frame: arrived.append(signum)) for s in HELD_SIGNALS}
    try:
        yield
    finally:
        for held, handler in handlers.items():
            signal.signal(held, handler)
        for signum in arrived:
            earlier = handlers[signal.Signals(signum)]
            if callable(earlier):
                earlier(signum, None)
            elif earlier == signal.SIG_DFL:
                signal.raise_signal(signum)


def _keep_earlier(target: Path) -> Path | None:
    """A hard link to the file at `target` (None when there is none), to put
    back if the outcome fails after `target` was replaced."""
    if not target.exists():
        return None
    earlier = target.with_name(f".{target.name}.{secrets.token_hex(6)}{TEMPORARY_SUFFIX}")
    os.link(target, earlier)
    return earlier

"""Outputs that are never half-written: each file is written to a temporary
file in its target directory and renamed into place only when complete; on
any failure the temporary file is removed and an existing output is left as
it was."""

import contextlib
import os
import tempfile
from collections.abc import Iterable, Iterator
from pathlib import Path

from .errors import OutputError

# A temporary output is ".<name>.<random>.part" beside its target.
TEMPORARY_SUFFIX = ".part"


def check_output_path(output: str | os.PathLike[str], inputs: Iterable[str | os.PathLike[str]] = ()) -> Path:
    """Refuses, before any work, an output that is one of the inputs (also
    through a symbolic link or another spelling of the path), an existing
    directory, or a path whose directory is missing or not writable."""
    output = Path(output)
    for source in inputs:
        if output.resolve() == Path(source).resolve() or _same_file(output, Path(source)):
            raise OutputError(f"{output}: the output would overwrite the input {source}")
    if output.is_dir():
        raise OutputError(f"{output}: is a directory")
    directory = output.parent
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


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[Path]:
    """Yields a temporary path beside `path` to write to; renames it onto
    `path` when the block completes, removes it when the block raises."""
    path = Path(path)
    try:
        handle, name = tempfile.mkstemp(prefix=f".{path.name}.", suffix=TEMPORARY_SUFFIX, dir=path.parent)
    except OSError as error:
        raise OutputError(f"{path}: cannot write in {path.parent} ({error.strerror})") from error
    os.close(handle)
    temporary = Path(name)
    try:
        yield temporary
        # mkstemp makes the file private; the output gets the usual mode.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise

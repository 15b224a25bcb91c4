"""What many tests share about the module's boundary: array layouts it must
read (unaligned) or refuse (strided) and the text it refuses them with, its
InternalFault, and a fresh interpreter that can import the test helpers."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np

from reference.arrays import NOT_CONTIGUOUS

__all__ = [
    "NOT_CONTIGUOUS",
    "SANITIZED",
    "is_internal_fault",
    "python_memory_growth",
    "resident_bytes",
    "run_python",
    "strided",
    "unaligned",
]

# Under AddressSanitizer freed memory sits in quarantine, so resident memory
# says nothing about leaks there.
SANITIZED = "libasan" in Path("/proc/self/maps").read_text()

TESTS_DIR = Path(__file__).resolve().parent


def strided(values, dtype=None):
    """A non-contiguous view holding `values` (every other element of a
    buffer twice as long)."""
    values = np.asarray(values, dtype=dtype)
    spread = np.zeros(2 * len(values), dtype=values.dtype)
    spread[::2] = values
    return spread[::2]


def unaligned(values, dtype=None, writable=True):
    """A copy of `values` one byte past an aligned address, writable or
    read-only. Arrays of one-byte elements and empty arrays stay aligned."""
    values = np.asarray(values, dtype=dtype)
    raw = b"\0" + values.tobytes()
    return np.frombuffer(bytearray(raw) if writable else raw, dtype=values.dtype, count=len(values), offset=1)


def resident_bytes():
    pages = int(Path("/proc/self/statm").read_text().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE")


def python_memory_growth(run, rounds):
    """Bytes of Python memory (tracemalloc) still held after run(rounds),
    once caches, interned texts and exception types have settled in a first
    run(20)."""
    import gc
    import tracemalloc

    run(20)
    gc.collect()
    tracemalloc.start()
    try:
        run(5)
        gc.collect()
        start = tracemalloc.get_traced_memory()[0]
        run(rounds)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - start
    finally:
        tracemalloc.stop()


def is_internal_fault(error):
    """The module's InternalFault: a direct subclass of BaseException, so that
    `except Exception` does not swallow it."""
    return type(error).__name__ == "InternalFault" and type(error).__bases__ == (BaseException,)


def run_python(code, timeout=120):
    """Runs `code` (dedented) in a fresh interpreter that imports the test
    helpers from here, and returns its completed process."""
    path = os.pathsep.join(filter(None, [str(TESTS_DIR), os.environ.get("PYTHONPATH")]))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=dict(os.environ, PYTHONPATH=path),
    )

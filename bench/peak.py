"""Peak memory of one call, measured in a fresh child process: the mechanics
shared by the memory runner (bench.memory) and the large-input runner
(bench.large_inputs).

The child builds its inputs, resets the kernel's high-water mark of its
resident set (/proc/self/clear_refs), makes the call and reports how far the
resident set rose above where it stood: every buffer the call allocated and
touched, its result included. glibc is told to serve every large block by
mmap and return it at once, so memory freed while the inputs were built
cannot hide the call's own allocations.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

PROJECT_ROOT = Path(__file__).resolve().parent.parent


def status_kib(field: str) -> int:
    """A field of /proc/self/status in KiB: VmRSS (resident now) or VmHWM (its high-water mark)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


@dataclass
class Peak:
    result: Any
    seconds: float
    before_kib: int  # resident just before the call
    peak_kib: int  # the high-water mark reached during it

    @property
    def extra_bytes(self) -> int:
        return (self.peak_kib - self.before_kib) * 1024


def measure_call(call: Callable[[], Any]) -> Peak:
    """Makes the call with the high-water mark reset just before it. Meant
    for a child started by run_child, where large blocks go back at once."""
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status_kib("VmRSS")
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    return Peak(result, seconds, before, status_kib("VmHWM"))


def run_child(module: str, args: list[str], timeout: float, *, blocks_returned: bool = True) -> dict:
    """Runs `python -m module *args` from the project root, with glibc
    returning large blocks at once unless `blocks_returned` is False (then
    with its defaults, as a user's process runs: for timings, since a block
    returned at once costs its page faults again when allocated anew), and
    returns the JSON object its last line of output holds. RuntimeError with
    the end of its standard error if it fails; subprocess.TimeoutExpired if
    it outlives `timeout` seconds."""
    returned = {"MALLOC_MMAP_THRESHOLD_": "131072", "MALLOC_TRIM_THRESHOLD_": "131072"} if blocks_returned else {}
    env = dict(
        os.environ,
        **returned,
        PYTHONPATH=str(PROJECT_ROOT) + os.pathsep + os.environ.get("PYTHONPATH", ""),
    )
    done = subprocess.run(
        [sys.executable, "-m", module, *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=PROJECT_ROOT,
    )
    if done.returncode != 0:
        raise RuntimeError(f"exit {done.returncode}\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])

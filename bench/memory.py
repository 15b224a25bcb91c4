"""Peak memory of one call, measured in a fresh child process.

The child builds the case, resets the kernel's high-water mark of its
resident set (/proc/self/clear_refs), makes the call and reports how far the
resident set rose above where it stood: what the call allocated and touched,
its result included. glibc is told to serve every large block by mmap and
return it at once, so memory freed while the inputs were built cannot hide
the call's own allocations.
"""

from __future__ import annotations

import ctypes
import gc
import json
import os
import subprocess
import sys
from pathlib import Path

PROJECT_ROOT = Path(__file__).resolve().parent.parent


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def _child(function: str, variant: str, size: int, contestant: str) -> dict:
    from bench import cases, data

    numba_peers = cases.numba_peers_or_none(True) if contestant == "numba" else None

    def pick(cloud):
        found = cases.array_cases(cloud, numba_peers, only=(function, variant))
        if not found:
            raise SystemExit(f"no case {function} [{variant}]")
        case = found[0]
        return case.module if contestant == "module" else case.peers[contestant]

    if contestant == "numba":
        pick(data.synthetic_cloud(2000))()  # compile first
    call = pick(data.synthetic_cloud(size))
    gc.collect()
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = _status_kib("VmRSS")
    result = call()
    peak = _status_kib("VmHWM")
    del result
    return {"peak_bytes": (peak - before) * 1024, "bytes_per_point": (peak - before) * 1024 / size}


def measure(function: str, variant: str, size: int, contestant: str, timeout: float = 600.0) -> dict | None:
    """The child's report, or None when it failed."""
    env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", MALLOC_TRIM_THRESHOLD_="131072",
               PYTHONPATH=str(PROJECT_ROOT) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    try:
        done = subprocess.run([sys.executable, "-m", "bench.memory", function, variant, str(size), contestant],
                              capture_output=True, text=True, timeout=timeout, env=env, cwd=PROJECT_ROOT)
    except subprocess.TimeoutExpired:
        return None
    if done.returncode != 0:
        sys.stderr.write(done.stderr[-2000:])
        return None
    return json.loads(done.stdout.strip().splitlines()[-1])


if __name__ == "__main__":
    fn, var, n, who = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    print(json.dumps(_child(fn, var, n, who)))

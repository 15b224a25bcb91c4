"""Peak memory of one benchmark case's call (bench.cases), measured in a
fresh child process as bench.peak describes.
"""

from __future__ import annotations

import json
import subprocess
import sys

from bench.peak import measure_call, run_child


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
    peak = measure_call(pick(data.synthetic_cloud(size)))
    return {"peak_bytes": peak.extra_bytes, "bytes_per_point": peak.extra_bytes / size}


def measure(function: str, variant: str, size: int, contestant: str, timeout: float = 600.0) -> dict | None:
    """The child's report, or None when it failed."""
    try:
        return run_child("bench.memory", [function, variant, str(size), contestant], timeout)
    except subprocess.TimeoutExpired:
        return None
    except RuntimeError as failure:
        sys.stderr.write(f"{failure}\n")
        return None


if __name__ == "__main__":
    fn, var, n, who = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    print(json.dumps(_child(fn, var, n, who)))

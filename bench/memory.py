"""Peak memory of one benchmark case's call (bench.cases), or of
`classify_ground` on a synthetic cloud, measured in a fresh child process
as bench.peak describes.

    python -m bench.memory clouds [POINTS]   # one cluster, and two 7.8 km apart

The classifier's grids cover the groups of points farther apart than its
reach, each on its own: two clusters cost what their points cost, not the
area between them.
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


# A shift of whole fill blocks (64 m), so that both clusters get the same labels.
CLUSTERS_APART_M = 122 * 64.0


def _cloud_child(layout: str, size: int) -> dict:
    import numpy as np

    import korval
    from bench.ground_accuracy import PROJECT_ROOT  # noqa: F401  (puts the demo's scene on the path)
    from ground_demo.scene import make_scene

    if layout == "one cluster":
        scene = make_scene(size, 7)
        x, y, z = scene.x, scene.y, scene.z
    else:
        scene = make_scene(size // 2, 7)
        x = np.concatenate([scene.x, scene.x + CLUSTERS_APART_M])
        y = np.concatenate([scene.y, scene.y])
        z = np.concatenate([scene.z, scene.z])
    peak = measure_call(lambda: korval.classify_ground(x, y, z))
    return {"layout": layout, "points": int(x.size), "peak_bytes": peak.extra_bytes,
            "bytes_per_point": peak.extra_bytes / x.size, "seconds": peak.seconds}  # fmt: skip


def clouds(size: int = 1_000_000, timeout: float = 1200.0) -> list[dict]:
    """The classifier's peak memory per point on one cluster of `size`
    points and on two clusters of half as many each, 7.8 km apart."""
    return [run_child("bench.memory", ["cloud", layout, str(size)], timeout)
            for layout in ("one cluster", "two clusters 7.8 km apart")]  # fmt: skip


if __name__ == "__main__":
    if sys.argv[1] == "clouds":
        for row in clouds(*(int(a) for a in sys.argv[2:3])):
            print(f"{row['layout']:28} {row['points']:>10,} points  {row['peak_bytes'] / 2**20:8.1f} MiB  "
                  f"{row['bytes_per_point']:6.0f} B/point  {row['seconds']:6.2f} s")  # fmt: skip
    elif sys.argv[1] == "cloud":
        print(json.dumps(_cloud_child(sys.argv[2], int(sys.argv[3]))))
    else:
        fn, var, n, who = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
        print(json.dumps(_child(fn, var, n, who)))
